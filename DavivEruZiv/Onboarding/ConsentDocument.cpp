/*
 * Lays the policy out from top to bottom on a VerticalStack whose y is the cursor: each element is
 * placed at y and then moves it on, so the order of the calls is the order on the page. A card is
 * filled on a stack of its own, because its height is known only once its content is measured, and
 * is then placed on the document's stack. Server text goes through shown or shownPolicyText before
 * it is measured, so the measured string is the displayed one. Controls the page needs later are
 * recorded in Parts, where those the policy does not demand stay null.
 */
#include "DavivEruZiv/Onboarding/ConsentDocument.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string_view>

#include "DavivEruZiv/Copy/Copy.h"
#include "DavivEruZiv/Copy/CopyConsent.h"
#include "DavivEruZiv/DesignKit/DesignKit.h"
#include "DavivEruZiv/DesignKit/FlippedView.h"
#include "DavivEruZiv/DesignKit/KitFont.h"
#include "DavivEruZiv/DesignKit/Palette.h"
#include "DavivEruZiv/DesignKit/QtString.h"
#include "DavivEruZiv/DesignKit/VerticalStack.h"
#include "DavivEruZiv/DesignKit/WrappingCheckbox.h"
#include "DavivEruZiv/DesignKit/ZoruzoButton.h"
#include "DavivEruZiv/DesignKit/ZoruzoTextField.h"
#include "DavivEruZiv/Onboarding/ConsentPageCopy.h"
#include "DavivEruZiv/Onboarding/SignaturePadView.h"
#include "DivorMacCore/Foundation/BidirectionalControls.h"

namespace ConsentDocument {
namespace {

// What the server sent, as the participant reads it: the language's half of
// a policy text, with every character that would reorder it on screen shown
// as a mark, so that the page reads as the bytes that are hashed and agreed to.
std::string shown(std::string_view serverText) { return BidirectionalControls::shownAsMarks(serverText); }
// The language's half is picked first and marked afterwards. The identity label, the version and
// the hash go through shown alone, without that pick.
std::string shownPolicyText(std::string_view text) { return shown(Copy::policyText(text)); }

// One text element: a wrapping label at the stack's cursor, as high as its
// measured text; the cursor moves past it and the gap.
struct TextStyle {
    double pixels;
    QFont::Weight weight;
    QColor color;
    // A factor, not pixels; measuring and drawing have to be given the same one.
    double lineHeight;
};

TextStyle policyStyle() { return {11.5, QFont::Normal, Palette::ink(), 1.35}; }

// The height is measured with the same text, font, width and line height the label gets; if one of
// them differed, the label could cut off its last line or leave a hole. In a stack 400 wide with
// an inset of 14, text wraps at 400 - 28 = 372.
WrappingLabel* addText(VerticalStack& stack, const std::string& text, const TextStyle& style, double gap,
                       const char* name = nullptr) {
    const QFont font = KitFont::system(style.pixels, style.weight);
    const double width = stack.width() - 2 * stack.inset();
    const double height = DesignKit::height(q(text), font, width, style.lineHeight);
    WrappingLabel* label =
        DesignKit::wrappingLabel(q(text), font, style.color, style.lineHeight, Qt::AlignLeft, stack.view());
    if (name) label->setObjectName(name);
    DesignKit::setFrame(label, QRectF(stack.inset(), stack.y, width, height));
    stack.y += height + gap;
    return label;
}

// A fixed explanation beside the policy's own wording for the same subject.
FlippedView* card(double width, const std::string& title, const std::string& summary,
                  const std::function<void(VerticalStack&)>& detail) {
    VerticalStack stack(width, 14, 12);
    addText(stack, title, {13, QFont::DemiBold, Palette::ink(), 1.15}, 5);
    addText(stack, summary, {12, QFont::Normal, Palette::sub(), 1.35}, 11);
    stack.addSeparator(9, 0);
    addText(stack, Copy::ConsentPage::policyCaption(), {11, QFont::DemiBold, Palette::sub(), 1.1}, 7);
    // Runs before card returns, so the callers' lambdas may capture locals by reference. It has to
    // come before the frame is set, since it moves stack.y.
    detail(stack);
    FlippedView* view = stack.view();
    // The details give their last text a gap of 0, which leaves these 13 as the space below it.
    DesignKit::setFrame(view, QRectF(0, 0, width, stack.y + 13));
    view->setCornerRadius(10);
    view->setBorder(1, Palette::line());
    view->setBackgroundColor(Palette::card());
    return view;
}

// Takes a card that has no parent yet and makes it a child of the document. The card keeps the
// height it measured for itself; only its position and width are set here.
void addCard(VerticalStack& document, FlippedView* view, const char* name, double gap) {
    view->setObjectName(name);
    view->setParent(document.view());
    DesignKit::setFrame(view, QRectF(0, document.y, document.width(), view->height()));
    document.y += view->height() + gap;
}

// Gives one string for a single label, with line breaks between the artifacts and none after the
// last; an empty list gives an empty string.
std::string artifactLines(const ConsentPolicy& policy) {
    std::string lines;
    for (const std::string& artifact : policy.body.uploadedArtifacts) {
        if (!lines.empty()) lines += "\n";
        lines += "• " + shownPolicyText(artifact);
    }
    return lines;
}

struct PartyRow {
    std::string title;
    std::string value;
};

// A value that is absent or empty gets no row, so the result may be empty. Values stay as the
// server sent them here and are converted when the rows are laid out.
std::vector<PartyRow> partyRows(const ConsentPolicy& policy) {
    std::vector<PartyRow> rows;
    const auto add = [&](std::string title, const std::optional<std::string>& value) {
        if (value && !value->empty()) rows.push_back({std::move(title), *value});
    };
    add(Copy::ConsentPage::collectingPartyRow(), policy.body.collectingParty);
    add(Copy::ConsentPage::dataLocationRow(), policy.body.dataLocation);
    add(Copy::ConsentPage::licenseGrantRow(), policy.body.licenseGrant);
    add(Copy::ConsentPage::compensationRow(), policy.body.compensation);
    return rows;
}

// requirement.required demands both name and drawing, whatever the two narrower flags say. With
// only legalNameRequired set, the name field is made while parts.signaturePad and
// parts.clearButton stay null, so the page has to check them before use.
void addSignatureSection(VerticalStack& document, const ConsentPolicy::SignatureRequirement& requirement,
                         const Input& input, Parts& parts) {
    const double width = document.width();
    addText(document, Copy::ConsentPage::signHeading(), {13, QFont::DemiBold, Palette::ink(), 1.15}, 6);
    if (!requirement.statement.empty()) {
        addText(document, shownPolicyText(requirement.statement), {12, QFont::Normal, Palette::ink(), 1.35}, 12,
                "consent-signature-statement");
    }
    const TextStyle fieldLabel{11.5, QFont::DemiBold, Palette::ink(), 1.35};
    if (requirement.required || requirement.legalNameRequired) {
        addText(document, Copy::ConsentPage::legalNameLabel(), fieldLabel, 6);
        auto* field = new ZoruzoTextField(document.view());
        field->setObjectName("consent-legal-name");
        field->setPlaceholderText(q(Copy::ConsentPage::legalNamePlaceholder()));
        field->setText(q(input.signerName));
        DesignKit::setFrame(field, QRectF(0, document.y, width, 40));
        // The field's 40 plus a gap of 12; the pad (110 + 6) and the clear button (26 + 6) below
        // advance the same way.
        document.y += 52;
        parts.nameField = field;
    }
    if (requirement.required || requirement.drawnSignatureRequired) {
        addText(document, Copy::ConsentPage::drawingLabel(), fieldLabel, 4);
        addText(document, Copy::ConsentPage::drawingHint(), {11, QFont::Normal, Palette::sub(), 1.35}, 6);
        // A pad passed in must still be alive, so a previous document that owns it may be deleted
        // only after the pad has moved here.
        SignaturePadView* pad = input.signaturePad ? input.signaturePad : new SignaturePadView;
        pad->setParent(document.view());
        // Qt hides a widget when its parent changes, so a reused pad would stay invisible without
        // this.
        pad->show();
        DesignKit::setFrame(pad, QRectF(0, document.y, width, 110));
        document.y += 116;
        parts.signaturePad = pad;
        auto* clear = new ZoruzoButton(q(Copy::ConsentPage::clearButton()), ZoruzoButton::Kind::ghost, document.view());
        clear->setObjectName("consent-clear-signature");
        DesignKit::setFrame(clear, QRectF(0, document.y, width, 26));
        document.y += 32;
        parts.clearButton = clear;
    }
    addText(document, Copy::ConsentPage::drawnSignatureNote(), {10, QFont::Normal, Palette::sub(), 1.35}, 10);
}

}  // namespace

// Builds everything anew on each call and takes the participant's earlier ticks and name from
// input, so whatever is not in input is lost in a rebuild, apart from the drawing held by the pad.
Parts build(const ConsentPolicy& policy, const std::string& identityLabel, const Input& input, double width) {
    const ConsentPolicy::Body& body = policy.body;
    Parts parts;
    VerticalStack document(width, 0, 4);
    parts.view = document.view();
    parts.view->setObjectName("consent-document");

    addText(document, Copy::ConsentPage::title(), {17, QFont::Bold, Palette::ink(), 1.1}, 4);
    addText(document, Copy::Consent::profileLine(shown(identityLabel), shown(body.version)),
            {12, QFont::Normal, Palette::sub(), 1.2}, 14, "consent-profile-line");

    addCard(document,
            card(width, Copy::ConsentPage::collectedTitle(), Copy::ConsentPage::collectedSummary(),
                 [&](VerticalStack& stack) { addText(stack, artifactLines(policy), policyStyle(), 0); }),
            "consent-card-collected", 10);

    addCard(document,
            card(width, Copy::ConsentPage::useTitle(), Copy::ConsentPage::useSummary(),
                 [&](VerticalStack& stack) {
                     const std::string purpose = shownPolicyText(body.purpose);
                     const std::string notice = shownPolicyText(body.sharedModelNotice);
                     // Compared after the language's half is picked: two texts that differ only in
                     // the other language count as equal, and the sentence appears once.
                     const bool showsNotice = !notice.empty() && notice != purpose;
                     addText(stack, purpose, policyStyle(), showsNotice ? 8 : 0);
                     if (showsNotice) addText(stack, notice, policyStyle(), 0, "consent-shared-model-notice");
                 }),
            "consent-card-use", 10);

    addCard(document,
            card(width, Copy::ConsentPage::retentionTitle(), Copy::ConsentPage::retentionSummary(),
                 [&](VerticalStack& stack) {
                     addText(stack, shownPolicyText(body.deletionDescription), policyStyle(),
                             body.retentionOptions.empty() ? 0 : 14);
                     // Only the default option's detail is shown; when the policy finds no option
                     // for that id, the line is left out.
                     if (const auto option = policy.retentionOption(body.retentionDefaultID)) {
                         addText(stack, shownPolicyText(option->detail), policyStyle(), 0, "consent-retention-detail");
                     }
                 }),
            "consent-card-retention", 16);

    // Without a single filled row the whole card is dropped, heading included.
    if (const std::vector<PartyRow> rows = partyRows(policy); !rows.empty()) {
        addCard(document,
                card(width, Copy::ConsentPage::partyTitle(), Copy::ConsentPage::partySummary(),
                     [&](VerticalStack& stack) {
                         for (std::size_t i = 0; i < rows.size(); ++i) {
                             addText(stack, rows[i].title, {11.5, QFont::DemiBold, Palette::ink(), 1.35}, 4);
                             // Of three rows the first two are followed by 10 and the last by 0,
                             // so the card's own bottom margin is not widened.
                             const double gap = i + 1 < rows.size() ? 10 : 0;
                             addText(stack, shownPolicyText(rows[i].value), policyStyle(), gap);
                         }
                     }),
                "consent-card-party", 16);
    }

    addText(document, Copy::ConsentPage::agreeHeading(), {13, QFont::DemiBold, Palette::ink(), 1.15}, 4);
    addText(document, Copy::ConsentPage::agreeInstruction(), {11, QFont::Normal, Palette::sub(), 1.35}, 10);

    for (const ConsentPolicy::Acknowledgement& acknowledgement : body.requiredAcknowledgements) {
        const QString title = q(shownPolicyText(acknowledgement.text));
        WrappingCheckbox* box = DesignKit::checkbox(title, parts.view);
        box->setObjectName(q("consent-acknowledgement-" + acknowledgement.id));
        // Ticks are restored by id, not by position, so they survive a reordering of the
        // acknowledgements.
        box->setChecked(input.acknowledgedPointIDs.count(acknowledgement.id) > 0);
        // Only the width right of textOffset is left for the title. A title measuring 15 still
        // gets a box 20 high and moves the cursor by 28; one measuring 45 moves it by 53.
        const double height = std::max(20.0, DesignKit::height(title, box->styledTitle().font,
                                                                width - WrappingCheckbox::textOffset, 1.3));
        DesignKit::setFrame(box, QRectF(0, document.y, width, height));
        document.y += height + 8;
        parts.acknowledgementBoxes.emplace_back(acknowledgement.id, box);
    }

    if (const auto& requirement = body.signature) {
        // A signature entry that demands nothing adds no section, so its statement is not shown
        // either.
        if (requirement->required || requirement->legalNameRequired || requirement->drawnSignatureRequired) {
            document.y += 8;
            addSignatureSection(document, *requirement, input, parts);
        }
    }

    document.y += 6;
    addText(document, Copy::ConsentPage::hashLine(shown(policy.hash)), {10, QFont::Normal, Palette::sub(), 1.2}, 0,
            "consent-policy-hash");
    // Set last, when the cursor has passed every element; the extra 12 is the bottom margin.
    DesignKit::setFrame(parts.view, QRectF(0, 0, width, document.y + 12));
    return parts;
}

}  // namespace ConsentDocument
