#pragma once
// The capture session behind the overview's live picture: a camera session
// seen as something that runs or not. The task coordinator's opener makes
// one, the preview camera starts and stops it, and the capture driver may
// take its camera session over for the recording. Main thread only.
#include <memory>

class CameraSession;

class PreviewCameraSession final {
public:
    explicit PreviewCameraSession(std::shared_ptr<CameraSession> camera);

    bool isRunning() const;
    // Returns once the camera streams; throws CaptureEngineError when the
    // device refuses to stream.
    void startRunning();
    void stopRunning();

    const std::shared_ptr<CameraSession>& camera() const { return camera_; }

private:
    std::shared_ptr<CameraSession> camera_;
};
