/*
 * Draws the consent page as one card and turns its answers into one decision. renderContent builds
 * a fresh card from the stored ticks, name and pad; the slots write changes back into those
 * members and call refreshAcceptButton, which evaluates the accept rule again and resizes the
 * status line. An accept passes through ConsentGate before decide hands it out, while a decline or
 * a close request goes straight to decide without a value. decided_ guards that single outcome,
 * and show has to run first because it creates the widgets.
 */
#include "DavivEruZiv/Onboarding/ConsentWindowController.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QMainWindow>
#include <QPalette>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>

#include "DavivEruZiv/DesignKit/BottomUpFrame.h"
#include "DavivEruZiv/DesignKit/CardBackgroundView.h"
#include "DavivEruZiv/DesignKit/DesignKit.h"
#include "DavivEruZiv/DesignKit/FlippedView.h"
#include "DavivEruZiv/DesignKit/KitFont.h"
#include "DavivEruZiv/DesignKit/LanguageSelector.h"
#include "DavivEruZiv/DesignKit/Palette.h"
#include "DavivEruZiv/DesignKit/QtString.h"
#include "DavivEruZiv/DesignKit/FocusRingOverlay.h"
#include "DavivEruZiv/DesignKit/WrappingCheckbox.h"
#include "DavivEruZiv/DesignKit/ZoruzoButton.h"
#include "DavivEruZiv/DesignKit/ZoruzoTextField.h"
#include "DavivEruZiv/Onboarding/ConsentAcceptRule.h"
#include "DavivEruZiv/Onboarding/ConsentDocument.h"
#include "DavivEruZiv/Onboarding/ConsentPageCopy.h"
#include "DavivEruZiv/Onboarding/OnboardingCardHeights.h"
#include "DavivEruZiv/Onboarding/SignaturePadView.h"
#include "DavivEruZiv/Windows/DefaultButtonShortcut.h"
#include "DavivEruZiv/Windows/ParticipantWindowHost.h"
#include "DivorMacCore/ControlPlane/ConsentGate.h"
#include "DivorMacCore/Foundation/Log.h"
#include "DivorMacCore/Foundation/UserPerceivedText.h"

namespace {

// The height of a one-line status. What a status needs beyond it is taken from the document area
// in placeStatusLine.
constexpr double statusLineHeight = 16;
// The scroller is thin and sits in the card's right margin, so the
// document keeps its full width beside it.
constexpr int scrollerWidth = 8;
// Document, gap and scroller add up to 468 + 4 + 8 = 480, so an area starting at x 26 ends at 506
// on the 520 wide card.
constexpr int scrollerGap = 4;

// Changes a copy of the label's own palette, so its other colour roles stay as they are when the
// status switches between plain and danger.
void setTextColor(QLabel* label, const QColor& color) {
    QPalette colours = label->palette();
    colours.setColor(QPalette::WindowText, color);
    label->setPalette(colours);
}

}  // namespace

// The default retention option is read from policy_ because the parameter has been moved from by
// then. That relies on policy_ being declared before selectedRetentionOptionID_, as members are
// initialised in declaration order.
ConsentWindowController::ConsentWindowController(ConsentPolicy policy, std::string identityLabel,
                                                 std::shared_ptr<ParticipantWindowHost> host,
                                                 DecisionHandler onDecision)
    : policy_(std::move(policy)),
      identityLabel_(std::move(identityLabel)),
      onDecision_(std::move(onDecision)),
      host_(host ? std::move(host) : std::make_shared<ParticipantWindowHost>()),
      selectedRetentionOptionID_(policy_.body.retentionDefaultID) {}

ConsentWindowController::~ConsentWindowController() {
    // Later: this may run inside one of the page's own signals. The pad
    // goes with it.
    if (page_) page_->deleteLater();
}

bool ConsentWindowController::nameDemanded() const { return policy_.requiresSignerName(); }

bool ConsentWindowController::drawingDemanded() const { return policy_.requiresDrawnSignature(); }

void ConsentWindowController::show() {
    host_->window()->setWindowTitle(q(Copy::ConsentPage::title()));
    renderContent();
    // The page's own work, not the language switch above it: the document,
    // which holds every answer the page asks for.
    if (documentArea_) documentArea_->setFocus(Qt::OtherFocusReason);
    // The log line carries the policy version and two counts, and leaves out the identity label.
    Log::app("consent window shown: policy=" + Log::escaped(policy_.body.version) +
             " acknowledgements=" + std::to_string(policy_.body.requiredAcknowledgements.size()) +
             " retention_options=" + std::to_string(policy_.body.retentionOptions.size()));
}

// decided_ is set before the dismissal, so a close request or a click that still arrives finds the
// page decided and hands out nothing.
void ConsentWindowController::close() {
    decided_ = true;
    if (page_) host_->dismiss(page_);
}

// Builds the whole card again from the stored answers and swaps it in for the old one, at show and
// at each language switch. The box list and the name field point into the old card, so they are
// dropped first; nameField_ stays null when the policy's document has no name field.
void ConsentWindowController::renderContent() {
    acknowledgementBoxes_.clear();
    nameField_ = nullptr;

    // The pad is null at the first render. Later the existing pad is passed in, so the drawing
    // carries over instead of being rebuilt from the stored image.
    ConsentDocument::Parts document = ConsentDocument::build(
        policy_, identityLabel_, {acknowledgedPointIDs_, signerName_, signaturePad_.data()}, documentWidth);
    const double documentHeight = document.view->height();
    // The screen the window is on sets the limit, or the primary one if the window has none. With
    // no screen at all the height is worked out without a limit.
    const QScreen* screen = host_->window()->screen() ? host_->window()->screen() : QGuiApplication::primaryScreen();
    const std::optional<double> visibleHeight =
        screen ? std::optional<double>(screen->availableGeometry().height()) : std::nullopt;
    const double height = std::ceil(OnboardingCardHeights::consent(documentHeight, visibleHeight));
    cardHeight_ = height;

    auto* card = new CardBackgroundView(QRectF(0, 0, cardWidth, height));
    card->setObjectName("consent-card");
    // Frames count y from the card's bottom edge. The language switch at height - 40, 30 tall,
    // therefore sits 10 below the top.
    const auto place = [height](QWidget* view, const QRectF& frame) { BottomUpFrame::place(view, frame, height); };
    // A QPointer, because the card is deleted later than the controller and its plain callbacks,
    // unlike Qt connections, are not cut when the controller goes.
    const QPointer<ConsentWindowController> self(this);

    auto* selector = new LanguageSelector(
        [self] {
            if (self) self->languageChanged();
        },
        card);
    place(selector, QRectF(348, height - 40, 146, 30));

    auto* decline = new ZoruzoButton(q(Copy::ConsentPage::declineButton()), ZoruzoButton::Kind::ghost, card);
    decline->setObjectName("consent-decline");
    place(decline, QRectF(26, 22, 468, 26));
    connect(decline, &ZoruzoButton::clicked, this, &ConsentWindowController::declineTapped);

    acceptButton_ = new ZoruzoButton(q(Copy::ConsentPage::acceptButton()), ZoruzoButton::Kind::primary, card);
    acceptButton_->setObjectName("consent-accept");
    // Disabled until refreshAcceptButton at the end has judged the stored answers.
    acceptButton_->setEnabled(false);
    place(acceptButton_, QRectF(26, 56, 468, 38));
    connect(acceptButton_, &ZoruzoButton::clicked, this, &ConsentWindowController::acceptTapped);
    DefaultButtonShortcut::install(card, acceptButton_);

    statusLabel_ = DesignKit::label({}, KitFont::system(11), Palette::sub(), Qt::AlignLeft, card);
    statusLabel_->setObjectName("consent-status");
    statusLabel_->setWordWrap(true);

    documentArea_ = new QScrollArea(card);
    documentArea_->setObjectName("consent-document-area");
    documentArea_->setFrameShape(QFrame::NoFrame);
    documentArea_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    documentArea_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The document keeps the size it was built with; the area scrolls over it rather than
    // squeezing it.
    documentArea_->setWidgetResizable(false);
    documentArea_->setAutoFillBackground(false);
    documentArea_->viewport()->setAutoFillBackground(false);
    documentArea_->verticalScrollBar()->setStyleSheet(
        QStringLiteral("QScrollBar:vertical { width: %1px; background: transparent; margin: 0; }"
                       "QScrollBar::handle:vertical { background: %2; border-radius: 4px; min-height: 24px; }"
                       "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
                       "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }")
            .arg(scrollerWidth)
            .arg(Palette::line().darker(115).name()));
    documentArea_->setWidget(document.view);
    // The document scrolls by keyboard too; the frameless area shows the focus by this ring.
    new FocusRingOverlay(documentArea_);
    // A first placement at one line's height; refreshAcceptButton places both again once the
    // status text is known. cardHeight_ must be set before this.
    placeStatusLine(statusLineHeight);

    // The boxes and the field are connected after the document was built with the stored answers,
    // so filling them in does not run these slots. The loop also has to come before the list is
    // moved away below.
    for (const auto& [id, box] : document.acknowledgementBoxes) {
        connect(box, &WrappingCheckbox::clicked, this, &ConsentWindowController::acknowledgementToggled);
    }
    acknowledgementBoxes_ = std::move(document.acknowledgementBoxes);
    nameField_ = document.nameField;
    if (nameField_) connect(nameField_, &ZoruzoTextField::textChanged, this, &ConsentWindowController::nameChanged);
    if (document.signaturePad) {
        signaturePad_ = document.signaturePad;
        signaturePad_->onChange = [self] {
            if (self) self->signatureChanged();
        };
    }
    if (document.clearButton) {
        connect(document.clearButton, &ZoruzoButton::clicked, this, &ConsentWindowController::clearSignatureTapped);
    }

    // Tab follows the card as it is drawn, top to bottom: the language
    // switch, the document and what it holds, then "Agree and continue"
    // above "Decline and quit".
    std::vector<QWidget*> stops{selector->chineseButton(), selector->englishButton(), documentArea_};
    // Walks the focus ring once from the area back to itself and keeps the tab stops inside the
    // document, in the order they were built. The stops are collected before any setTabOrder call,
    // because that call rearranges the very ring being walked.
    for (QWidget* stop = documentArea_->nextInFocusChain(); stop != documentArea_; stop = stop->nextInFocusChain()) {
        if (document.view->isAncestorOf(stop) && (stop->focusPolicy() & Qt::TabFocus) != 0) stops.push_back(stop);
    }
    stops.push_back(acceptButton_);
    stops.push_back(decline);
    for (std::size_t index = 1; index < stops.size(); ++index) QWidget::setTabOrder(stops[index - 1], stops[index]);

    // The pad has moved into the new document, so the old page can go.
    const QPointer<CardBackgroundView> previous = page_;
    // page_ changes before the card is presented, so close and languageChanged act on the new card
    // from here on.
    page_ = card;
    // The first close request counts as a decline and answers false. Once the page is decided, or
    // the controller is gone, the handler answers true and hands out nothing.
    host_->present(card, q(Copy::ConsentPage::title()),
                   ParticipantWindowHost::Placement::document(QSizeF(cardWidth, height)), [self] {
                       if (!self || self->decided_) return true;
                       self->decide(std::nullopt);
                       return false;
                   });
    // Deleted later rather than at once: a language switch arrives here from a callback of the old
    // card's own selector.
    if (previous && previous != page_) previous->deleteLater();
    documentArea_->verticalScrollBar()->setValue(0);
    refreshAcceptButton();
}

// Places the status and the document area together. With a 32 tall status, extra is 16: the area's
// bottom moves from 130 to 146 and its height from cardHeight_ - 186 to cardHeight_ - 202, so its
// top stays 56 below the card's top and the gap to the status stays 12.
void ConsentWindowController::placeStatusLine(double height) {
    // A status that needs a second line grows upwards and the document area
    // gives up the room, so no word of it is cut off.
    const double extra = std::max(0.0, height - statusLineHeight);
    BottomUpFrame::place(statusLabel_, QRectF(26, 102, 468, height), cardHeight_);
    const double areaWidth = documentWidth + scrollerGap + scrollerWidth;
    BottomUpFrame::place(documentArea_, QRectF(26, 130 + extra, areaWidth, cardHeight_ - 186 - extra), cardHeight_);
}

// Derives the button and the status afresh from the stored answers, so it can be called after any
// change. It also replaces a refusal left by acceptTapped as soon as an answer changes.
void ConsentWindowController::refreshAcceptButton() {
    if (!acceptButton_ || !statusLabel_) return;
    ConsentAcceptRule::Input input;
    input.ticked = acknowledgedPointIDs_.size();
    input.total = policy_.body.requiredAcknowledgements.size();
    input.signerName = signerName_;
    // An empty image string stands for no drawing, as signatureChanged stores it.
    input.drawingGiven = !signaturePNGBase64_.empty();
    input.nameDemanded = nameDemanded();
    input.drawingDemanded = drawingDemanded();
    input.decided = decided_;
    const ConsentAcceptRule::State state = ConsentAcceptRule::evaluate(input);
    acceptButton_->setEnabled(state.acceptEnabled);
    statusLabel_->setText(q(state.status));
    setTextColor(statusLabel_, state.statusIsDanger ? Palette::danger() : Palette::sub());
    // The height is measured after the new text is set, and never goes below one line, so a short
    // status does not move the document area.
    placeStatusLine(std::max(statusLineHeight, static_cast<double>(statusLabel_->heightForWidth(468))));
}

// Reads all boxes again instead of flipping one id, since the signal does not say which box it
// came from.
void ConsentWindowController::acknowledgementToggled() {
    acknowledgedPointIDs_.clear();
    for (const auto& [id, box] : acknowledgementBoxes_) {
        if (box->isChecked()) acknowledgedPointIDs_.insert(id);
    }
    refreshAcceptButton();
}

void ConsentWindowController::nameChanged() {
    if (!nameField_) return;
    // Stored without outer white space, so a name made of spaces alone counts as empty. The field
    // itself keeps what was typed.
    signerName_ = UserPerceivedText::trimmingWhitespaceAndNewlines(nameField_->text().toStdString());
    refreshAcceptButton();
}

void ConsentWindowController::signatureChanged() {
    // A missing pad or a pad that gives no image both end as the empty string, which removes an
    // earlier drawing from the answers.
    signaturePNGBase64_ = signaturePad_ ? signaturePad_->pngBase64(2).value_or(std::string()) : std::string();
    refreshAcceptButton();
}

// Leaves signaturePNGBase64_ alone; signatureChanged is where that is written.
void ConsentWindowController::clearSignatureTapped() {
    if (signaturePad_) signaturePad_->clear();
}

// Has the gate check the full decision before it leaves. A refusal keeps decided_ false, so the
// participant can change an answer and accept again.
void ConsentWindowController::acceptTapped() {
    if (decided_) return;
    std::vector<std::string> acknowledged;
    // Goes through the policy's list rather than the set, so the ids leave in the policy's order
    // and not sorted by text.
    for (const ConsentPolicy::Acknowledgement& acknowledgement : policy_.body.requiredAcknowledgements) {
        if (acknowledgedPointIDs_.count(acknowledgement.id)) acknowledged.push_back(acknowledgement.id);
    }
    const ConsentDecision decision(true, selectedRetentionOptionID_, std::move(acknowledged), signerName_,
                                   signaturePNGBase64_);
    // Stays empty when the gate does not throw; a text here is what stops the decision below.
    std::string refusal;
    try {
        ConsentGate::requireAcceptance(decision, policy_);
    } catch (const ConsentError& error) {
        Log::app("consent gate rejected the local decision: " + Log::escaped(error.what()));
        // A consent error has its own explanation. Other exceptions get the general text, and
        // their details go to the log alone.
        refusal = ConsentAcceptRule::refusal(error.value);
    } catch (const std::exception& error) {
        Log::app("consent gate rejected the local decision: " + Log::escaped(error.what()));
        refusal = Copy::ConsentPage::cannotAcceptAsIssued();
    }
    if (!refusal.empty()) {
        statusLabel_->setText(q(refusal));
        setTextColor(statusLabel_, Palette::danger());
        placeStatusLine(std::max(statusLineHeight, static_cast<double>(statusLabel_->heightForWidth(468))));
        return;
    }
    decide(decision);
}

void ConsentWindowController::declineTapped() { decide(std::nullopt); }

// Marks the page decided and refreshes the button before the call, because afterwards the
// controller may no longer exist.
bool ConsentWindowController::decide(const std::optional<ConsentDecision>& decision) {
    if (decided_) return false;
    decided_ = true;
    refreshAcceptButton();
    // The receiver may drop this controller.
    const DecisionHandler onDecision = onDecision_;
    // Runs from the local copy: the member would be destroyed with the controller while still
    // being called. Nothing after this line may touch a member.
    onDecision(decision);
    return true;
}

void ConsentWindowController::languageChanged() {
    if (nameField_) {
        signerName_ = UserPerceivedText::trimmingWhitespaceAndNewlines(nameField_->text().toStdString());
    }
    // The card is drawn anew: the keyboard stays on the control it was on
    // (the switch, when Space pressed it), not lost with the old card.
    const QWidget* focused = QApplication::focusWidget();
    // The control is remembered by object name, since the widget itself belongs to the card being
    // replaced. A focus outside the page, or on a control without a name, is not restored.
    const QString kept = focused != nullptr && page_ && page_->isAncestorOf(focused) ? focused->objectName() : QString();
    renderContent();
    if (kept.isEmpty() || !page_) return;
    if (QWidget* again = page_->findChild<QWidget*>(kept)) again->setFocus(Qt::TabFocusReason);
}
