#pragma once
// One display as discovery found it. Values are read from the screen on each
// call, on the GUI thread only.
#include <QPointer>
#include <QRect>
#include <QScreen>

#include <cstdint>
#include <string>

// The facts of one display that the listing and the preflight report print.
struct MonitorDescription {
    int index = 0;
    std::string name;
    int widthPoints = 0;
    int heightPoints = 0;
    int widthPixels = 0;
    int heightPixels = 0;
    double scale = 1;
    std::uint32_t displayID = 0;
    bool isBuiltIn = false;
    bool isPrimary = false;
    bool operator==(const MonitorDescription&) const = default;
};

struct MonitorInfo {
    int index = 0;               // position in the system's screen list
    QPointer<QScreen> screen;    // null once the screen is gone
    std::uint32_t displayID = 0; // the RandR output of the screen

    QRect framePoints() const;
    double scale() const;
    int widthPoints() const;
    int heightPoints() const;
    int widthPixels() const;
    int heightPixels() const;
    bool isBuiltIn() const;
    bool isPrimary() const;
    std::string name() const;
    MonitorDescription description() const;

    // A laptop's own panel is wired to an eDP, LVDS or DSI connector.
    static bool isBuiltInConnector(const std::string& connectorName);
};
