#include "DavivEruZiv/CommandLine/DeviceListing.h"

#include <QGuiApplication>

#include <memory>
#include <sstream>

#include "DavivEruZiv/CommandLine/WindowSystemConnection.h"
#include "DavivEruZiv/Services/ProcessEnvironment.h"
#include "DivorCaptureEngine/DeviceSelection.h"
#include "DivorMacCore/Foundation/Log.h"

namespace {

// The list is the command's result: after the log's lines, whole; a list
// that could not be written fails the command.
int printMonitors() {
    std::ostringstream list;
    DeviceSelection::listMonitors(list);
    return Log::result(list.str()) ? 0 : 1;
}

}  // namespace

namespace DeviceListing {

int listMonitors() {
    // Without a window system to connect to, Qt would abort; there is simply
    // no display to list then.
    const WindowSystemConnection windowSystem(ProcessEnvironment::current());
    if (qGuiApp == nullptr && !windowSystem.reachable()) {
        return printMonitors();
    }
    int argc = 1;
    char name[] = "DavivEruZiv";
    char* argv[] = {name, nullptr};
    std::unique_ptr<QGuiApplication> application;
    if (qGuiApp == nullptr) application = std::make_unique<QGuiApplication>(argc, argv);
    return printMonitors();
}

int listCameras() {
    std::ostringstream list;
    DeviceSelection::listCameras(list);
    return Log::result(list.str()) ? 0 : 1;
}

}  // namespace DeviceListing
