#pragma once
// The camera permission, read and asked for through two replaceable
// operations. Here the permission is whether the camera's device node
// opens: EACCES or EPERM deny it, anything else allows it, and there is no
// prompt, so the status is never "not determined" on this system. The
// preview mode builds its own from two closures. Main thread only; `request`
// answers on the main thread, always after it has returned.
#include <functional>
#include <optional>

enum class CameraAuthorizationStatus { notDetermined, restricted, denied, authorized };

struct WorkspaceCameraAccess {
    std::function<CameraAuthorizationStatus()> status;
    // The completion gets whether access is granted.
    std::function<void(std::function<void(bool granted)> completion)> request;

    // Probes the camera that `cameraIndex` selects (the preferred one
    // without it); a camera that cannot be found denies nothing, its open
    // reports the absence.
    static WorkspaceCameraAccess live(std::optional<int> cameraIndex = std::nullopt);
};
