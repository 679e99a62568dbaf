#pragma once
// The standalone recorder: one recording configured on the command line and
// written to the local data directory, without control plane, identity,
// consent or upload. Records through the capture driver (target window,
// recorder, preflight, finishing and result screens) and quits the application
// when the participant closes the result. The synthetic camera films a
// short plan of its own instead of the one given (SyntheticCameraPlan).
// Main thread only.
#include <QCoreApplication>
#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "DavivEruZiv/Copy/RecorderCopy.h"
#include "DivorCaptureEngine/CameraInfo.h"
#include "DivorCaptureEngine/VideoRecorder.h"
#include "DivorMacCore/Protocol/CollectionConfig.h"
#include "DivorMacCore/Protocol/CollectionPlan.h"

class CameraSession;
class ParticipantCaptureDriver;
class QMenuBar;
class TargetWindow;

class StandaloneCollectionDelegate final : public QObject {
public:
    // What the process gives the recorder; tests give their own.
    struct Platform {
        // A session of the chosen camera that is already open, for the
        // recorder to adopt; none: the recorder opens the camera itself.
        std::shared_ptr<CameraSession> camera;
        // Picks the camera of the configured index; none: among the
        // system's cameras. Tests stand a scripted webcam in for a real one.
        std::function<CameraInfo(std::optional<int> index)> chooseCamera;
        // Ends the event loop with the run's exit code.
        std::function<void(int exitCode)> exitEventLoop = &QCoreApplication::exit;
        // Where the recording reads the time and the display's ticks.
        RecorderClocks clocks;
    };

    StandaloneCollectionDelegate(CollectionConfig config, CollectionPlan plan, Platform platform);
    // With this process's platform.
    StandaloneCollectionDelegate(CollectionConfig config, CollectionPlan plan);
    // Closes the driver first: a recording that is still running is finished,
    // so its folder is never left half-written.
    ~StandaloneCollectionDelegate() override;
    StandaloneCollectionDelegate(const StandaloneCollectionDelegate&) = delete;
    StandaloneCollectionDelegate& operator=(const StandaloneCollectionDelegate&) = delete;

    const CollectionConfig& config() const { return config_; }
    // The plan given; the driver's is the one its camera films.
    const CollectionPlan& plan() const { return plan_; }
    // The one door to the recorder; none until launched.
    ParticipantCaptureDriver* driver() const { return driver_.get(); }
    // None before the driver has prepared and after it has closed.
    TargetWindow* window() const;

    // The whole run; call it once the application's event loop runs.
    void applicationDidFinishLaunching();

    // Quitting in any way: the driver closes, and a running recording is
    // finished as aborted. Always answers that the application may terminate now.
    bool applicationShouldTerminate();

    // Makes the delegate's launch and termination follow the running
    // application; the application's exit code is 1 when nothing could be
    // recorded: the camera or the display could not be had (also when it went
    // away during the preflight) or the recording could not start.
    // SIGINT and SIGTERM quit the application like any other quit, so that a
    // recording stopped from the terminal or by the session manager is
    // finished as aborted; they must already be intercepted
    // (TerminationSignals::intercept).
    void install();


private:
    // Why the recording could not start, and the folder the cause concerns.
    struct StartFailure {
        RecorderCopy::StartFailure cause;
        std::string folder;
    };
    StartFailure recordingFailure(const std::exception& error) const;
    void failToStart(const std::string& description, RecorderCopy::StartFailure cause);
    void terminate(int exitCode);

    const CollectionConfig config_;
    const CollectionPlan plan_;
    Platform platform_;
    std::unique_ptr<ParticipantCaptureDriver> driver_;

    std::unique_ptr<QMenuBar> mainMenu_;
    bool nothingRecorded_ = false;
    // Why the recording could not start; none while it has not failed to.
    std::optional<StartFailure> startFailure_;
};
