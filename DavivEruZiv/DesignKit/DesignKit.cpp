/*
 * Makes the pages' labels and small shapes and measures text so that pages can lay them out by
 * hand. The shapes are FlippedViews with a fill and a corner radius, nested where a part lies on
 * another. Frames pass through setFrame, which rounds them to whole pixels, and the measuring
 * functions round up or leave spare room to allow for that. A widget made here belongs to the
 * parent it is given; without one, the caller has to place or delete it.
 */
#include "DavivEruZiv/DesignKit/DesignKit.h"

#include <algorithm>
#include <cmath>

#include <QFontMetricsF>
#include <QLabel>
#include <QPalette>
#include <QTextBoundaryFinder>
#include <QTextDocument>

#include "DavivEruZiv/DesignKit/FlippedView.h"
#include "DavivEruZiv/DesignKit/Palette.h"
#include "DavivEruZiv/DesignKit/SingleLineLabel.h"
#include "DavivEruZiv/DesignKit/WrappingCheckbox.h"

namespace DesignKit {
namespace {

// Made on the first measurement and kept: pages measure every text on every
// layout pass.
QTextDocument& measuringDocument() {
    static QTextDocument* document = new QTextDocument;
    return *document;
}

// Works on a copy of the widget's palette, so the other colour roles stay as they were.
void setTextColor(QWidget* widget, const QColor& color) {
    QPalette colours = widget->palette();
    colours.setColor(QPalette::WindowText, color);
    colours.setColor(QPalette::Text, color);
    widget->setPalette(colours);
}

}  // namespace

QLabel* label(const QString& text, const QFont& font, const QColor& color, Qt::Alignment alignment, QWidget* parent) {
    auto* label = new QLabel(parent);
    // Has to be plain: by default a QLabel guesses the format and would read a text that looks
    // like markup as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setFont(font);
    setTextColor(label, color);
    // Only the horizontal part of the caller's alignment counts; a vertical flag in it is dropped
    // in favour of the top.
    label->setAlignment((alignment & Qt::AlignHorizontal_Mask) | Qt::AlignTop);
    label->setWordWrap(false);
    label->setAutoFillBackground(false);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    return label;
}

WrappingLabel* wrappingLabel(const QString& text, const QFont& font, const QColor& color, double lineHeightMultiple,
                             Qt::Alignment alignment, QWidget* parent) {
    return new WrappingLabel(styledText(text, font, color, lineHeightMultiple, alignment), parent);
}

StyledText styledText(const QString& text, const QFont& font, const QColor& color, double lineHeightMultiple,
                      Qt::Alignment alignment) {
    return {text, font, color, lineHeightMultiple, alignment & Qt::AlignHorizontal_Mask};
}

SingleLineLabel* singleLineLabel(const QString& text, const QFont& font, const QColor& color, Qt::Alignment alignment,
                                 QWidget* parent) {
    auto* label = new SingleLineLabel(text, parent);
    label->setFont(font);
    label->setTextColor(color);
    label->setAlignment(alignment);
    return label;
}

// Walks the places where a line may break and measures the text between neighbours. "Save data
// now" is measured as "Save", "data" and "now", because the space before a break is trimmed off.
// An empty text gives 0.
double widestUnbreakable(const QString& text, const QFont& font) {
    const QFontMetricsF metrics(font);
    QTextBoundaryFinder breaks(QTextBoundaryFinder::Line, text);
    double widest = 0;
    // The finder returns -1 once no boundary is left, which ends the loop.
    for (qsizetype start = 0, end = breaks.toNextBoundary(); end > 0; start = end, end = breaks.toNextBoundary()) {
        widest = std::max(widest, metrics.horizontalAdvance(text.mid(start, end - start).trimmed()));
    }
    return widest;
}

double height(const QString& text, const QFont& font, double width, double lineHeightMultiple) {
    // Written as a negation so that a NaN width is turned away too.
    if (text.isEmpty() || !(width > 0)) return 0;
    QTextDocument& document = measuringDocument();
    // Typeset by the label's own function, so that measuring and drawing follow the same rules.
    // Black and left are placeholders, as neither colour nor horizontal alignment changes the
    // height.
    WrappingLabel::typeset(document, styledText(text, font, Qt::black, lineHeightMultiple, Qt::AlignLeft));
    // A label gets whole pixels; measuring at the whole width below keeps
    // a rounded label from wrapping once more than measured.
    document.setTextWidth(std::max(1.0, std::floor(width)));
    // Rounded up with 2 pixels to spare: a document 33.2 high gives 36.
    return std::ceil(document.size().height()) + 2;
}

void pin(QWidget* field, const QRectF& rectangle) {
    const QFontMetricsF metrics(field->font());
    const double h = std::min(std::ceil(metrics.ascent() + metrics.descent()), rectangle.height());
    setFrame(field, QRectF(rectangle.x(), rectangle.center().y() - h / 2, rectangle.width(), h));
}

FlippedView* pill(const QString& text, const QFont& font, const QColor& color, const QColor& fill, double height,
                  QWidget* parent) {
    const double textWidth = QFontMetricsF(font).horizontalAdvance(text);
    // The text's width is rounded up and gets 20 more, 10 on either side of the centred label:
    // 40.3 gives 61.
    auto* pill = new FlippedView(QRectF(0, 0, std::ceil(textWidth) + 20, height), parent);
    pill->setObjectName("design-pill");
    pill->setCornerRadius(height / 2);
    pill->setBackgroundColor(fill);
    SingleLineLabel* label = singleLineLabel(text, font, color, Qt::AlignHCenter, pill);
    pin(label, QRectF(pill->rect()));
    return pill;
}

FlippedView* brandMark(double size, QWidget* parent) {
    auto* mark = new FlippedView(QRectF(0, 0, size, size), parent);
    mark->setObjectName("design-brand-mark");
    // Radius and dot scale with the size: at 34 the radius is 9 and the dot is 12 wide, placed 11
    // from each edge.
    mark->setCornerRadius(size * 9 / 34);
    mark->setBackgroundColor(Palette::blue());
    const double d = size * 12 / 34;
    auto* dot = new FlippedView(QRectF((size - d) / 2, (size - d) / 2, d, d), mark);
    dot->setObjectName("design-brand-mark-dot");
    dot->setCornerRadius(d / 2);
    dot->setBackgroundColor(Qt::white);
    return mark;
}

FlippedView* fractionTrack(double width, double height, double fraction, QWidget* parent) {
    auto* track = new FlippedView(QRectF(0, 0, width, height), parent);
    track->setObjectName("design-fraction-track");
    track->setCornerRadius(height / 2);
    track->setBackgroundColor(Palette::line());
    // NaN and negative fractions count as empty, and those above 1 as full.
    const double shown = std::isnan(fraction) || fraction < 0 ? 0 : std::min(fraction, 1.0);
    const double fillWidth = width * shown;
    if (fillWidth > 0) {
        // On a track 200 wide and 8 high, a fraction of 0.01 would fill 2 pixels; it is widened to
        // 8 so that the rounded ends still form a circle.
        auto* fill = new FlippedView(QRectF(0, 0, std::max(fillWidth, height), height), track);
        fill->setObjectName("design-fraction-fill");
        fill->setCornerRadius(height / 2);
        fill->setBackgroundColor(Palette::blue());
    }
    return track;
}

WrappingCheckbox* checkbox(const QString& title, QWidget* parent) { return new WrappingCheckbox(title, parent); }

void setFrame(QWidget* view, const QRectF& frame) { view->setGeometry(frame.toRect()); }

void setPlainToolTip(QWidget* widget, const QString& text) {
    // An empty text is passed on as an empty string, which means no tool tip; converted, it would
    // become an empty paragraph, which is not an empty string.
    widget->setToolTip(text.isEmpty() ? QString() : Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal));
}

QString escapedMnemonic(const QString& title) {
    QString escaped = title;
    // "Save & quit" becomes "Save && quit", which Qt draws with a single "&".
    return escaped.replace('&', QStringLiteral("&&"));
}

}  // namespace DesignKit
