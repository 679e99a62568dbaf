#pragma once
// Owns the overview's camera session: opens it once per visit of the
// overview of an available card, keeps it running while that overview
// shows, stops it everywhere else, and hands it over to the capture when a
// card is prepared. A failed open is reported once and not tried again
// until the participant leaves that overview. Main thread only: the opener,
// start and stop run on the calling thread.
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "DavivEruZiv/Diagnostics/DiagnosticStage.h"
#include "DavivEruZiv/Workspace/PreviewCameraSession.h"
#include "DavivEruZiv/Workspace/WorkspaceMode.h"
#include "DivorCaptureEngine/CameraInfo.h"
#include "DivorCaptureEngine/CaptureContracts.h"

class WorkspacePreviewCamera final {
public:
    // Builds a session that is not running yet; throws when the camera
    // cannot be had (no access, no camera, a device that will not open).
    using Opener = std::function<std::shared_ptr<PreviewCameraSession>()>;
    // Finds the camera the opener opens, as discovery lists it (a camera
    // the participant may not open is listed too); throws when none is.
    using Finder = std::function<CameraInfo()>;
    using DiagnosticHook = std::function<void(const std::exception& error, DiagnosticStage stage)>;

    // Why the overview has no picture: the reason the open gave (a capture
    // engine error's own, else unspecified) and the camera that would not
    // open, none when none was found or there is no finder.
    struct Failure {
        CaptureErrorReason reason = CaptureErrorReason::unspecified;
        std::optional<CameraInfo> camera;
        // The engine error's own (its system code among them): a camera
        // another program holds is said to be in use.
        std::map<std::string, std::string> diagnostics;
        bool operator==(const Failure&) const = default;
    };

    explicit WorkspacePreviewCamera(Opener open, Finder find = nullptr);

    // The running session for the overview of an available card while not
    // quitting after the upload; everywhere else the camera is stopped and
    // nothing is returned.
    std::shared_ptr<PreviewCameraSession> preview(const WorkspaceMode& mode, bool isUploadOnly);
    // The running session, or none when the camera cannot be opened.
    std::shared_ptr<PreviewCameraSession> start();
    // Stops and forgets the session; the next start may open again.
    void stop();
    // The session, running or not, for someone else to continue with; the
    // next start may open again.
    std::shared_ptr<PreviewCameraSession> takeSession();

    const std::shared_ptr<PreviewCameraSession>& session() const { return session_; }
    bool openFailed() const { return failure_.has_value(); }
    // The last open's failure while it counts (until the overview is left).
    const std::optional<Failure>& failure() const { return failure_; }

    // Told about a failed open, under the "camera_preview" stage.
    DiagnosticHook onDiagnostic;

private:
    void fail(const std::exception& error);

    Opener open_;
    Finder find_;
    std::shared_ptr<PreviewCameraSession> session_;
    std::optional<Failure> failure_;
};
