/*
 * Answers once whether windows can be shown, closing its trial connection to the X server before
 * it returns.
 */
#include "DavivEruZiv/CommandLine/WindowSystem.h"

#include <xcb/xcb.h>

namespace WindowSystem {

bool reachable(const std::map<std::string, std::string>& environment) {
    const auto platform = environment.find("QT_QPA_PLATFORM");
    if (platform != environment.end() && !platform->second.empty() && platform->second.rfind("xcb", 0) != 0) {
        return true;
    }
    const auto display = environment.find("DISPLAY");
    if (display == environment.end() || display->second.empty()) return false;
    xcb_connection_t* connection = xcb_connect(display->second.c_str(), nullptr);
    // xcb_connect returns an object even on failure, so the error must be read before the
    // disconnect frees it.
    const bool connected = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return connected;
}

}  // namespace WindowSystem
