#include "DavivEruZiv/Workspace/WorkspaceFooterView.h"

#include <algorithm>
#include <cmath>

#include <QFontMetricsF>
#include <QPainter>

#include "DavivEruZiv/DesignKit/DesignKit.h"
#include "DavivEruZiv/DesignKit/KitFont.h"
#include "DavivEruZiv/DesignKit/Palette.h"
#include "DavivEruZiv/DesignKit/SingleLineLabel.h"
#include "DavivEruZiv/DesignKit/ZoruzoButton.h"

namespace {

constexpr int edge = 22;
constexpr int buttonWidth = 190;
constexpr int buttonHeight = 38;
constexpr int buttonGap = 10;
constexpr int statusGap = 20;
constexpr int oneLineStatusTop = 17;
constexpr int statusHeightOneLine = 18;
constexpr int noteGap = 3;
constexpr int noteBottomInset = 8;
constexpr double noteLineHeight = 1.15;
// A status too long for one line takes more, up to three, and sits with the
// note at least this far from the footer's edges; the note gives way.
constexpr int textBlockInset = 8;
// Where even that is too short, the block comes this close to the edges
// when that shows it whole, before the footer grows.
constexpr int crowdedInset = 4;

QFont noteFont() { return KitFont::system(10); }
QFont statusFont() { return KitFont::system(11); }

bool fitsOneLine(const QString& text, const QFont& font, int width) {
    return QFontMetricsF(font).horizontalAdvance(text) <= width;
}

// The text as it can be shown within `height`: whole, or cut at its tail
// with an ellipsis after the last word that fits.
QString fitting(const QString& text, const QFont& font, int width, double lineHeight, double height) {
    if (DesignKit::height(text, font, width, lineHeight) <= height) return text;
    const QString ellipsis(QChar(0x2026));
    qsizetype shortest = 0;
    qsizetype longest = text.size();
    while (shortest < longest) {
        const qsizetype middle = (shortest + longest + 1) / 2;
        if (DesignKit::height(text.left(middle).trimmed() + ellipsis, font, width, lineHeight) <= height) {
            shortest = middle;
        } else {
            longest = middle - 1;
        }
    }
    return text.left(shortest).trimmed() + ellipsis;
}

}  // namespace

WorkspaceFooterView::WorkspaceFooterView(QWidget* parent)
    : QWidget(parent),
      primary_(new ZoruzoButton({}, ZoruzoButton::Kind::primary, this)),
      secondary_(new ZoruzoButton({}, ZoruzoButton::Kind::ghost, this)),
      status_(DesignKit::wrappingLabel({}, statusFont(), Palette::sub(), 1.0, Qt::AlignLeft, this)),
      note_(DesignKit::wrappingLabel({}, noteFont(), Palette::sub(), noteLineHeight, Qt::AlignLeft, this)) {
    primary_->setCornerRadius(9);
    primary_->setObjectName("workspace-primary-action");
    secondary_->setCornerRadius(6);
    secondary_->setObjectName("workspace-secondary-action");
    status_->setObjectName("workspace-footer-status");
    note_->setObjectName("workspace-footer-note");
    connect(primary_, &QPushButton::clicked, this, [this] {
        if (onStart) onStart();
    });
    connect(secondary_, &QPushButton::clicked, this, [this] {
        if (onPostpone) onPostpone();
    });
}

void WorkspaceFooterView::setStatus(const WorkspaceStatusLine& line) {
    statusText_ = QString::fromStdString(line.text);
    statusColor_ = line.color;
    DesignKit::setPlainToolTip(status_, statusText_);
    layoutContents();
}

void WorkspaceFooterView::setNote(const std::string& text) {
    noteText_ = QString::fromStdString(text);
    DesignKit::setPlainToolTip(note_, noteText_);
    layoutContents();
}

void WorkspaceFooterView::apply(const WorkspaceFooterFace& face) {
    primary_->setTitle(QString::fromStdString(face.primaryTitle));
    primary_->setEnabled(face.primaryEnabled);
    secondary_->setTitle(QString::fromStdString(face.secondaryTitle));
    secondary_->setVisible(face.secondaryVisible);
    secondary_->setEnabled(face.secondaryEnabled);
    setStatus(face.status);
    setNote(face.note);
}

void WorkspaceFooterView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutContents();
}

void WorkspaceFooterView::paintEvent(QPaintEvent*) {
    QPainter(this).fillRect(rect(), Palette::card());
}

// Where the controls go at one size, and the height the texts need whole.
struct WorkspaceFooterView::Placement {
    int buttons = buttonWidth;
    int textWidth = 0;
    int statusTop = oneLineStatusTop;
    int statusHeight = statusHeightOneLine;
    QString status;
    int noteTop = 0;
    int noteHeight = 0;
    QString note;
    int neededHeight = 0;
};

WorkspaceFooterView::Placement WorkspaceFooterView::place(int w, int h) const {
    const bool secondaryShown = !secondary_->isHidden();
    // Where the texts end: 20 before the secondary button's place, which a
    // hidden button keeps, unless the status or the note needs that room.
    const auto textWidthFor = [&](int buttons, bool throughSecondary) {
        const int end = throughSecondary ? w - edge - buttons - statusGap
                                         : w - edge - buttons - buttonGap - buttons - statusGap;
        return std::max(end - edge, 0);
    };
    Placement placed;
    bool throughSecondary = false;
    placed.textWidth = textWidthFor(placed.buttons, false);
    const QFont font = statusFont();
    const QFont small = noteFont();
    const auto noteFits = [&](int width) {
        const int room = h - noteBottomInset - (oneLineStatusTop + statusHeightOneLine + noteGap);
        return DesignKit::height(noteText_, small, width, noteLineHeight) <= room;
    };
    if (!secondaryShown && (!fitsOneLine(statusText_, font, placed.textWidth) || !noteFits(placed.textWidth))) {
        throughSecondary = true;
        placed.textWidth = textWidthFor(placed.buttons, true);
    }
    // Lines as the label sets them: letters too wide to share one.
    const double letter = QFontMetricsF(font).horizontalAdvance("X") + 1;
    const double twoLines = DesignKit::height(QStringLiteral("X X"), font, letter, 1.0);
    const double mostLines = DesignKit::height(QStringLiteral("X X X"), font, letter, 1.0);
    // The status, cut to its most lines, and the whole note, centred
    // together within the insets.
    const auto block = [&](int width) {
        const int status = fitsOneLine(statusText_, font, width)
                               ? statusHeightOneLine
                               : static_cast<int>(std::ceil(
                                     DesignKit::height(fitting(statusText_, font, width, 1.0, mostLines), font, width, 1.0)));
        return status + noteGap + static_cast<int>(std::ceil(DesignKit::height(noteText_, small, width, noteLineHeight)));
    };
    if (DesignKit::height(statusText_, font, placed.textWidth, 1.0) > twoLines ||
        block(placed.textWidth) > h - 2 * textBlockInset) {
        // Not even two lines, or no room for the whole note: the buttons
        // narrow to their titles.
        const int titles = std::max(primary_->sizeHint().width(),
                                    secondaryShown ? secondary_->sizeHint().width() : 0);
        placed.buttons = std::min(buttonWidth, titles);
        placed.textWidth = textWidthFor(placed.buttons, throughSecondary);
    }
    const int textWidth = placed.textWidth;

    if (fitsOneLine(statusText_, font, textWidth)) {
        placed.status = statusText_;
    } else {
        placed.status = fitting(statusText_, font, textWidth, 1.0, mostLines);
        placed.statusHeight = static_cast<int>(std::ceil(DesignKit::height(placed.status, font, textWidth, 1.0)));
    }
    const double noteNeeded = DesignKit::height(noteText_, small, textWidth, noteLineHeight);
    const int noteLines = static_cast<int>(std::ceil(noteNeeded));
    const int textBlockHeight = placed.statusHeight + noteGap + noteLines;
    const bool crowded = textBlockHeight > h - 2 * textBlockInset && textBlockHeight <= h - 2 * crowdedInset;
    if (placed.statusHeight > statusHeightOneLine ||
        oneLineStatusTop + placed.statusHeight + noteGap + noteLines > h - noteBottomInset) {
        // Lines of status and the note centred together.
        placed.statusTop = std::max((h - textBlockHeight) / 2, crowded ? crowdedInset : textBlockInset);
    }
    // A note longer than any the footer is given is cut rather than grow it without bound.
    placed.neededHeight = std::max(h, std::min(textBlockHeight + 2 * crowdedInset, 2 * standardHeight));

    placed.noteTop = placed.statusTop + placed.statusHeight + noteGap;
    const int room = std::max(h - (crowded ? crowdedInset : noteBottomInset) - placed.noteTop, 0);
    placed.note = fitting(noteText_, small, textWidth, noteLineHeight, room);
    const double shown = DesignKit::height(placed.note, small, textWidth, noteLineHeight);
    placed.noteHeight = std::min(static_cast<int>(std::ceil(shown)), room);
    return placed;
}

int WorkspaceFooterView::preferredHeight(int width) const { return place(width, standardHeight).neededHeight; }

void WorkspaceFooterView::layoutContents() {
    const int w = width();
    const int h = height();
    const Placement placed = place(w, h);
    const int primaryLeft = w - edge - placed.buttons;
    const int buttonTop = (h - buttonHeight) / 2;
    primary_->setGeometry(primaryLeft, buttonTop, placed.buttons, buttonHeight);
    secondary_->setGeometry(primaryLeft - buttonGap - placed.buttons, buttonTop, placed.buttons, buttonHeight);

    StyledText status = status_->styledText();
    status.color = statusColor_;
    status.text = placed.status;
    if (status.text != status_->styledText().text || status.color != status_->styledText().color) {
        status_->setStyledText(status);
    }
    status_->setGeometry(edge, placed.statusTop, placed.textWidth, placed.statusHeight);

    StyledText note = note_->styledText();
    note.text = placed.note;
    if (note.text != note_->styledText().text) note_->setStyledText(note);
    note_->setGeometry(edge, placed.noteTop, placed.textWidth, placed.noteHeight);
    // Texts that need another height than the footer has ask its holder for it.
    if (onPreferredHeightChange && preferredHeight(w) != h) onPreferredHeightChange();
}
