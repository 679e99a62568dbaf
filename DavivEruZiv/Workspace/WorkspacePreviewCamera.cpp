#include "DavivEruZiv/Workspace/WorkspacePreviewCamera.h"

#include <stdexcept>

#include "DivorMacCore/Foundation/Log.h"

namespace {

bool showsLiveCamera(const WorkspaceMode& mode, bool isUploadOnly) {
    const SessionCardState* state = mode.overviewState();
    return !isUploadOnly && state && state->isAvailable();
}

}  // namespace

WorkspacePreviewCamera::WorkspacePreviewCamera(Opener open, Finder find)
    : open_(std::move(open)), find_(std::move(find)) {}

std::shared_ptr<PreviewCameraSession> WorkspacePreviewCamera::preview(const WorkspaceMode& mode, bool isUploadOnly) {
    if (showsLiveCamera(mode, isUploadOnly)) return start();
    stop();
    return nullptr;
}

std::shared_ptr<PreviewCameraSession> WorkspacePreviewCamera::start() {
    if (session_) {
        if (!session_->isRunning()) {
            // A camera the system stopped gets one more start; if it will not
            // stream the picture stays black, which says as much.
            try {
                session_->startRunning();
            } catch (const std::exception&) {
            }
        }
        return session_;
    }
    if (failure_) return nullptr;
    std::shared_ptr<PreviewCameraSession> opened;
    try {
        if (!open_) throw std::runtime_error("no preview camera opener");
        opened = open_();
        if (!opened) throw std::runtime_error("the preview camera opener gave no session");
        // Here a device may still refuse to stream; that is the open failing.
        opened->startRunning();
    } catch (const std::exception& error) {
        if (opened) opened->stopRunning();
        fail(error);
        return nullptr;
    }
    session_ = std::move(opened);
    return session_;
}

void WorkspacePreviewCamera::fail(const std::exception& error) {
    if (onDiagnostic) onDiagnostic(error, DiagnosticStage::cameraPreview);
    // The error's text may name devices or paths: it goes to diagnostics only.
    Log::app("workspace preview camera unavailable");
    Failure failure;
    if (const auto* engine = dynamic_cast<const CaptureEngineError*>(&error)) {
        failure.reason = engine->reason;
        failure.diagnostics = engine->diagnostics;
    }
    // Asked only now, to name the camera on the page: a camera that is
    // not found names none.
    if (find_) {
        try {
            failure.camera = find_();
        } catch (const std::exception&) {
        }
    }
    failure_ = std::move(failure);
}

void WorkspacePreviewCamera::stop() {
    failure_.reset();
    if (!session_) return;
    const std::shared_ptr<PreviewCameraSession> stopping = std::move(session_);
    session_.reset();
    stopping->stopRunning();
}

std::shared_ptr<PreviewCameraSession> WorkspacePreviewCamera::takeSession() {
    failure_.reset();
    std::shared_ptr<PreviewCameraSession> taken = std::move(session_);
    session_.reset();
    return taken;
}
