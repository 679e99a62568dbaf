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

void WorkspaceFooterView::layoutContents() {
    const int w = width();
    const int h = height();
    const bool secondaryShown = !secondary_->isHidden();
    // Where the texts end: 20 before the secondary button's place, which a
    // hidden button keeps, unless the status or the note needs that room.
    const auto textWidthFor = [&](int buttons, bool throughSecondary) {
        const int end = throughSecondary ? w - edge - buttons - statusGap
                                         : w - edge - buttons - buttonGap - buttons - statusGap;
        return std::max(end - edge, 0);
    };
    int buttons = buttonWidth;
    bool throughSecondary = false;
    int textWidth = textWidthFor(buttons, false);
    const QFont font = statusFont();
    const auto noteFits = [&](int width) {
        const int room = h - noteBottomInset - (oneLineStatusTop + statusHeightOneLine + noteGap);
        return DesignKit::height(noteText_, noteFont(), width, noteLineHeight) <= room;
    };
    if (!secondaryShown && (!fitsOneLine(statusText_, font, textWidth) || !noteFits(textWidth))) {
        throughSecondary = true;
        textWidth = textWidthFor(buttons, true);
    }
    // Lines as the label sets them: letters too wide to share one.
    const double letter = QFontMetricsF(font).horizontalAdvance("X") + 1;
    const double twoLines = DesignKit::height(QStringLiteral("X X"), font, letter, 1.0);
    const double mostLines = DesignKit::height(QStringLiteral("X X X"), font, letter, 1.0);
    if (DesignKit::height(statusText_, font, textWidth, 1.0) > twoLines) {
        // Not even two lines: the buttons narrow to their titles.
        const int titles = std::max(primary_->sizeHint().width(),
                                    secondaryShown ? secondary_->sizeHint().width() : 0);
        buttons = std::min(buttonWidth, titles);
        textWidth = textWidthFor(buttons, throughSecondary);
    }

    const int primaryLeft = w - edge - buttons;
    const int buttonTop = (h - buttonHeight) / 2;
    primary_->setGeometry(primaryLeft, buttonTop, buttons, buttonHeight);
    secondary_->setGeometry(primaryLeft - buttonGap - buttons, buttonTop, buttons, buttonHeight);

    StyledText status = status_->styledText();
    status.color = statusColor_;
    int statusTop = oneLineStatusTop;
    int statusHeight = statusHeightOneLine;
    if (fitsOneLine(statusText_, font, textWidth)) {
        status.text = statusText_;
    } else {
        status.text = fitting(statusText_, font, textWidth, 1.0, mostLines);
        statusHeight = static_cast<int>(std::ceil(DesignKit::height(status.text, font, textWidth, 1.0)));
    }
    const QFont small = noteFont();
    const double noteNeeded = DesignKit::height(noteText_, small, textWidth, noteLineHeight);
    if (statusHeight > statusHeightOneLine) {
        // Lines of status and the note centred together.
        const int block = statusHeight + noteGap + static_cast<int>(std::ceil(noteNeeded));
        statusTop = std::max((h - block) / 2, textBlockInset);
    }
    if (status.text != status_->styledText().text || status.color != status_->styledText().color) {
        status_->setStyledText(status);
    }
    status_->setGeometry(edge, statusTop, textWidth, statusHeight);

    const int noteTop = statusTop + statusHeight + noteGap;
    const int room = std::max(h - noteBottomInset - noteTop, 0);
    StyledText note = note_->styledText();
    note.text = fitting(noteText_, small, textWidth, noteLineHeight, room);
    if (note.text != note_->styledText().text) note_->setStyledText(note);
    const double shown = DesignKit::height(note.text, small, textWidth, noteLineHeight);
    note_->setGeometry(edge, noteTop, textWidth, std::min(static_cast<int>(std::ceil(shown)), room));
}
