#pragma once
// The real capture driver: for one recording it selects the display and the
// camera, builds the full-screen target window, creates the VideoRecorder,
// runs its preflight with the camera preview, and turns the recorder's and the
// view's events into pages and callbacks. One driver serves one preparation
// and recording; close it and make a new one for the next. Main thread only.
//
// Every closure it hands out holds the driver, the view and the recorder
// weakly, so a closed or released driver never keeps the camera or the window
// alive.
#include <QObject>
#include <QPointer>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "DavivEruZiv/Coordination/ParticipantCaptureDriving.h"
#include "DavivEruZiv/Diagnostics/DiagnosticStage.h"
#include "DivorCaptureEngine/CameraInfo.h"
#include "DivorCaptureEngine/TargetWindowView.h"
#include "DivorCaptureEngine/VideoRecorder.h"
#include "DivorMacCore/Protocol/CollectionConfig.h"
#include "DivorMacCore/Protocol/CollectionPlan.h"

class TargetWindow;

class ParticipantCaptureDriver final : public QObject, public ParticipantCaptureDriving {
public:
    using Heading = std::function<std::string()>;
    using DiagnosticReporter = std::function<void(const std::exception& error, DiagnosticStage stage)>;
    using StageMarker = std::function<void(DiagnosticStage stage)>;
    using CameraChoice = std::function<CameraInfo(std::optional<int> explicitIndex)>;
    using PlanChoice = std::function<CollectionPlan(const CameraInfo& camera)>;

    // `collectionID` names the session folder; without one (the standalone
    // recorder) the recorder names it by date and time. `heading` gives the
    // first preflight line, shown even when empty; without a heading function
    // there is no such line. The recorder reads the time and the display's
    // ticks from `clocks`.
    ParticipantCaptureDriver(CollectionConfig config, CollectionPlan plan, std::optional<std::string> collectionID,
                             Heading heading, DiagnosticReporter reportDiagnostic, StageMarker markDiagnosticStage,
                             RecorderClocks clocks = {});
    // Releasing the driver closes it.
    ~ParticipantCaptureDriver() override;
    ParticipantCaptureDriver(const ParticipantCaptureDriver&) = delete;
    ParticipantCaptureDriver& operator=(const ParticipantCaptureDriver&) = delete;

    const CollectionConfig& config() const { return config_; }
    // The plan given, or once prepared the one chosen for its camera.
    const CollectionPlan& plan() const { return plan_; }
    const std::optional<std::string>& collectionID() const { return collectionID_; }
    // None until prepared and again after close.
    const std::shared_ptr<VideoRecorder>& recorder() const { return recorder_; }
    TargetWindow* window() const { return window_; }
    TargetWindowView* view() const { return view_; }

    // How prepare picks the camera of the configured index: among the
    // system's cameras unless replaced before prepare, for a camera the
    // system cannot list (a benchmark's emulated webcam).
    void setCameraChoice(CameraChoice choose) { chooseCamera_ = std::move(choose); }

    // What prepare records with the camera it chose: the plan given unless
    // a choice is set before prepare (the standalone recorder's, whose
    // synthetic camera films a plan of its own).
    void setPlanChoice(PlanChoice choose) { choosePlan_ = std::move(choose); }

    const std::optional<CaptureExtraConfiguration>& extraConfig() const override { return extraConfig_; }
    // Also the recorder's, when one exists.
    void setExtraConfig(std::optional<CaptureExtraConfiguration> extra) override;

    // Throws a DeviceSelectionError (nothing built) or the recorder's
    // CaptureEngineError (reported under "camera_preparation", `reusing`
    // stopped, the driver closed). A driver prepares once; a second call
    // throws std::logic_error.
    CapturePreview prepare(std::shared_ptr<CameraSession> reusing) override;
    void showStimulus() override;
    void stopRecording() override;
    void close() override;

private:
    void connectEvents();
    void start();

    const CollectionConfig config_;
    CollectionPlan plan_;
    const std::optional<std::string> collectionID_;
    const Heading heading_;
    const DiagnosticReporter reportDiagnostic_;
    const StageMarker markDiagnosticStage_;
    const RecorderClocks clocks_;
    CameraChoice chooseCamera_;
    PlanChoice choosePlan_;
    std::optional<CaptureExtraConfiguration> extraConfig_;
    std::shared_ptr<VideoRecorder> recorder_;
    // Owned; deleted later, never inside one of its own key events.
    TargetWindow* window_ = nullptr;
    QPointer<TargetWindowView> view_;
    bool prepared_ = false;
    bool preflightReadyLogged_ = false;
    // Whether the preflight has judged the camera once: a whole second of
    // its frames measured, or the disk found short.
    bool preflightJudged_ = false;
};
