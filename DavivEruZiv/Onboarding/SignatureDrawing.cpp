/*
 * Decides whether strokes count as a signature and paints them, on the screen or into a PNG. Both
 * the live pad and the export go through draw(), so they show the same strokes in the same style.
 * hasInk() steers both paths: it hides the signing line in draw() and gates pngBase64(), so an
 * exported picture never contains that line.
 */
#include "DavivEruZiv/Onboarding/SignatureDrawing.h"

#include <cmath>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPen>

#include "DavivEruZiv/DesignKit/Palette.h"

namespace SignatureDrawing {
namespace {

void drawStroke(QPainter& painter, const Stroke& stroke) {
    // A lone point has no segment to draw, and front() needs a stroke that is not empty.
    if (stroke.size() < 2) return;
    QPainterPath path(stroke.front());
    for (std::size_t i = 1; i < stroke.size(); ++i) path.lineTo(stroke[i]);
    painter.drawPath(path);
}

}  // namespace

double length(const Stroke& stroke) {
    double total = 0;
    // The result is a full length only below inkLength: steps of 5, 5, 5 and 5 stop at 15, not 20.
    // An empty stroke or a single point gives 0.
    for (std::size_t i = 1; i < stroke.size() && total < inkLength; ++i) {
        total += std::hypot(stroke[i].x() - stroke[i - 1].x(), stroke[i].y() - stroke[i - 1].y());
    }
    return total;
}

bool isInk(const Stroke& stroke) { return length(stroke) >= inkLength; }

bool hasInk(const std::vector<Stroke>& strokes, const Stroke& current) {
    for (const Stroke& stroke : strokes) {
        if (isInk(stroke)) return true;
    }
    // The stroke still being drawn counts too, so ink is seen before the mouse button is released.
    return isInk(current);
}

QLineF signingLine(const QSizeF& size) {
    // A pad of 400 by 100 gets a line at y 68 from x 16 to x 384.
    const double y = 0.68 * size.height();
    return {16, y, size.width() - 16, y};
}

void draw(QPainter& painter, const QSizeF& size, const std::vector<Stroke>& strokes, const Stroke& current) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(QRectF(QPointF(0, 0), size), Qt::white);
    if (!hasInk(strokes, current)) {
        painter.setPen(QPen(Palette::line(), 1));
        painter.drawLine(signingLine(size));
    }
    painter.setPen(QPen(Palette::ink(), 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // drawPath also fills with the current brush, which would turn a curved stroke into a solid
    // shape.
    painter.setBrush(Qt::NoBrush);
    for (const Stroke& stroke : strokes) drawStroke(painter, stroke);
    drawStroke(painter, current);
    painter.restore();
}

std::optional<std::string> pngBase64(const QSizeF& size, double scale, const std::vector<Stroke>& strokes,
                                     const Stroke& current) {
    if (!hasInk(strokes, current)) return std::nullopt;
    // Rounding down makes the real scale differ slightly from the requested one: 101 points at 1.5
    // give 151 pixels, and the painter below then scales by 151 / 101.
    const double pixelWidth = std::floor(size.width() * scale);
    const double pixelHeight = std::floor(size.height() * scale);
    // Written as negated comparisons so that NaN is refused as well.
    if (!(pixelWidth >= 1) || !(pixelHeight >= 1)) return std::nullopt;
    // ARGB32 saves as an RGBA PNG; RGB32 would save without alpha.
    QImage image(static_cast<int>(pixelWidth), static_cast<int>(pixelHeight), QImage::Format_ARGB32);
    if (image.isNull()) return std::nullopt;
    image.fill(Qt::white);
    {
        // The inner block ends the painter before the image is saved.
        QPainter painter(&image);
        if (!painter.isActive()) return std::nullopt;
        // One point of the drawing covers the pixels of the whole size over
        // the point size, as a bitmap whose logical size is the pad's.
        painter.scale(pixelWidth / size.width(), pixelHeight / size.height());
        draw(painter, size, strokes, current);
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG")) return std::nullopt;
    return bytes.toBase64().toStdString();
}

}  // namespace SignatureDrawing
