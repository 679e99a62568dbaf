#pragma once
// The eleven colours of every participant window, and the light look that
// stands in for a forced light appearance: the Fusion style with a fixed
// palette and the kit's font, whatever the desktop's theme. Main thread only.
#include <QColor>
#include <QPalette>

class QApplication;

namespace Palette {

QColor blue();           // primary fill, focus border, brand mark, progress
QColor ink();            // main text
QColor sub();            // secondary text
QColor line();           // rest border, separators, progress track
QColor card();           // card backgrounds: plain white
QColor surface();        // the window canvas behind the pages
QColor ok();
QColor okWash();
QColor danger();         // error border and text
QColor dangerWash();
QColor secondaryFill();  // secondary button fill

// `color` with its alpha replaced (not scaled) by `alpha`, 0 to 1.
QColor withAlpha(QColor color, double alpha);

// Fusion's own light palette in the kit's colours.
QPalette light();

// Fusion, the light palette and the kit's default font for the whole
// application, so that platform widgets (alerts, menus) match the pages.
void installLightAppearance(QApplication& application);

}  // namespace Palette
