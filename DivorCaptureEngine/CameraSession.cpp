/*
 * Picks the session type by the camera's backend: a synthetic camera gets just size and frame
 * rate, anything else goes to V4L2 with the whole configuration. The caller owns the result.
 */
#include "DivorCaptureEngine/CameraSession.h"

#include "DivorCaptureEngine/SyntheticCameraSession.h"
#include "DivorCaptureEngine/V4L2CameraSession.h"

std::unique_ptr<CameraSession> CameraSession::open(const CameraInfo& camera, const CollectionConfig& config) {
    if (camera.device.backend == CameraBackend::synthetic) {
        return std::make_unique<SyntheticCameraSession>(camera, config.cameraWidth, config.cameraHeight,
                                                        config.cameraFPS);
    }
    return std::make_unique<V4L2CameraSession>(camera, config);
}
