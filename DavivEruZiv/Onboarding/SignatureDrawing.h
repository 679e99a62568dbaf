#pragma once
// What a drawn signature is made of and how it looks: strokes of points in
// the pad's coordinates (y runs down), the rule that decides whether they
// count as a signature ("ink"), the drawing of the pad's face, and its PNG
// export. Pure; any thread for the rules, the drawing where QPainter may run.
#include <optional>
#include <string>
#include <vector>

#include <QLineF>
#include <QPointF>
#include <QSizeF>

class QPainter;

namespace SignatureDrawing {

using Stroke = std::vector<QPointF>;

// A stroke is ink once its polyline is this long; lengths never add up
// across strokes, so many short marks are no signature.
inline constexpr double inkLength = 12;

// The sum of the straight steps, stopping once it reaches inkLength.
double length(const Stroke& stroke);
bool isInk(const Stroke& stroke);
bool hasInk(const std::vector<Stroke>& strokes, const Stroke& current);

// Where to sign: 16 px in from both sides, 0.68 × height from the top.
QLineF signingLine(const QSizeF& size);

// White, then the signing line while there is no ink, then every stroke of
// two points or more (kept strokes first) 2 px wide with round caps and
// joins in the ink colour.
void draw(QPainter& painter, const QSizeF& size, const std::vector<Stroke>& strokes, const Stroke& current);

// The drawing at floor(width × scale) by floor(height × scale) pixels, as
// standard base64 of an 8-bit RGBA PNG without line breaks. Nothing without
// ink, below one pixel either way, or when encoding fails.
std::optional<std::string> pngBase64(const QSizeF& size, double scale, const std::vector<Stroke>& strokes,
                                     const Stroke& current);

}  // namespace SignatureDrawing
