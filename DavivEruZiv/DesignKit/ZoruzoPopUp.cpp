/*
 * A combo box that fits its chosen value to the field by wrapping it or, failing that, cutting it.
 * The style's field gives the room, wrapped() breaks the text to that width, and shownLines()
 * picks between those lines and a single cut one by the number the height holds. Painting and the
 * tool tip both start from shownLines(), so they agree on what is visible. The tool tip is worked
 * out again when the text, size, font or style changes.
 */
#include "DavivEruZiv/DesignKit/ZoruzoPopUp.h"

#include <algorithm>
#include <cmath>

#include <QFontMetricsF>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QTextLayout>
#include <QTextOption>
#include <QWheelEvent>

#include "DavivEruZiv/DesignKit/DesignKit.h"

ZoruzoPopUp::ZoruzoPopUp(QWidget* parent) : QComboBox(parent) {
    // The platform's WheelFocus would let a notch passing over the form
    // take focus from the field being typed in.
    setFocusPolicy(Qt::StrongFocus);
    connect(this, &QComboBox::currentTextChanged, this, [this] { refreshToolTip(); });
}

QRect ZoruzoPopUp::valueField() const {
    QStyleOptionComboBox option;
    initStyleOption(&option);
    // The style draws the value one pixel in from each side of its field.
    return style()
        ->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this)
        .adjusted(1, 0, -1, 0);
}

// A control narrower than its frame and arrow can yield a negative width, which counts as no room.
double ZoruzoPopUp::valueRoom() const { return std::max(valueField().width(), 0); }

bool ZoruzoPopUp::showsEveryItemWhole() const {
    const QFontMetricsF metrics(font());
    const double room = valueRoom();
    for (int i = 0; i < count(); ++i) {
        if (metrics.horizontalAdvance(itemText(i)) > room) return false;
    }
    return true;
}

QStringList ZoruzoPopUp::wrapped(const QString& text) const {
    const double room = valueRoom();
    // Text that fits, the empty text included, comes back as one line, so an empty list can only
    // mean that a word is too wide.
    if (QFontMetricsF(font()).horizontalAdvance(text) <= room) return {text};
    QTextLayout layout(text, font());
    QTextOption option;
    // Breaking only between words leaves an overlong word whole, which is how the width check
    // below finds it.
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    QStringList lines;
    bool fits = true;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // The width has to be set first: it decides how much text the line takes.
        line.setLineWidth(room);
        // A word wider than the field runs past it: no break helps.
        if (line.naturalTextWidth() > room) fits = false;
        // The lines are consecutive slices that keep their spaces, so joining them gives the text
        // back; refreshToolTip() relies on that.
        lines.push_back(text.mid(line.textStart(), line.textLength()));
    }
    layout.endLayout();
    return fits ? lines : QStringList();
}

int ZoruzoPopUp::lineCapacity() const {
    const double spacing = QFontMetricsF(font()).lineSpacing();
    // A field 40 high with a line spacing of 16 holds 2 lines; a field lower than one line still
    // counts as 1.
    return std::max(1, static_cast<int>(std::floor(valueField().height() / spacing)));
}

int ZoruzoPopUp::heightShowingEveryItem(int oneLineHeight) const {
    // Starting at 1 covers an empty list and items that cannot be wrapped, for which wrapped()
    // returns no lines.
    qsizetype lines = 1;
    for (int i = 0; i < count(); ++i) lines = std::max(lines, wrapped(itemText(i)).size());
    const int spacing = static_cast<int>(std::ceil(QFontMetricsF(font()).lineSpacing()));
    // If the longest item takes 3 lines at a spacing of 15.2, rounded up to 16, a one-line height
    // of 30 becomes 62.
    return oneLineHeight + static_cast<int>(lines - 1) * spacing;
}

QStringList ZoruzoPopUp::shownLines() const {
    const QString text = currentText();
    const QStringList lines = wrapped(text);
    // No lines means a word wider than the field; too many means the height is short. Either way
    // one cut line is shown.
    if (!lines.isEmpty() && lines.size() <= lineCapacity()) return lines;
    return {elided(text)};
}

QString ZoruzoPopUp::shownText() const { return shownLines().join(QString()); }

QString ZoruzoPopUp::elided(const QString& text) const {
    return QFontMetricsF(font()).elidedText(text, Qt::ElideRight, valueRoom(), Qt::TextSingleLine);
}

void ZoruzoPopUp::paintEvent(QPaintEvent*) {
    // QComboBox's own painting, with the value as shown instead of clipped
    // at the field's edge.
    QStylePainter painter(this);
    painter.setPen(palette().color(QPalette::Text));
    QStyleOptionComboBox option;
    initStyleOption(&option);
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    if (currentIndex() < 0 && !placeholderText().isEmpty()) {
        // The style draws the label in the ButtonText colour, so the placeholder's colour is put
        // there.
        option.palette.setBrush(QPalette::ButtonText, option.palette.placeholderText());
        option.currentText = elided(placeholderText());
        painter.drawControl(QStyle::CE_ComboBoxLabel, option);
        return;
    }
    const QStringList lines = shownLines();
    if (lines.size() == 1) {
        option.currentText = lines.front();
        painter.drawControl(QStyle::CE_ComboBoxLabel, option);
        return;
    }
    // Several lines, centred together in the field as one line would be.
    const QRect field = valueField();
    const double spacing = QFontMetricsF(font()).lineSpacing();
    // Two lines of 16 in a field 40 high start 4 below its top.
    double top = field.top() + (field.height() - spacing * static_cast<double>(lines.size())) / 2;
    painter.setPen(palette().color(QPalette::Text));
    for (const QString& line : lines) {
        // Rounding outwards keeps fractional line positions from clipping the glyphs.
        const QRect lineRect = QRectF(field.left(), top, field.width(), spacing).toAlignedRect();
        style()->drawItemText(&painter, lineRect, Qt::AlignLeft | Qt::AlignVCenter, option.palette, isEnabled(),
                              line.trimmed());
        top += spacing;
    }
}

void ZoruzoPopUp::resizeEvent(QResizeEvent* event) {
    QComboBox::resizeEvent(event);
    refreshToolTip();
}

void ZoruzoPopUp::changeEvent(QEvent* event) {
    QComboBox::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) refreshToolTip();
}

void ZoruzoPopUp::wheelEvent(QWheelEvent* event) {
    // Ignored, the event travels to the parents, where the scroll area
    // takes it.
    event->ignore();
}

void ZoruzoPopUp::refreshToolTip() {
    // The two texts are equal only while nothing is cut; then the tool tip is set to an empty
    // string.
    DesignKit::setPlainToolTip(this, shownText() == currentText() ? QString() : currentText());
}
