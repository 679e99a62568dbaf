#pragma once
// Finds and numbers the cameras. Queries the system anew on every call, from
// any thread; nothing is cached.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DivorCaptureEngine/CameraInfo.h"
#include "DivorCaptureEngine/V4L2Device.h"

// What opening a video node and asking for its capabilities answered.
struct VideoNodeAnswer {
    enum class Outcome {
        answered,   // opened; capability holds the answer
        denied,     // EACCES or EPERM: a camera we may not use yet
        busy,       // EBUSY: a camera another program holds, whose driver opens it to one program at a time
        unusable,   // gone, or not a V4L2 node
    };
    Outcome outcome = Outcome::unusable;
    V4L2Capability capability;
};

// Where discovery looks; tests point it at a fake sysfs tree and fake nodes.
struct CameraScanSources {
    std::filesystem::path videoClass = "/sys/class/video4linux";
    std::filesystem::path deviceFolder = "/dev";
    std::function<VideoNodeAnswer(const std::filesystem::path& node)> probe;
    // Adds the synthetic camera, which counts as a built-in camera.
    bool syntheticCameraEnabled = false;
};

namespace CameraDiscovery {

inline constexpr const char* syntheticCameraVariable = "ZORUZO_DIVOR_SYNTHETIC_CAMERA";
inline constexpr const char* syntheticCameraName = "DavivEruZiv Synthetic Camera";
inline constexpr const char* syntheticCameraID = "synthetic-camera";

// Built-in cameras first, then the others, then Continuity cameras; each group
// by name, then by unique identifier, both compared by code point after NFC.
// Ties keep the given order.
std::vector<CameraInfo> ordered(std::vector<CameraDevice> devices);

// A camera is built in when the USB device it hangs off sits on a port sysfs
// marks "fixed", or when it is not on USB at all but on a real bus (a platform
// or PCI camera). Virtual devices such as loopback nodes are not.
bool isBuiltIn(const std::filesystem::path& sysfsDeviceLink);

// "1", "true", "yes" or "on", in any letter case.
bool isSyntheticCameraSwitchOn(const char* value);

std::vector<CameraInfo> scan(const CameraScanSources& sources);

// The real system: /sys, /dev, the process environment.
CameraScanSources systemSources();

// Opens the node and asks for its capabilities.
VideoNodeAnswer probeVideoNode(const std::filesystem::path& node);
VideoNodeAnswer probeVideoNode(const std::filesystem::path& node, const std::shared_ptr<V4L2Kernel>& kernel);

}  // namespace CameraDiscovery
