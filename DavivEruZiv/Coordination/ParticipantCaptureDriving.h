#pragma once
// The one door through which the program reaches the capture engine: the task
// coordinator and the standalone recorder record through it, and the preview
// mode puts a fake camera behind it. Main thread only; every callback comes on
// the main thread.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "DivorCaptureEngine/CaptureContracts.h"

class CameraSession;

// What a prepared capture shows the participant before recording.
struct CapturePreview {
    bool cameraIsBuiltIn = false;
    // The running session that feeds the recorder and the preview.
    std::shared_ptr<CameraSession> session;
};

class ParticipantCaptureDriving {
public:
    // Asked with the start time when the participant starts the recording;
    // the result becomes the recorder's extra configuration, and throwing
    // refuses the start.
    using WillStartCallback =
        std::function<std::optional<CaptureExtraConfiguration>(std::chrono::system_clock::time_point startTime)>;
    using Callback = std::function<void()>;
    using FinishedCallback = std::function<void(const SessionOutcome& outcome)>;

    virtual ~ParticipantCaptureDriving() = default;

    const WillStartCallback& onWillStart() const { return onWillStart_; }
    void setOnWillStart(WillStartCallback callback) { onWillStart_ = std::move(callback); }
    // The recorder has begun to finish.
    const Callback& onFinishing() const { return onFinishing_; }
    void setOnFinishing(Callback callback) { onFinishing_ = std::move(callback); }
    // The recorder has finished and judged the session.
    const FinishedCallback& onFinished() const { return onFinished_; }
    void setOnFinished(FinishedCallback callback) { onFinished_ = std::move(callback); }
    // The participant asked to close the target window (Q or Esc in the
    // preflight, or a close key on the result screen).
    const Callback& onPreflightCancelled() const { return onPreflightCancelled_; }
    void setOnPreflightCancelled(Callback callback) { onPreflightCancelled_ = std::move(callback); }

    virtual const std::optional<CaptureExtraConfiguration>& extraConfig() const = 0;
    virtual void setExtraConfig(std::optional<CaptureExtraConfiguration> extra) = 0;

    // Builds everything and runs the preflight; `reusing` (the overview's
    // preview session) may be taken over. Throws what the device selection or
    // the camera preparation threw.
    virtual CapturePreview prepare(std::shared_ptr<CameraSession> reusing) = 0;
    // Brings the target window to the front for the participant.
    virtual void showStimulus() = 0;
    // Ends a running recording early, as Q or Esc does: the session is kept
    // as aborted and the finish callbacks follow. Nothing when none runs.
    virtual void stopRecording() = 0;
    // Tears everything down; safe to call more than once.
    virtual void close() = 0;

protected:
    WillStartCallback onWillStart_;
    Callback onFinishing_;
    FinishedCallback onFinished_;
    Callback onPreflightCancelled_;
};
