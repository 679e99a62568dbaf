/*
 * Holds the kit's fixed colours as plain functions and applies them to the whole application.
 * light() takes the Fusion style's standard palette and replaces the roles the kit cares about;
 * installLightAppearance() then sets the style, that palette and the default font on the
 * application. Roles not set here keep the values of the base palette.
 */
#include "DavivEruZiv/DesignKit/Palette.h"

#include <memory>

#include <QApplication>
#include <QStyle>
#include <QStyleFactory>

#include "DavivEruZiv/DesignKit/KitFont.h"

namespace Palette {

QColor blue() { return {45, 91, 255}; }
QColor ink() { return {28, 36, 48}; }
QColor sub() { return {107, 118, 134}; }
QColor line() { return {231, 234, 240}; }
QColor card() { return Qt::white; }
QColor surface() { return {246, 247, 250}; }
QColor ok() { return {31, 161, 92}; }
QColor okWash() { return {231, 246, 238}; }
QColor danger() { return {212, 87, 78}; }
QColor dangerWash() { return {253, 240, 239}; }
QColor secondaryFill() { return {238, 241, 246}; }

QPalette light() {
    // Only the palette is needed, so this style is deleted on return. If Fusion cannot be created,
    // a palette derived from white takes its place.
    const std::unique_ptr<QStyle> fusion(QStyleFactory::create("Fusion"));
    QPalette palette = fusion ? fusion->standardPalette() : QPalette(Qt::white);
    // Active and inactive windows get the same colours, so nothing shifts when a window loses
    // activation.
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        palette.setColor(group, QPalette::Window, surface());
        palette.setColor(group, QPalette::WindowText, ink());
        palette.setColor(group, QPalette::Base, card());
        palette.setColor(group, QPalette::AlternateBase, surface());
        palette.setColor(group, QPalette::Text, ink());
        palette.setColor(group, QPalette::ButtonText, ink());
        palette.setColor(group, QPalette::ToolTipBase, card());
        palette.setColor(group, QPalette::ToolTipText, ink());
        palette.setColor(group, QPalette::PlaceholderText, sub());
        palette.setColor(group, QPalette::Highlight, blue());
        palette.setColor(group, QPalette::HighlightedText, Qt::white);
        palette.setColor(group, QPalette::Link, blue());
    }
    // Disabled text roles are left to the base palette; only backgrounds and highlight are set.
    palette.setColor(QPalette::Disabled, QPalette::Window, surface());
    palette.setColor(QPalette::Disabled, QPalette::Base, card());
    palette.setColor(QPalette::Disabled, QPalette::Highlight, blue());
    return palette;
}

void installLightAppearance(QApplication& application) {
    // The application takes ownership of the style. The palette follows it, so the kit's colours
    // are the ones in force.
    if (QStyle* fusion = QStyleFactory::create("Fusion")) application.setStyle(fusion);
    application.setPalette(light());
    application.setFont(KitFont::system(13));
}

QColor withAlpha(QColor color, double alpha) {
    color.setAlphaF(static_cast<float>(alpha));
    return color;
}

}  // namespace Palette
