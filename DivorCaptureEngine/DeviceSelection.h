#pragma once
// Discovery, selection and listing of displays and cameras. Display functions
// run on the GUI thread and need the QGuiApplication; camera functions run on
// any thread. The system is asked anew on every call.
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "DivorCaptureEngine/CameraInfo.h"
#include "DivorCaptureEngine/MonitorInfo.h"
#include "DivorMacCore/Protocol/SelectionPolicy.h"

namespace DeviceSelection {

// In the order of the system's screen list; a screen without a display
// number is left out and the others keep their positions.
std::vector<MonitorInfo> availableMonitors();
// Throws DeviceSelectionError.
MonitorInfo selectedMonitor(std::optional<int> explicitIndex);

std::vector<CameraInfo> availableCameras();
// Throws DeviceSelectionError.
CameraInfo selectedCamera(std::optional<int> explicitIndex);

// The selection rules over already discovered devices; throw DeviceSelectionError.
int monitorIndex(const std::vector<DisplayCandidate>& displays, std::optional<int> explicitIndex);
CameraInfo chooseCamera(const std::vector<CameraInfo>& cameras, std::optional<int> explicitIndex);

// The listings' lines, each without its line break. A camera's name and id
// come from the device and are escaped as log lines escape outside text.
std::vector<std::string> monitorListing(const std::vector<MonitorDescription>& monitors);
std::vector<std::string> cameraListing(const std::vector<CameraInfo>& cameras);

// Print the listings, one line break after each line.
void listMonitors(std::ostream& out);
void listCameras(std::ostream& out);

}  // namespace DeviceSelection
