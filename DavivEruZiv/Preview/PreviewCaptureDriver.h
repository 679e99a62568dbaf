#pragma once
// The capture driver of the workspace preview: it never records. A
// preparation keeps the overview's camera session it is given and reports a
// built-in camera; showing the stimulus ends the preparation at once as a
// preflight the participant cancelled, before any target window, recorder or
// file exists. The start, finishing and finished callbacks are therefore
// never called. Main thread only.
#include <memory>
#include <optional>

#include "DavivEruZiv/Coordination/ParticipantCaptureDriving.h"

class PreviewCaptureDriver final : public ParticipantCaptureDriving {
public:
    PreviewCaptureDriver() = default;

    const std::optional<CaptureExtraConfiguration>& extraConfig() const override { return extraConfig_; }
    void setExtraConfig(std::optional<CaptureExtraConfiguration> extra) override { extraConfig_ = std::move(extra); }

    // Keeps `reusing` (or nothing) in place of any earlier session; opens no
    // camera, window or recorder and never throws.
    CapturePreview prepare(std::shared_ptr<CameraSession> reusing) override;
    // Calls the preflight-cancelled callback when one is set.
    void showStimulus() override;
    // The preview never records.
    void stopRecording() override {}
    // Stops the kept session, if any, and forgets it.
    void close() override;

private:
    std::optional<CaptureExtraConfiguration> extraConfig_;
    std::shared_ptr<CameraSession> session_;
};
