#include "DavivEruZiv/DesignKit/ZoruzoPopUp.h"

#include <algorithm>

#include <QFontMetricsF>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QWheelEvent>

#include "DavivEruZiv/DesignKit/DesignKit.h"

ZoruzoPopUp::ZoruzoPopUp(QWidget* parent) : QComboBox(parent) {
    // The platform's WheelFocus would let a notch passing over the form
    // take focus from the field being typed in.
    setFocusPolicy(Qt::StrongFocus);
    connect(this, &QComboBox::currentTextChanged, this, [this] { refreshToolTip(); });
}

double ZoruzoPopUp::valueRoom() const {
    QStyleOptionComboBox option;
    initStyleOption(&option);
    // The style draws the value one pixel in from each side of its field.
    const QRect field = style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
    return std::max(field.width() - 2, 0);
}

bool ZoruzoPopUp::showsEveryItemWhole() const {
    const QFontMetricsF metrics(font());
    const double room = valueRoom();
    for (int i = 0; i < count(); ++i) {
        if (metrics.horizontalAdvance(itemText(i)) > room) return false;
    }
    return true;
}

QString ZoruzoPopUp::shownText() const { return elided(currentText()); }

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
        option.palette.setBrush(QPalette::ButtonText, option.palette.placeholderText());
        option.currentText = elided(placeholderText());
    } else {
        option.currentText = shownText();
    }
    painter.drawControl(QStyle::CE_ComboBoxLabel, option);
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
    const QString shown = shownText();
    DesignKit::setPlainToolTip(this, shown == currentText() ? QString() : currentText());
}
