#pragma once
// Whether the windows of this process can be shown at all. Qt aborts the
// process when it cannot reach its window system; asking first lets the
// program say so and end like any other failure.
#include <map>
#include <string>

namespace WindowSystem {

inline const std::string unreachableMessage = "cannot connect to the X display";

// True when QT_QPA_PLATFORM names a platform other than xcb (Qt then finds
// its own way), or when the X server of DISPLAY accepts a connection.
bool reachable(const std::map<std::string, std::string>& environment);

}  // namespace WindowSystem
