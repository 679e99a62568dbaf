/*
 * Draws a check box indicator through the current style and a wrapping title beside it. The title
 * is kept as styled text, and both the size hint and the painting typeset it into a fresh document
 * with WrappingLabel::typeset, so they share fonts and line breaking. The checked and pressed
 * states come from QAbstractButton and are only read here.
 */
#include "DavivEruZiv/DesignKit/WrappingCheckbox.h"

#include <algorithm>
#include <cmath>

#include <QAbstractTextDocumentLayout>
#include <QPainter>
#include <QPen>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

#include "DavivEruZiv/DesignKit/DesignKit.h"
#include "DavivEruZiv/DesignKit/KitFont.h"
#include "DavivEruZiv/DesignKit/Palette.h"

WrappingCheckbox::WrappingCheckbox(const QString& title, QWidget* parent) : QAbstractButton(parent) {
    // An abstract button is not checkable by default; without this a click would not toggle it.
    setCheckable(true);
    setTitle(title);
}

void WrappingCheckbox::setTitle(const QString& title) {
    title_ = DesignKit::styledText(title, KitFont::system(12), Palette::ink(), 1.3, Qt::AlignLeft);
    // The title is painted here; the button's own text stays empty so that
    // no "&" in it becomes a keyboard shortcut.
    setAccessibleName(title);
    updateGeometry();
    update();
}

QSize WrappingCheckbox::sizeHint() const {
    QTextDocument document;
    WrappingLabel::typeset(document, title_);
    // No text width is set, so this is the width at which no line has to wrap. An empty title is
    // measured at width 1 below.
    const double textWidth = document.idealWidth();
    return {textOffset + static_cast<int>(std::ceil(textWidth)),
            std::max(20, static_cast<int>(DesignKit::height(title_.text, title_.font, std::max(textWidth, 1.0),
                                                            title_.lineHeightMultiple)))};
}

void WrappingCheckbox::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QTextDocument document;
    WrappingLabel::typeset(document, title_);
    // At a width of 25 the difference would be -1, which Qt takes as no wrapping at all.
    document.setTextWidth(std::max(width() - textOffset, 1));

    // The box sits beside the first line of the title.
    double firstLine = QFontMetricsF(title_.font).height();
    const QTextBlock first = document.firstBlock();
    if (first.layout() && first.layout()->lineCount() > 0) firstLine = first.layout()->lineAt(0).height();

    QStyleOptionButton box;
    box.initFrom(this);
    box.state |= isChecked() ? QStyle::State_On : QStyle::State_Off;
    if (isDown()) box.state |= QStyle::State_Sunken;
    const int boxWidth = style()->pixelMetric(QStyle::PM_IndicatorWidth, &box, this);
    const int boxHeight = style()->pixelMetric(QStyle::PM_IndicatorHeight, &box, this);
    const int boxTop = std::max(0, static_cast<int>(std::lround((firstLine - boxHeight) / 2)));
    box.rect = QRect(boxLeft, boxTop, boxWidth, boxHeight);
    style()->drawPrimitive(QStyle::PE_IndicatorCheckBox, &box, &painter, this);
    if (hasFocus()) {
        painter.save();
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(Palette::blue(), 2));
        painter.setBrush(Qt::NoBrush);
        // The stroke is centred 2 px outside the box and 2 px thick, so it reaches 3 px out,
        // exactly the room boxLeft leaves.
        painter.drawRoundedRect(QRectF(box.rect).adjusted(-2, -2, 2, 2), 4, 4);
        painter.restore();
    }

    // The document draws from its own origin, so the painter moves instead.
    painter.translate(textOffset, 0);
    QAbstractTextDocumentLayout::PaintContext context;
    context.palette = palette();
    document.documentLayout()->draw(&painter, context);
}
