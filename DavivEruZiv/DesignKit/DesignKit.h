#pragma once
// What every hand-laid page is built from: the kit's text labels, the
// measurement of wrapped text, vertical pinning, the pill, the brand mark,
// the fraction track and the checkbox. Sizes are logical pixels; pages add
// their own gaps to the heights measured here. Every text is plain text.
// Main thread only: measuring reuses one document.
#include <QColor>
#include <QFont>
#include <QRectF>
#include <QString>

#include "DavivEruZiv/DesignKit/WrappingLabel.h"

class QLabel;
class QWidget;
class FlippedView;
class SingleLineLabel;
class WrappingCheckbox;

namespace DesignKit {

// A one-line label drawn from its top edge and clipped, never elided.
QLabel* label(const QString& text, const QFont& font, const QColor& color, Qt::Alignment alignment,
              QWidget* parent = nullptr);
WrappingLabel* wrappingLabel(const QString& text, const QFont& font, const QColor& color, double lineHeightMultiple,
                             Qt::Alignment alignment, QWidget* parent = nullptr);
StyledText styledText(const QString& text, const QFont& font, const QColor& color, double lineHeightMultiple,
                      Qt::Alignment alignment);
SingleLineLabel* singleLineLabel(const QString& text, const QFont& font, const QColor& color, Qt::Alignment alignment,
                                 QWidget* parent = nullptr);

// The height a wrapping label of that text, font and multiple needs at that
// width: 0 for an empty text or a width that is not above 0.
double height(const QString& text, const QFont& font, double width, double lineHeightMultiple);

// The widest piece of the text that a line may not be broken inside: a
// word, or in Chinese a character with the punctuation that clings to it.
double widestUnbreakable(const QString& text, const QFont& font);

// Centres one line of the widget's font vertically in the rectangle; a
// rectangle lower than the line gives its own height.
void pin(QWidget* field, const QRectF& rectangle);

// Each returned at the origin; the caller places it.
FlippedView* pill(const QString& text, const QFont& font, const QColor& color, const QColor& fill, double height,
                  QWidget* parent = nullptr);
FlippedView* brandMark(double size, QWidget* parent = nullptr);
// Any positive fraction shows at least a dot as wide as the track is high.
FlippedView* fractionTrack(double width, double height, double fraction, QWidget* parent = nullptr);
WrappingCheckbox* checkbox(const QString& title, QWidget* parent = nullptr);

// Widget geometry is whole pixels: each edge value is rounded.
void setFrame(QWidget* view, const QRectF& frame);

// Tool tips are rich text to Qt; this one shows the text as written.
void setPlainToolTip(QWidget* widget, const QString& text);

// A title for a platform button or action in which "&" stays "&" instead of
// marking a keyboard shortcut.
QString escapedMnemonic(const QString& title);

}  // namespace DesignKit
