/*
 * Answers whether the selected camera may be used by probing its video node. Both operations
 * capture the camera index and run the same probe afresh on each call, so nothing is remembered
 * between them.
 */
#include "DavivEruZiv/Workspace/WorkspaceCameraAccess.h"

#include <exception>
#include <utility>

#include <QCoreApplication>
#include <QMetaObject>

#include "DivorCaptureEngine/CameraDiscovery.h"
#include "DivorCaptureEngine/DeviceSelection.h"

namespace {

CameraAuthorizationStatus probe(std::optional<int> cameraIndex) {
    CameraInfo camera;
    try {
        camera = DeviceSelection::selectedCamera(cameraIndex);
    } catch (const std::exception&) {
        // A failed selection is not a refusal of permission, so it must not be reported as one.
        return CameraAuthorizationStatus::authorized;
    }
    // The probe needs a V4L2 device path; a camera of another backend counts as authorized.
    if (camera.device.backend != CameraBackend::v4l2) return CameraAuthorizationStatus::authorized;
    const VideoNodeAnswer answer = CameraDiscovery::probeVideoNode(camera.device.path);
    return answer.outcome == VideoNodeAnswer::Outcome::denied ? CameraAuthorizationStatus::denied
                                                              : CameraAuthorizationStatus::authorized;
}

}  // namespace

WorkspaceCameraAccess WorkspaceCameraAccess::live(std::optional<int> cameraIndex) {
    WorkspaceCameraAccess access;
    access.status = [cameraIndex] { return probe(cameraIndex); };
    access.request = [cameraIndex](std::function<void(bool granted)> completion) {
        // The probe runs during the call and its answer is captured, so a permission changed
        // before the queued turn is not seen.
        const bool granted = probe(cameraIndex) == CameraAuthorizationStatus::authorized;
        // Nobody is asked here; the answer still comes on a later turn of the
        // main thread, as callers of a permission prompt expect.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [granted, completion = std::move(completion)] {
                if (completion) completion(granted);
            },
            Qt::QueuedConnection);
    };
    return access;
}
