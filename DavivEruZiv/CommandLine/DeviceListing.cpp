#include "DavivEruZiv/CommandLine/DeviceListing.h"

#include <QGuiApplication>

#include <cstdlib>
#include <iostream>
#include <memory>

#include "DivorCaptureEngine/DeviceSelection.h"

namespace {

// Without any window system to connect to, Qt would abort; there is simply no
// display to list then.
bool windowSystemReachable() {
    for (const char* variable : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && *value != '\0') return true;
    }
    return false;
}

}  // namespace

namespace DeviceListing {

int listMonitors() {
    if (qGuiApp == nullptr && !windowSystemReachable()) {
        DeviceSelection::listMonitors(std::cout);
        return 0;
    }
    int argc = 1;
    char name[] = "DavivEruZiv";
    char* argv[] = {name, nullptr};
    std::unique_ptr<QGuiApplication> application;
    if (qGuiApp == nullptr) application = std::make_unique<QGuiApplication>(argc, argv);
    DeviceSelection::listMonitors(std::cout);
    return 0;
}

int listCameras() {
    DeviceSelection::listCameras(std::cout);
    return 0;
}

}  // namespace DeviceListing
