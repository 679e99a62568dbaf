#include "DavivEruZiv/CommandLine/DeviceListing.h"

#include <QGuiApplication>

#include <iostream>
#include <memory>

#include "DavivEruZiv/CommandLine/WindowSystemConnection.h"
#include "DavivEruZiv/Services/ProcessEnvironment.h"
#include "DivorCaptureEngine/DeviceSelection.h"

namespace DeviceListing {

int listMonitors() {
    // Without a window system to connect to, Qt would abort; there is simply
    // no display to list then.
    const WindowSystemConnection windowSystem(ProcessEnvironment::current());
    if (qGuiApp == nullptr && !windowSystem.reachable()) {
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
