/*
 * Builds a scrolling form for one card: the assigned requirements above, the fields to fill in and
 * the confirmation below. Controls are disposable: a build creates them from `values_`,
 * `customSelections_`, `customDrafts_` and `acknowledged_`, and the user's edits are written back
 * there through signals. A new width, a new card or a choice that changes the layout leads to
 * `buildDocument`, which replaces the whole document and ends in `setControlsEnabled` and
 * `refreshValidation`. `PreparationFormRules` judges the state that `ruleState` gathers, and
 * `result` hands out the answers only while the form is enabled and nothing blocks.
 */
#include "DavivEruZiv/Workspace/WorkspaceFormColumn.h"

#include <algorithm>
#include <cmath>

#include <QComboBox>
#include <QFontMetricsF>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>

#include "DavivEruZiv/Copy/Copy.h"
#include "DavivEruZiv/Copy/CopyLabels.h"
#include "DavivEruZiv/Copy/CopySetup.h"
#include "DavivEruZiv/Copy/CopyTask.h"
#include "DavivEruZiv/Copy/CopyWorkspace.h"
#include "DavivEruZiv/DesignKit/DesignKit.h"
#include "DavivEruZiv/DesignKit/FocusRingOverlay.h"
#include "DavivEruZiv/DesignKit/KitFont.h"
#include "DavivEruZiv/DesignKit/Palette.h"
#include "DavivEruZiv/DesignKit/QtString.h"
#include "DavivEruZiv/DesignKit/SingleLineLabel.h"
#include "DavivEruZiv/DesignKit/WrappingCheckbox.h"
#include "DavivEruZiv/DesignKit/WrappingLabel.h"
#include "DavivEruZiv/DesignKit/ZoruzoPopUp.h"
#include "DavivEruZiv/DesignKit/ZoruzoTextField.h"
#include "DavivEruZiv/Workspace/WorkspaceStyle.h"
#include "DivorMacCore/Foundation/TimeZones.h"
#include "DivorMacCore/Foundation/UserPerceivedText.h"

#include <date/tz.h>

namespace {

// Pop-up items carry a tag as their data: an option's index from 0 up, or one of these negative
// values, which therefore cannot collide with an index. `choiceChanged` reads the tag back.
constexpr int placeholderTag = -1;
constexpr int customTag = -2;
constexpr double sectionGap = 14;
constexpr double rowGap = 7;
// Above and below the form's hint line, inside its box.
constexpr double introPadding = 7;
constexpr double inputHeight = 33;
// A pop-up starts 17 below the top of its cell, so 17 + 26 gives the 43 that a plain field cell is
// high.
constexpr double choiceHeight = 26;
// Below this width a field column cannot hold its caption beside its help
// line nor its choices readably: the fields stack in one column.
constexpr double narrowestFieldColumn = 160;
// The narrowest a requirement's text may be set in a tile of two columns.
constexpr double narrowestTileText = 100;
// Between a caption and a help line sharing the cell's first line.
constexpr double captionHelpGap = 8;
// The hint quotes the rules' own constant, so there is no second number here to keep in step.
constexpr long long noteLimit = static_cast<long long>(PreparationFormRules::noteLengthLimit);

SingleLineLabel* plainLabel(const std::string& text, double pixels, QFont::Weight weight, const QColor& color,
                            QWidget* parent, const QRectF& frame, Qt::Alignment alignment = Qt::AlignLeft) {
    SingleLineLabel* label =
        DesignKit::singleLineLabel(q(text), KitFont::system(pixels, weight), color, alignment, parent);
    DesignKit::setFrame(label, frame);
    return label;
}

WrappingLabel* wrapping(const std::string& text, double pixels, const QColor& color, double lineHeight,
                        QWidget* parent, const QRectF& frame) {
    WrappingLabel* label =
        DesignKit::wrappingLabel(q(text), KitFont::system(pixels), color, lineHeight, Qt::AlignLeft, parent);
    DesignKit::setFrame(label, frame);
    return label;
}

// Uses the same font as `wrapping`, so a caller that passes both the same size, width and line
// height gets a frame that fits the text.
double measured(const std::string& text, double pixels, double width, double lineHeight) {
    return DesignKit::height(q(text), KitFont::system(pixels), width, lineHeight);
}

bool fitsOneLine(const std::string& text, const QFont& font, double width) {
    return QFontMetricsF(font).horizontalAdvance(q(text)) <= width;
}

// A heading or hint of one line where it fits; in a narrow column it wraps
// onto the lines it needs instead of being cut. `lineHeight` is the one
// line's height; the result is the height the text takes.
double headingHeight(const std::string& text, const QFont& font, double width, double lineHeight) {
    if (fitsOneLine(text, font, width)) return lineHeight;
    // A wrapped text never reports less than the single line's box, so what is laid out below it
    // can move down but not up.
    return std::max(DesignKit::height(q(text), font, width, 1.0), lineHeight);
}

// Makes the same one-line test as `headingHeight`. Callers reserve room with that function first
// and draw with this one later, so the two must be given the same font, width and line height or
// the text and its room disagree.
QWidget* heading(const std::string& text, const QFont& font, const QColor& color, QWidget* parent, double x, double y,
                 double width, double lineHeight) {
    if (fitsOneLine(text, font, width)) {
        SingleLineLabel* label = DesignKit::singleLineLabel(q(text), font, color, Qt::AlignLeft, parent);
        DesignKit::setFrame(label, QRectF(x, y, width, lineHeight));
        return label;
    }
    WrappingLabel* label = DesignKit::wrappingLabel(q(text), font, color, 1.0, Qt::AlignLeft, parent);
    DesignKit::setFrame(label, QRectF(x, y, width, headingHeight(text, font, width, lineHeight)));
    return label;
}

// One line of the field's font centred in the 33 px inputs.
void configureCompactTextInsets(ZoruzoTextField* field) {
    const QFontMetricsF metrics(field->font());
    // With an ascent and descent of 14.2 together the line counts as 15 + 4 = 19, which leaves (33
    // - 19) / 2 = 7 above and below. A taller font still gets 3.
    const double line = std::ceil(metrics.ascent() + metrics.descent()) + 4;
    const int vertical = std::max(static_cast<int>(std::floor((inputHeight - line) / 2)), 3);
    field->setInset(QSize(12, vertical));
}

std::string optionDisplayTitle(const std::string& option) { return Copy::Labels::optionTitle(option); }

// A field without an answer has no entry in the map; here it reads as an empty text.
std::string valueOr(const LabelValues& values, LabelField field) {
    const auto found = values.find(field);
    return found == values.end() ? std::string() : found->second;
}

bool isBlankAfterTrim(const std::string& text) {
    return UserPerceivedText::trimmingWhitespaceAndNewlines(text).empty();
}

QString fieldName(const char* prefix, LabelField field) { return QString(prefix) + q(rawValue(field)); }

// The placeholder, the options' titles, and the custom entry where the
// field takes one.
void fillChoices(ZoruzoPopUp* popUp, const SessionUserField& userField) {
    popUp->setFont(KitFont::system(12));
    // The placeholder must stay the first item: `buildFieldCell` falls back to index 0 when
    // nothing is chosen, and an option's place in the list is its tag plus one.
    popUp->addItem(q(Copy::Workspace::choosePlaceholder()), placeholderTag);
    for (std::size_t i = 0; i < userField.options.size(); ++i) {
        popUp->addItem(q(optionDisplayTitle(userField.options[i])), static_cast<int>(i));
    }
    if (supportsCustomValue(userField.field)) popUp->addItem(q(Copy::Workspace::otherOption()), customTag);
}

// Whether every choice of the field shows whole in a pop-up `width` wide.
bool choicesFit(const SessionUserField& userField, double width) {
    // A throwaway pop-up, filled by the same function as the real one, so that font and items
    // match what is shown later. It is never put on screen and goes when the function returns.
    ZoruzoPopUp probe;
    fillChoices(&probe, userField);
    probe.resize(static_cast<int>(std::round(width)), static_cast<int>(choiceHeight));
    return probe.showsEveryItemWhole();
}

}  // namespace

// Only the empty scroll area is made here. The form itself is built once the column has a width,
// by `resizeEvent` or `apply`.
WorkspaceFormColumn::WorkspaceFormColumn(SessionCard card, std::vector<SessionCardAdvisory> advisories,
                                         bool cameraIsBuiltIn, QWidget* parent)
    : FlippedView(parent),
      card_(std::move(card)),
      advisories_(std::move(advisories)),
      cameraIsBuiltIn_(cameraIsBuiltIn),
      scroll_(new QScrollArea) {
    setObjectName("workspace-form-column");
    scroll_->setObjectName("setup-form-scroll");
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The document's size is worked out in `buildFormDocument`; a resizable widget would be
    // stretched to the viewport instead.
    scroll_->setWidgetResizable(false);
    scroll_->setAutoFillBackground(false);
    scroll_->viewport()->setAutoFillBackground(false);
    WorkspaceStyle::slimScrollBar(scroll_->verticalScrollBar());
    WorkspaceStyle::pin(scroll_, this);
    // The form scrolls by keyboard too; the frameless area shows the focus by this ring.
    new FocusRingOverlay(scroll_);
}

// Null for a field without a pop-up in the latest build, such as the note, which has a text field.
QComboBox* WorkspaceFormColumn::choice(LabelField field) const {
    const auto found = choices_.find(field);
    return found == choices_.end() ? nullptr : found->second.data();
}

// Null unless the field's custom entry was chosen when the form was last built.
ZoruzoTextField* WorkspaceFormColumn::customInput(LabelField field) const {
    const auto found = customInputs_.find(field);
    return found == customInputs_.end() ? nullptr : found->second.data();
}

void WorkspaceFormColumn::apply(const SessionCard& card, std::vector<SessionCardAdvisory> advisories,
                                bool cameraIsBuiltIn, bool enabled, std::optional<std::string> disabledHint,
                                bool resetDraft) {
    // Typed text is read back while the old card and draft are still in place. Done after the
    // reset below, it would put the old answers into the new draft.
    captureNoteFromField();
    card_ = card;
    advisories_ = std::move(advisories);
    cameraIsBuiltIn_ = cameraIsBuiltIn;
    enabled_ = enabled;
    // Replaces the hint even with none, unlike `setControlsEnabled`, which keeps the earlier hint
    // when it is given none.
    disabledHint_ = std::move(disabledHint);
    if (resetDraft) {
        values_.clear();
        customSelections_.clear();
        // The drafts go too; otherwise choosing the custom entry again would bring back text typed
        // for the previous draft.
        customDrafts_.clear();
        acknowledged_ = false;
    }
    // Without a width there is nothing to lay out yet; the first resize builds from the state
    // stored here.
    if (width() > 0) rebuild();
}

// The hint replaces the usual introduction only while the form is disabled and a hint is known. A
// form disabled without one keeps the introduction.
std::string WorkspaceFormColumn::introText() const {
    return !enabled_ && disabledHint_ ? *disabledHint_ : Copy::Workspace::reportIntro();
}

// The text is set 10 in from either side, hence the 20 taken off the width. A text 23.4 high gives
// 24 + 14 = 38, and the least the box can be is 16 + 14 = 30. `setControlsEnabled` compares this
// result with the box on screen.
double WorkspaceFormColumn::introBoxHeight(double width) const {
    // At least the one line the box was drawn for, and never a line cut.
    const double text = std::max(measured(introText(), 9.5, width - 20, 1.25), 16.0);
    return std::ceil(text) + 2 * introPadding;
}

// Changes the existing controls where it can and rebuilds only when the hint needs a box of
// another height. `buildDocument` calls this in turn for its new controls; that inner call finds
// the label already showing `introText` and goes on to the controls, so the two do not call each
// other without end.
void WorkspaceFormColumn::setControlsEnabled(bool enabled, const std::optional<std::string>& disabledHint) {
    enabled_ = enabled;
    if (disabledHint) disabledHint_ = disabledHint;
    if (introLabel_) {
        StyledText styled = introLabel_->styledText();
        if (const QString text = q(introText()); styled.text != text) {
            // A text of another height takes a new layout: the box keeps
            // its padding around whatever it says.
            if (QWidget* box = introLabel_->parentWidget();
                box && std::abs(introBoxHeight(box->width()) - box->height()) >= 1) {
                // The new fields are filled from the stored values, so what is typed has to be
                // stored before the old ones go. The build applies the enabled state itself, which
                // is why nothing is left to do after it.
                captureNoteFromField();
                return buildDocument();
            }
            styled.text = text;
            introLabel_->setStyledText(styled);
        }
    }
    for (const auto& [field, popUp] : choices_) {
        if (popUp) popUp->setEnabled(enabled);
    }
    for (const auto& [field, input] : customInputs_) {
        if (!input) continue;
        input->setEnabled(enabled);
        input->setReadOnly(!enabled);
    }
    if (noteField_) {
        noteField_->setEnabled(enabled);
        noteField_->setReadOnly(!enabled);
    }
    if (acknowledgeBox_) acknowledgeBox_->setEnabled(enabled);
}

// The note is taken raw from the live field, so the rules see it with its outer spaces, while
// `values_` holds the trimmed form. Called during a build, before the note's cell exists, it
// leaves the note text at its default.
PreparationFormState WorkspaceFormColumn::ruleState() const {
    PreparationFormState state;
    state.card = card_;
    state.cameraIsBuiltIn = cameraIsBuiltIn_;
    if (noteField_) state.noteText = noteField_->text().toStdString();
    state.values = values_;
    state.customSelections = customSelections_;
    state.acknowledged = acknowledged_;
    return state;
}

// This and the two methods below gather the state anew on each call, so they agree with one
// another and with the controls at that moment.
std::optional<std::string> WorkspaceFormColumn::blockingReason() const {
    return PreparationFormRules::blockingReason(ruleState());
}

WorkspaceStatusLine WorkspaceFormColumn::status() const { return PreparationFormRules::status(ruleState()); }

WorkspaceFormGate WorkspaceFormColumn::gate() const { return PreparationFormRules::gate(ruleState()); }

std::optional<SessionSetupResult> WorkspaceFormColumn::result(std::chrono::system_clock::time_point now) {
    // The capture has to come before the check: it may find an edited custom text and withdraw the
    // confirmation, and the rules must judge the form as it is after that.
    captureNoteFromField();
    if (!enabled_ || blockingReason()) return std::nullopt;
    // The note goes out trimmed, as `captureNote` stored it, and a custom value exactly as typed.
    return SessionSetupResult{card_, card_.target, values_, acknowledged_, now, TimeZones::local()->name()};
}

void WorkspaceFormColumn::resizeEvent(QResizeEvent* event) {
    FlippedView::resizeEvent(event);
    // The layout is computed from the width, so a change of height alone does not rebuild; the
    // comparison also spares a second build for a width already drawn.
    if (width() > 0 && width() != renderedWidth_) rebuild();
}

// Reads nothing back from the controls: typing has already reached `values_` and `customDrafts_`
// through the edit signals, and the new controls are filled from there.
void WorkspaceFormColumn::rebuild() {
    renderedWidth_ = width();
    buildDocument();
}

// For changes that add or remove controls. The focus is set after the build because the input to
// receive it does not exist before; a field without a custom input leaves the focus alone.
void WorkspaceFormColumn::refreshFormFields(std::optional<LabelField> focus) {
    captureNoteFromField();
    buildDocument();
    if (focus) {
        if (ZoruzoTextField* input = customInput(*focus)) input->setFocus(Qt::OtherFocusReason);
    }
}

void WorkspaceFormColumn::buildDocument() {
    // The references are dropped before the old document is touched. Hiding it can take the focus
    // from a field and make it report the end of editing; the handlers then no longer recognize
    // the sender and ignore it, so an old control cannot write into the new state.
    choices_.clear();
    customInputs_.clear();
    noteField_ = nullptr;
    acknowledgeBox_ = nullptr;
    introLabel_ = nullptr;
    QScrollBar* bar = scroll_->verticalScrollBar();
    // Read before the old document is taken out, because the bar's range, and with it its value,
    // follows the document.
    const int offset = bar->value();
    // The old document may be inside one of its controls' signals: it goes
    // at once from the screen and later from memory.
    if (QWidget* old = scroll_->takeWidget()) {
        old->hide();
        old->deleteLater();
    }
    // Before the viewport has a height, the column's own height stands in for it.
    const double visibleHeight = scroll_->viewport()->height() > 0 ? scroll_->viewport()->height() : height();
    // First built at the full width. If that is taller than the visible part, it is built again
    // narrower by the scroll bar: at 600 with a bar of 8 the second build is 592 wide. The column
    // count and line breaks may differ, so resizing the first one would not do.
    QWidget* document = buildFormDocument(width());
    if (document->height() > visibleHeight) {
        // Qt's scroller takes room where the platform's overlay took none:
        // the document gives way to it.
        delete document;
        // The entries belong to controls that were just deleted. The second build fills both maps
        // again and replaces the other references as it makes its own controls.
        choices_.clear();
        customInputs_.clear();
        document = buildFormDocument(width() - bar->sizeHint().width());
    }
    scroll_->setWidget(document);
    // A widget given to a scroll area that is already visible stays hidden until it is shown
    // explicitly.
    document->show();
    // Keeps the reader's place as far as the new document reaches: with 900 of form in 600 of
    // view, an old offset of 400 becomes 300, and a form that fits goes to 0.
    bar->setValue(std::min(offset, std::max(document->height() - static_cast<int>(visibleHeight), 0)));
    // New controls start out enabled, so the current state is applied to them; passing no hint
    // keeps the stored one. The validation comes after it, so a rebuild also marks errors and
    // notifies the holder.
    setControlsEnabled(enabled_, std::nullopt);
    refreshValidation();
}

// The sections are built without a parent because their heights are known only once they are laid
// out. Sections of 200 and 500 make a document of 200 + 14 + 500 + 6 = 720.
QWidget* WorkspaceFormColumn::buildFormDocument(double w) {
    QWidget* target = buildTargetSection(w);
    QWidget* actual = buildActualSection(w);
    const double h1 = target->height();
    const double h2 = actual->height();
    auto* document = new FlippedView(QRectF(0, 0, w, h1 + sectionGap + h2 + 6));
    document->setObjectName("setup-form-document");
    target->setParent(document);
    DesignKit::setFrame(target, QRectF(0, 0, w, h1));
    actual->setParent(document);
    DesignKit::setFrame(actual, QRectF(0, h1 + sectionGap, w, h2));
    return document;
}

QWidget* WorkspaceFormColumn::buildTargetSection(double w) {
    auto* section = new FlippedView;
    WorkspaceStyle::section(section, true);
    section->setObjectName("task-workspace-requirements");
    const double c = w - 30;
    const std::vector<std::string> sentences = Copy::Setup::targetRequirements(card_);
    const std::size_t n = sentences.size();
    const QFont sentenceFont = KitFont::system(10);
    // Two columns of tiles, or one where two would break a word of a
    // sentence apart or leave a sentence a few words a line.
    double widestWord = 0;
    for (const std::string& sentence : sentences) {
        widestWord = std::max(widestWord, DesignKit::widestUnbreakable(q(sentence), sentenceFont));
    }
    std::size_t columns = 2;
    double k = (c - 8) / 2;
    // Of a tile's width 50 is not text: 40 on the left for the badge and 10 on the right. At w =
    // 400, c is 370, a tile 181 and its text 131, so two columns stand unless a word is wider than
    // that. At w = 330 the text would get 96, below 100, and the tiles go into one column.
    if (std::max(k - 50, 40.0) < std::max(widestWord, narrowestTileText)) {
        columns = 1;
        k = c;
    }
    // Rounds up, so five sentences in two columns take three rows. At least one row is kept even
    // without sentences: the unsigned `rows - 1` below would wrap round at zero.
    const std::size_t rows = std::max<std::size_t>((n + columns - 1) / columns, 1);
    const double t = std::max(k - 50, 40.0);

    std::vector<double> labelHeights;
    for (const std::string& sentence : sentences) {
        labelHeights.push_back(std::max(DesignKit::height(q(sentence), sentenceFont, t, 1.2), 16.0));
    }
    std::vector<double> rowHeights(rows, 34);
    for (std::size_t i = 0; i < n; ++i) {
        // The tallest tile sets the height of its row: texts of 28 and 40 make both tiles 48 high,
        // and no row is lower than 34.
        rowHeights[i / columns] = std::max(rowHeights[i / columns], labelHeights[i] + 8);
    }
    double rowsTotal = 0;
    for (const double h : rowHeights) rowsTotal += h;

    // Made before the title because the title's width ends 10 short of it. With the pill at 300
    // the title gets 275, from 15 to 290.
    FlippedView* pill = DesignKit::pill(q(Copy::Workspace::assignedPill()), KitFont::system(9.5, QFont::DemiBold),
                                        Palette::blue(), Palette::withAlpha(Palette::blue(), 0.11), 22, section);
    pill->move(static_cast<int>(std::round(w - 15 - pill->width())), 12);
    const std::string title = Copy::Workspace::requirementsTitle();
    const QFont titleFont = KitFont::system(13, QFont::DemiBold);
    const double titleWidth = std::max(pill->x() - 25.0, 80.0);
    const double titleHeight = headingHeight(title, titleFont, titleWidth, 18);
    const std::string subtitle = Copy::Setup::assignmentSubtitle(card_);
    const QFont subtitleFont = KitFont::system(9.5);
    // The subtitle moves down by what the title takes beyond one line: a title 36 high puts it at
    // 51 instead of 33. The grid below follows in the same way.
    const double subtitleTop = 33 + (titleHeight - 18);
    const double subtitleHeight = headingHeight(subtitle, subtitleFont, c, 15);
    const double gridTop = subtitleTop + subtitleHeight + 4;
    const double B = gridTop + rowsTotal + 5 * static_cast<double>(rows - 1);

    double sectionHeight = B + 12;
    if (!advisories_.empty()) {
        // Only the first advisory is shown, and the section grows by its height and the gap of 6.
        const std::string text = Copy::Task::advisory(advisories_.front());
        const double u = std::max(measured(text, 9.5, c, 1.2), 26.0);
        WrappingLabel* advisory = wrapping(text, 9.5, Palette::sub(), 1.2, section, QRectF(15, B + 6, c, u));
        advisory->setObjectName("setup-task-advisory");
        sectionHeight += u + 6;
    }
    section->resize(static_cast<int>(w), static_cast<int>(std::ceil(sectionHeight)));

    heading(title, titleFont, Palette::ink(), section, 15, 13, titleWidth, 18);
    QWidget* subtitleLabel = heading(subtitle, subtitleFont, Palette::sub(), section, 15, subtitleTop, c, 15);
    DesignKit::setPlainToolTip(subtitleLabel, q(subtitle));

    double rowTop = gridTop;
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t column = 0; column < columns; ++column) {
            const std::size_t i = r * columns + column;
            // The last row may be short of a tile; its place stays empty.
            if (i >= n) break;
            const double rowHeight = rowHeights[r];
            auto* cell = new FlippedView(QRectF(15 + (k + 8) * static_cast<double>(column), rowTop, k, rowHeight),
                                         section);
            cell->setObjectName("setup-requirement-cell");
            cell->setCornerRadius(8);
            cell->setBorder(1, Palette::withAlpha(Palette::blue(), 0.15));
            cell->setBackgroundColor(Palette::card());
            auto* badge = new FlippedView(QRectF(12, (rowHeight - 18) / 2, 18, 18), cell);
            badge->setObjectName("design-circle-badge");
            badge->setCornerRadius(9);
            badge->setBackgroundColor(Palette::withAlpha(Palette::blue(), 0.08));
            const QFont checkFont = KitFont::system(10, QFont::DemiBold);
            const QString mark = QStringLiteral("\u2713");
            SingleLineLabel* check =
                DesignKit::singleLineLabel(mark, checkFont, Palette::blue(), Qt::AlignHCenter, badge);
            check->setGeometry(badge->rect());
            WrappingLabel* sentence = wrapping(sentences[i], 10, Palette::ink(), 1.2, cell,
                                               QRectF(40, (rowHeight - labelHeights[i]) / 2, t, labelHeights[i]));
            DesignKit::setPlainToolTip(sentence, q(sentences[i]));
        }
        rowTop += rowHeights[r] + 5;
    }
    return section;
}

// Heights are worked out from top to bottom before anything is placed, since title, count, hint
// and grid can each grow and push down what follows. The grid is therefore built first and given
// its parent only after the section has its size.
QWidget* WorkspaceFormColumn::buildActualSection(double w) {
    auto* section = new FlippedView;
    WorkspaceStyle::section(section, false);
    section->setObjectName("task-workspace-report");
    const double d = w - 30;
    QWidget* grid = buildFieldGrid(d);
    const double G = grid->height();

    const std::string confirmation = Copy::Setup::acknowledgeTitle(card_);
    // The checkbox wraps its title beside the box, 26 in from its left edge.
    const double checkboxWidth = d - 24;
    const double a =
        DesignKit::height(q(confirmation), KitFont::system(12), checkboxWidth - WrappingCheckbox::textOffset, 1.3);
    // The row adds 8 above and below the checkbox: a confirmation 31 high makes a box of 33 and a
    // row of 49. The box itself is at least 20 high.
    const double f = std::max(a + 2, 20.0);
    const double g = f + 16;
    // The title keeps clear of the section's right end where it can, and
    // takes the whole width, then more lines, where it cannot.
    const std::string title = Copy::Workspace::reportTitle();
    const QFont titleFont = KitFont::system(13, QFont::DemiBold);
    const double titleWidth = fitsOneLine(title, titleFont, w - 170) ? w - 170 : d;
    const double titleHeight = headingHeight(title, titleFont, titleWidth, 18);
    const auto required = std::count_if(card_.userFields.begin(), card_.userFields.end(),
                                        [](const SessionUserField& field) { return field.isRequired; });
    const std::string count = Copy::Setup::requiredFieldCount(required);
    const QFont countFont = KitFont::system(9.5);
    const double countTop = 33 + (titleHeight - 18);
    const double countHeight = headingHeight(count, countFont, d, 15);
    const double introTop = countTop + countHeight + 2;
    const double introHeight = introBoxHeight(d);
    const double gridTop = introTop + introHeight + 8;
    const double rowTop = gridTop + G + 6;
    const std::string footnote = Copy::Workspace::reportFootnote();
    const QFont footnoteFont = KitFont::system(9.5);
    const double footnoteHeight = headingHeight(footnote, footnoteFont, d, 16);
    section->resize(static_cast<int>(w), static_cast<int>(std::ceil(rowTop + g + 7 + footnoteHeight + 5)));

    heading(title, titleFont, Palette::ink(), section, 15, 13, titleWidth, 18);
    heading(count, countFont, Palette::sub(), section, 15, countTop, d, 15)->setObjectName("setup-required-count");

    auto* introBox = new FlippedView(QRectF(15, introTop, d, introHeight), section);
    introBox->setObjectName("setup-form-intro");
    introBox->setCornerRadius(8);
    introBox->setBackgroundColor(Palette::surface());
    // `setControlsEnabled` finds the box to measure through this label's parent, so the label has
    // to stay a direct child of the box.
    introLabel_ = wrapping(introText(), 9.5, Palette::sub(), 1.25, introBox,
                           QRectF(10, introPadding, d - 20, introHeight - 2 * introPadding));

    grid->setParent(section);
    grid->move(15, static_cast<int>(std::round(gridTop)));

    auto* row = new FlippedView(QRectF(15, rowTop, d, g), section);
    row->setObjectName("setup-confirmation-row");
    row->setCornerRadius(8);
    row->setBorder(1, Palette::line());
    row->setBackgroundColor(QColor(251, 252, 254));
    WrappingCheckbox* box = DesignKit::checkbox(q(confirmation), row);
    box->setObjectName("setup-confirmation-checkbox");
    box->setChecked(acknowledged_);
    DesignKit::setFrame(box, QRectF(12, 8, checkboxWidth, f));
    // `clicked` reports the user's click but not `setChecked`, so neither restoring the tick above
    // nor `withdrawConfirmation` comes back through this handler.
    connect(box, &QAbstractButton::clicked, this, [this] { acknowledgeToggled(); });
    acknowledgeBox_ = box;

    heading(footnote, footnoteFont, Palette::sub(), section, 15, rowTop + g + 7, d, 16);
    return section;
}

// Places the fields in the card's order, two to a row where they fit. A width of 371 gives columns
// of 180, the right one from 191 to 371. Two columns need a grid at least 330 wide, where each
// gets exactly 160.
QWidget* WorkspaceFormColumn::buildFieldGrid(double w) {
    auto* grid = new FlippedView;
    grid->setObjectName("setup-field-grid");
    // Whole pixels, so that the right column ends on the grid's edge instead
    // of a rounded pixel past it, where the grid would cut its border off.
    const double k2 = std::floor((w - 10) / 2);
    const bool twoColumns = k2 >= narrowestFieldColumn;
    double y = 0;
    double rowHeight = 0;
    int column = 0;
    // Ends a row that has at least one cell and does nothing otherwise, so it can be called before
    // a full-width cell and once more at the end. Cells of 43 and 76 side by side move the next
    // row down by 76 + 7 = 83.
    const auto closeRow = [&] {
        if (column == 0) return;
        y += rowHeight + rowGap;
        rowHeight = 0;
        column = 0;
    };
    for (const SessionUserField& userField : card_.userFields) {
        // A field with a choice too long for half the width takes the whole
        // row, so that the chosen value is read whole rather than cut.
        if (userField.field == LabelField::note || !twoColumns || !choicesFit(userField, k2)) {
            // A lone left cell may still be waiting for its neighbour; its row is ended first, or
            // the wide cell would be laid over it.
            closeRow();
            QWidget* cell = buildFieldCell(userField, w);
            cell->setParent(grid);
            cell->move(0, static_cast<int>(std::round(y)));
            y += cell->height() + rowGap;
            continue;
        }
        QWidget* cell = buildFieldCell(userField, k2);
        cell->setParent(grid);
        cell->move(static_cast<int>(std::round(column == 0 ? 0 : w - k2)), static_cast<int>(std::round(y)));
        rowHeight = std::max(rowHeight, static_cast<double>(cell->height()));
        if (++column == 2) closeRow();
    }
    closeRow();
    // Each row added a gap after itself; the last one is taken off again, and a card without
    // fields gives an empty grid.
    const double height = card_.userFields.empty() ? 0 : y - rowGap;
    grid->resize(static_cast<int>(std::round(w)), static_cast<int>(std::ceil(std::max(height, 0.0))));
    return grid;
}

// Builds one field from the stored answers: caption and help, then the note's text field or a
// pop-up, then what the choice calls for. `shift` collects the extra height of everything above,
// and each position further down adds it, so a new part that can grow must raise it too.
QWidget* WorkspaceFormColumn::buildFieldCell(const SessionUserField& userField, double w) {
    const LabelField field = userField.field;
    auto* cell = new FlippedView;
    cell->setObjectName(fieldName("setup-field-", field));
    const std::string caption =
        Copy::Labels::field(field) + (userField.isRequired ? std::string(" *") : Copy::Workspace::optionalMark());
    const std::string help =
        field == LabelField::note ? Copy::Setup::noteLimitHint(noteLimit) : Copy::Setup::fieldHelp(field);
    // One size for every help line: a larger one would read as more important.
    const QFont helpFont = KitFont::system(8.5);
    const QFont captionFont = KitFont::system(10, QFont::DemiBold);
    const double captionWidth = QFontMetricsF(captionFont).horizontalAdvance(q(caption));
    const double helpWidth = std::ceil(QFontMetricsF(helpFont).horizontalAdvance(q(help)));
    // Caption and help share the first line, in their own shares of it where
    // both fit, else side by side; a help line with no room beside the
    // caption goes under it and the controls move down by its height.
    double shift = 0;
    QRectF captionFrame(0, 0, 0.48 * w, 15);
    QRectF helpFrame(0.44 * w, 0, 0.56 * w, 15);
    bool helpBelow = false;
    if (!help.empty() && (captionWidth > captionFrame.width() || helpWidth > helpFrame.width())) {
        // In a cell 200 wide the shares are 96 and 112. A caption of 120 with a help line of 60
        // breaks its share, but 120 + 8 + 60 = 188 still fits, so the caption gets 132 and the
        // help starts at 140. A help line of 90 would need 218 and goes below.
        if (std::ceil(captionWidth) + captionHelpGap + helpWidth <= w) {
            captionFrame.setWidth(w - helpWidth - captionHelpGap);
            helpFrame = QRectF(w - helpWidth, 0, helpWidth, 15);
        } else {
            captionFrame.setWidth(w);
            helpBelow = true;
        }
    } else if (help.empty() && captionWidth > captionFrame.width()) {
        captionFrame.setWidth(w);
    }
    plainLabel(caption, 10, QFont::DemiBold, Palette::ink(), cell, captionFrame);
    if (helpBelow) {
        const double helpHeight = DesignKit::height(q(help), helpFont, w, 1.15);
        WrappingLabel* helpLabel =
            DesignKit::wrappingLabel(q(help), helpFont, Palette::sub(), 1.15, Qt::AlignLeft, cell);
        DesignKit::setFrame(helpLabel, QRectF(0, 16, w, helpHeight));
        helpLabel->setObjectName("setup-field-help");
        shift = helpHeight + 1;
    } else if (!help.empty()) {
        SingleLineLabel* helpLabel = plainLabel(help, 8.5, QFont::Normal, Palette::sub(), cell, helpFrame,
                                                Qt::AlignRight);
        helpLabel->setObjectName("setup-field-help");
        DesignKit::setPlainToolTip(helpLabel, q(help));
    }

    double cellHeight = 43 + shift;
    if (field == LabelField::note) {
        auto* note = new ZoruzoTextField(cell);
        configureCompactTextInsets(note);
        const QString example = q(Copy::Setup::notePlaceholder(card_));
        note->setPlaceholderText(example);
        note->setText(q(valueOr(values_, LabelField::note)));
        note->setObjectName("session-note-field");
        note->setAccessibleName(q(Copy::Labels::field(field)));
        DesignKit::setFrame(note, QRectF(0, 19 + shift, w, inputHeight));
        double below = 0;
        // What the field can show depends on its width, so this comparison has to follow
        // `setFrame`. A difference means the example was cut.
        if (note->shownPlaceholder() != example) {
            // Too long for the field's one line: the example is read whole
            // under it instead of cut with "…" inside it.
            note->setPlaceholderText({});
            const QFont exampleFont = KitFont::system(8.5);
            const double exampleHeight = DesignKit::height(example, exampleFont, w, 1.15);
            WrappingLabel* exampleLabel =
                DesignKit::wrappingLabel(example, exampleFont, Palette::sub(), 1.15, Qt::AlignLeft, cell);
            exampleLabel->setObjectName("session-note-example");
            DesignKit::setFrame(exampleLabel, QRectF(0, 19 + shift + inputHeight + 3, w, exampleHeight));
            below = exampleHeight + 3;
        }
        // `textEdited` reports typing but not `setText`, so filling the field above is not taken
        // for an edit. The field passes itself along so that `noteChanged` can ignore one from an
        // earlier build.
        connect(note, &QLineEdit::textEdited, this, [this, note] { noteChanged(note); });
        connect(note, &QLineEdit::editingFinished, this, [this, note] { noteChanged(note); });
        noteField_ = note;
        // 19 for the caption, 33 for the field and 4 below make 56. An example text 11 high adds
        // 11 + 3, giving 70.
        cell->resize(static_cast<int>(std::round(w)), static_cast<int>(std::ceil(56 + shift + below)));
        return cell;
    }

    auto* popUp = new ZoruzoPopUp(cell);
    popUp->setObjectName(fieldName("setup-choice-", field));
    popUp->setAccessibleName(q(Copy::Labels::field(field)));
    fillChoices(popUp, userField);
    // Index 0 is the placeholder. It stays chosen when there is no answer or when the stored one
    // is not among the card's options.
    int selected = 0;
    if (customSelections_.contains(field)) {
        selected = popUp->findData(customTag);
    } else if (const auto value = values_.find(field); value != values_.end()) {
        const auto option = std::find(userField.options.begin(), userField.options.end(), value->second);
        if (option != userField.options.end()) {
            // The tag is the option's index, not its place in the list: the second of three
            // options has tag 1 and sits at index 2, behind the placeholder.
            selected = popUp->findData(static_cast<int>(option - userField.options.begin()));
        }
    }
    // `findData` gives -1 for a tag that is not in the list; that becomes the placeholder rather
    // than a pop-up with nothing chosen.
    popUp->setCurrentIndex(std::max(selected, 0));
    DesignKit::setFrame(popUp, QRectF(0, 17 + shift, w, choiceHeight));
    // A choice too long for the whole width is set on more lines: the pop-up
    // grows to hold the longest, whichever is chosen, and what lies below
    // it moves down.
    const int popUpHeight = popUp->heightShowingEveryItem(static_cast<int>(choiceHeight));
    if (popUpHeight > choiceHeight) {
        DesignKit::setFrame(popUp, QRectF(0, 17 + shift, w, popUpHeight));
        // Both are raised: a plain cell uses `cellHeight` as it stands, while the custom input and
        // the hinge notice compute it anew from `shift`. A pop-up 40 high adds 14 to each.
        shift += popUpHeight - choiceHeight;
        cellHeight += popUpHeight - choiceHeight;
    }
    // `activated` comes from the user's choice, also of the item already chosen, and not from
    // `setCurrentIndex` above, so building the form does not count as choosing.
    connect(popUp, &QComboBox::activated, this, [this, popUp] { choiceChanged(popUp); });
    choices_[field] = popUp;

    if (customSelections_.contains(field)) {
        auto* input = new ZoruzoTextField(cell);
        input->setFont(KitFont::system(11));
        configureCompactTextInsets(input);
        const auto draft = customDrafts_.find(field);
        // The draft outlives a switch to a listed option, so text typed earlier is there again
        // when the custom entry is chosen once more.
        input->setText(q(draft == customDrafts_.end() ? std::string() : draft->second));
        input->setPlaceholderText(q(Copy::Setup::customPlaceholder(field)));
        input->setObjectName(fieldName("setup-custom-", field));
        input->setAccessibleName(q(Copy::Labels::field(field) + " · " + Copy::Workspace::otherOption()));
        DesignKit::setFrame(input, QRectF(0, 47 + shift, w, inputHeight));
        connect(input, &QLineEdit::textEdited, this, [this, input] { customTextChanged(input); });
        connect(input, &QLineEdit::editingFinished, this, [this, input] { customTextChanged(input); });
        customInputs_[field] = input;
        const std::string kept = Copy::Workspace::customKeptAsEntered();
        const double h = std::max(measured(kept, 9.5, w, 1.15), 20.0);
        wrapping(kept, 9.5, Palette::sub(), 1.15, cell, QRectF(0, 85 + shift, w, h));
        // The input ends at 80 and the line under it starts at 85; with its least height of 20 the
        // cell is 107 high, before any shift.
        cellHeight = h + 87 + shift;
    } else if (field == LabelField::hingeAngle) {
        // Shown only for a listed choice, since a custom one takes the branch above. The notice
        // comes and goes with the value, which is why `choiceChanged` rebuilds the form after any
        // hinge choice.
        if (const auto mismatch = PreparationFormRules::hingeMismatch(ruleState())) {
            const std::string detail = Copy::Setup::hingeMismatchDetail(mismatch->target, mismatch->actual);
            const double e = std::max(measured(detail, 9.5, w, 1.2), 42.0);
            wrapping(detail, 9.5, Palette::danger(), 1.2, cell, QRectF(0, 47 + shift, w, e))
                ->setObjectName("setup-hinge-mismatch");
            cellHeight = e + 49 + shift;
        }
    }
    cell->resize(static_cast<int>(std::round(w)), static_cast<int>(std::ceil(cellHeight)));
    return cell;
}

// Stores the note without its outer spaces; a blank one removes the entry, so an unanswered note
// is absent from the result rather than empty. Changing the note leaves the confirmation as it is.
void WorkspaceFormColumn::captureNote(const ZoruzoTextField* field) {
    const std::string trimmed = UserPerceivedText::trimmingWhitespaceAndNewlines(field->text().toStdString());
    if (trimmed.empty()) {
        values_.erase(LabelField::note);
    } else {
        values_[LabelField::note] = trimmed;
    }
}

// The draft keeps the text as typed, even when blank, while the answer exists only for text that
// is not blank. Two spaces leave a draft of two spaces and no value; " 95 " is stored with its
// spaces.
void WorkspaceFormColumn::updateCustomValue(const std::string& text, LabelField field) {
    customDrafts_[field] = text;
    if (isBlankAfterTrim(text)) {
        values_.erase(field);
    } else {
        values_[field] = text;
    }
}

// The flag and the box change together, because `ruleState` reads the flag and the user sees the
// box. Between builds there may be no box.
void WorkspaceFormColumn::withdrawConfirmation() {
    acknowledged_ = false;
    if (acknowledgeBox_) acknowledgeBox_->setChecked(false);
}

// Brings the stored answers level with the text fields before they are read or replaced. The loop
// may change `values_` and `customDrafts_` but leaves the map it walks through alone.
void WorkspaceFormColumn::captureNoteFromField() {
    if (noteField_) captureNote(noteField_);
    for (const auto& [field, input] : customInputs_) {
        // After a switch from the custom entry to a listed option, the old input still exists
        // until the rebuild. Its text must not overwrite the option just stored.
        if (!input || !customSelections_.contains(field)) continue;
        const std::string text = input->text().toStdString();
        const auto draft = customDrafts_.find(field);
        // Text equal to the draft is no edit. Without this check merely reading the form would
        // withdraw the confirmation whenever a custom value is in use.
        if (draft != customDrafts_.end() && draft->second == text) continue;
        updateCustomValue(text, field);
        withdrawConfirmation();
    }
}

void WorkspaceFormColumn::choiceChanged(QComboBox* popUp) {
    const auto found = std::find_if(choices_.begin(), choices_.end(),
                                    [popUp](const auto& entry) { return entry.second.data() == popUp; });
    // A pop-up that is not in the current map belongs to an earlier build and has no say any more.
    if (found == choices_.end()) return;
    const LabelField field = found->first;
    const std::optional<SessionUserField> userField = card_.userField(field);
    const std::vector<std::string>& fieldOptions = userField ? userField->options : options(field);
    const int tag = popUp->currentIndex() < 0 ? placeholderTag : popUp->currentData().toInt();
    // Read before the selection is changed below; it tells whether a custom input has to
    // disappear.
    const bool wasCustom = customSelections_.contains(field);
    // Every choice, even of the item already chosen, asks for the
    // confirmation again.
    withdrawConfirmation();
    if (tag == customTag && supportsCustomValue(field)) {
        customSelections_.insert(field);
        const auto draft = customDrafts_.find(field);
        // Removes the listed answer chosen before, or replaces it with the earlier draft. It also
        // records a draft at once, even an empty one, so that the new input's untouched text later
        // compares as unchanged.
        updateCustomValue(draft == customDrafts_.end() ? std::string() : draft->second, field);
        refreshFormFields(field);
        return;
    }
    customSelections_.erase(field);
    // The placeholder's tag of -1 fails this test and takes the answer away; so would an index
    // beyond the options.
    if (tag >= 0 && static_cast<std::size_t>(tag) < fieldOptions.size()) {
        values_[field] = fieldOptions[static_cast<std::size_t>(tag)];
    } else {
        values_.erase(field);
    }
    // Only these changes add or remove parts of the form. After any other choice the controls stay
    // as they are, and so do the focus and the scroll position.
    if (wasCustom || field == LabelField::hingeAngle) {
        refreshFormFields(std::nullopt);
    } else {
        refreshValidation();
    }
}

void WorkspaceFormColumn::customTextChanged(ZoruzoTextField* input) {
    const auto found = std::find_if(customInputs_.begin(), customInputs_.end(),
                                    [input](const auto& entry) { return entry.second.data() == input; });
    if (found == customInputs_.end()) return;
    const LabelField field = found->first;
    // Text still in an input whose field has gone back to a listed option is not an answer.
    if (!customSelections_.contains(field)) return;
    const std::string text = input->text().toStdString();
    const auto draft = customDrafts_.find(field);
    // Ending an edit that changed nothing (Return pressed again) is no edit.
    if (draft != customDrafts_.end() && draft->second == text) return;
    updateCustomValue(text, field);
    // A changed custom answer has to be confirmed again. This comes before the validation so that
    // the holder is told about the form with the confirmation already withdrawn.
    withdrawConfirmation();
    refreshValidation();
}

void WorkspaceFormColumn::noteChanged(ZoruzoTextField* field) {
    // An earlier build's field, or one reporting while a build has cleared the reference, is
    // ignored.
    if (field != noteField_) return;
    captureNote(field);
    refreshValidation();
}

void WorkspaceFormColumn::acknowledgeToggled() {
    if (!acknowledgeBox_) return;
    acknowledged_ = acknowledgeBox_->isChecked();
    refreshValidation();
}

// Marks the fields in error and then tells the holder. The callback comes last, so `gate`,
// `status` or `blockingReason` asked from inside it see the finished state. A custom input without
// a stored value is judged as empty text.
void WorkspaceFormColumn::refreshValidation() {
    const PreparationFormState state = ruleState();
    if (noteField_) noteField_->setShowsErrorBorder(PreparationFormRules::noteTooLong(state));
    for (const auto& [field, input] : customInputs_) {
        if (input) input->setShowsErrorBorder(PreparationFormRules::customValueShowsError(valueOr(values_, field)));
    }
    if (onValidationChanged) onValidationChanged();
}
