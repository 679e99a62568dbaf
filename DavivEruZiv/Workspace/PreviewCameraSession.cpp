/*
 * Passes start, stop and the running question on to a shared camera session; with none, it never
 * runs and both calls do nothing.
 */
#include "DavivEruZiv/Workspace/PreviewCameraSession.h"

#include "DivorCaptureEngine/CameraSession.h"

PreviewCameraSession::PreviewCameraSession(std::shared_ptr<CameraSession> camera) : camera_(std::move(camera)) {}

bool PreviewCameraSession::isRunning() const { return camera_ && camera_->isStreaming(); }

void PreviewCameraSession::startRunning() {
    if (camera_) camera_->start();
}

void PreviewCameraSession::stopRunning() {
    if (camera_) camera_->stop();
}
