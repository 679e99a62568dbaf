/*
 * Answers questions about one display by asking its QScreen afresh, so a changed resolution or
 * scale shows at the next call. Once the screen is gone, the getters that read it directly fall
 * back to an empty rectangle, scale 1, false or an empty name.
 */
#include "DivorCaptureEngine/MonitorInfo.h"

#include <QGuiApplication>

#include "DivorMacCore/Protocol/SelectionPolicy.h"

QRect MonitorInfo::framePoints() const { return screen ? screen->geometry() : QRect(); }

double MonitorInfo::scale() const { return screen ? screen->devicePixelRatio() : 1.0; }

int MonitorInfo::widthPoints() const { return framePoints().width(); }

int MonitorInfo::heightPoints() const { return framePoints().height(); }

int MonitorInfo::widthPixels() const { return DisplayGeometry::backingPixels(widthPoints(), scale()); }

int MonitorInfo::heightPixels() const { return DisplayGeometry::backingPixels(heightPoints(), scale()); }

bool MonitorInfo::isBuiltIn() const { return screen && isBuiltInConnector(screen->name().toStdString()); }

bool MonitorInfo::isPrimary() const { return screen && screen == QGuiApplication::primaryScreen(); }

std::string MonitorInfo::name() const {
    if (!screen) return {};
    // The monitor's own name from its EDID reads best; a bare connector name
    // is all there is for panels and virtual screens that report none.
    const QString model = screen->model().trimmed();
    if (model.isEmpty()) return screen->name().toStdString();
    const QString maker = screen->manufacturer().trimmed();
    // The maker is put in front only when the model does not already begin with it: "Acme" and
    // "X27" give "Acme X27", while "Acme X27" stays as it is.
    return (maker.isEmpty() || model.startsWith(maker) ? model : maker + " " + model).toStdString();
}

MonitorDescription MonitorInfo::description() const {
    // Filled by position, so the order must match MonitorDescription's fields.
    return {index,        name(),     widthPoints(), heightPoints(), widthPixels(),
            heightPixels(), scale(), displayID,     isBuiltIn(),    isPrimary()};
}

bool MonitorInfo::isBuiltInConnector(const std::string& connectorName) {
    const QString connector = QString::fromStdString(connectorName);
    for (const char* prefix : {"eDP", "LVDS", "DSI"}) {
        // Only the start is compared: "eDP-1" and "edp-1" match, "DP-1" does not.
        if (connector.startsWith(QLatin1String(prefix), Qt::CaseInsensitive)) return true;
    }
    return false;
}
