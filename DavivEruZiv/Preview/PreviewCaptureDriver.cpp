/*
 * Holds a shared camera session from preparation until close, and answers the request for a
 * stimulus with a cancellation.
 */
#include "DavivEruZiv/Preview/PreviewCaptureDriver.h"

#include <utility>

#include "DivorCaptureEngine/CameraSession.h"

CapturePreview PreviewCaptureDriver::prepare(std::shared_ptr<CameraSession> reusing) {
    session_ = std::move(reusing);
    return CapturePreview{true, session_};
}

void PreviewCaptureDriver::showStimulus() {
    // A copy: the callback may close or drop this driver.
    if (const Callback cancelled = onPreflightCancelled()) cancelled();
}

void PreviewCaptureDriver::close() {
    if (!session_) return;
    // The field is emptied before stop() runs, so a close() made from inside it returns at once.
    const std::shared_ptr<CameraSession> session = std::move(session_);
    session_.reset();
    session->stop();
}
