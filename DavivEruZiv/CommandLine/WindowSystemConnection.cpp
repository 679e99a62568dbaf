/*
 * Settles in the constructor whether windows can be shown, and holds any connection it opened
 * until destruction.
 */
#include "DavivEruZiv/CommandLine/WindowSystemConnection.h"

#include <xcb/xcb.h>

WindowSystemConnection::WindowSystemConnection(const std::map<std::string, std::string>& environment) {
    const auto platform = environment.find("QT_QPA_PLATFORM");
    // Matches by prefix: "xcb" and "xcb:" with options go on to the display check, while "wayland"
    // returns here with no connection held.
    if (platform != environment.end() && !platform->second.empty() && platform->second.rfind("xcb", 0) != 0) {
        reachable_ = true;
        return;
    }
    const auto display = environment.find("DISPLAY");
    if (display == environment.end() || display->second.empty()) return;
    connection = xcb_connect(display->second.c_str(), nullptr);
    reachable_ = xcb_connection_has_error(connection) == 0;
}

WindowSystemConnection::~WindowSystemConnection() {
    // A failed connection is an object too, and is released the same way.
    if (connection != nullptr) xcb_disconnect(connection);
}
