#pragma once
// Plain values describing cameras; any thread may make, copy and read them.
#include <string>

#include "DivorCaptureEngine/CaptureContracts.h"

// Where a camera's frames come from.
enum class CameraBackend {
    v4l2,
    synthetic,
};

// One camera as discovery found it, before it is numbered.
struct CameraDevice {
    std::string uniqueID;
    std::string localizedName;
    std::string path;  // the V4L2 device node; empty for the synthetic camera
    CameraBackend backend = CameraBackend::v4l2;
    // A capture device that is not on a removable bus: a fixed USB port or a
    // platform camera.
    bool isBuiltInType = false;
    // Phone and desk-view cameras have no counterpart on this platform; the
    // flags stay so that numbering and selection keep one rule everywhere.
    bool isContinuityCamera = false;
    bool isDeskViewType = false;
    bool operator==(const CameraDevice&) const = default;
};

// One camera with the index people pass as --camera.
struct CameraInfo {
    int index = 0;
    CameraDevice device;

    bool isBuiltIn() const { return device.isBuiltInType && !device.isContinuityCamera; }
    bool isContinuity() const { return device.isContinuityCamera; }
    bool isDeskView() const { return device.isDeskViewType; }
    CameraKind kind() const;
    bool operator==(const CameraInfo&) const = default;
};
