#include "DavivEruZiv/CommandLine/DeviceListing.h"

#include <QGuiApplication>

#include <memory>
#include <sstream>

#include "DavivEruZiv/CommandLine/WindowSystemConnection.h"
#include "DavivEruZiv/Services/ProcessEnvironment.h"
#include "DivorCaptureEngine/DeviceSelection.h"
#include "DivorMacCore/Foundation/Log.h"

namespace {

// The list is the command's result: after the log's lines, whole.
void printMonitors() {
    std::ostringstream list;
    DeviceSelection::listMonitors(list);
    Log::result(list.str());
}

}  // namespace

namespace DeviceListing {

int listMonitors() {
    // Without a window system to connect to, Qt would abort; there is simply
    // no display to list then.
    const WindowSystemConnection windowSystem(ProcessEnvironment::current());
    if (qGuiApp == nullptr && !windowSystem.reachable()) {
        printMonitors();
        return 0;
    }
    int argc = 1;
    char name[] = "DavivEruZiv";
    char* argv[] = {name, nullptr};
    std::unique_ptr<QGuiApplication> application;
    if (qGuiApp == nullptr) application = std::make_unique<QGuiApplication>(argc, argv);
    printMonitors();
    return 0;
}

int listCameras() {
    std::ostringstream list;
    DeviceSelection::listCameras(list);
    Log::result(list.str());
    return 0;
}

}  // namespace DeviceListing
