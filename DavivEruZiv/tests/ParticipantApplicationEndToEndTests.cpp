// The participant application from start to end, against the loopback test
// control plane, on a private Xvfb with the synthetic camera: started as the
// program starts it, driven by the object names of its pages through e-mail,
// profile, consent, card S1, its form, Start and Space. Each run is a child
// process of the test (its own QApplication, blocked signals and exit).
// Real-time recordings: these run alone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QCursor>
#include <QMainWindow>
#include <QMenuBar>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QProgressBar>
#include <QScreen>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DavivEruZiv/CommandLine/Arguments.h"
#include "DavivEruZiv/Coordination/AppDelegate.h"
#include "DavivEruZiv/Coordination/ParticipantWorkflow.h"
#include "DavivEruZiv/Coordination/QuitPolicyCoordinator.h"
#include "DavivEruZiv/Coordination/ApplicationTermination.h"
#include "DavivEruZiv/Coordination/TerminationSignals.h"
#include "DavivEruZiv/Coordination/UploadCoordinator.h"
#include "DavivEruZiv/Copy/CopyCompletion.h"
#include "DavivEruZiv/Copy/CopyLaunch.h"
#include "DavivEruZiv/Windows/ApplicationFeedback.h"
#include "DavivEruZiv/DesignKit/Palette.h"
#include "DavivEruZiv/DesignKit/WrappingLabel.h"
#include "DavivEruZiv/Windows/ParticipantWindowHost.h"
#include "DavivEruZiv/Services/RunningCopyChannel.h"
#include "DavivEruZiv/Services/UserInstanceLock.h"
#include "DivorMacCore/tests/CapturedStandardOutput.h"
#include "DivorMacCore/tests/ChildTestRun.h"
#include "DivorMacCore/tests/RefusingFileSystem.h"
#include "DivorCaptureEngine/tests/BusyMachineEvidence.h"
#include "DivorCaptureEngine/tests/EmulatedUVCCamera.h"
#include "DavivEruZiv/tests/GuiTestApplication.h"
#include "DavivEruZiv/tests/LanguageScope.h"
#include "DavivEruZiv/tests/LoopbackControlPlaneProcess.h"
#include "DavivEruZiv/tests/LoopbackServerProgram.h"
#include "DavivEruZiv/tests/ManualScheduler.h"
#include "DavivEruZiv/tests/ParticipantWindowDriver.h"
#include "DavivEruZiv/tests/ScreenshotSupport.h"
#include "DavivEruZiv/tests/XServerScreen.h"
#include "DavivEruZiv/Windows/MessageBox.h"
#include "DivorCaptureEngine/TargetWindow.h"
#include "DivorCaptureEngine/TargetWindowView.h"
#include "DivorCaptureEngine/tests/XvfbServer.h"
#include "DivorMacCore/ControlPlane/CollectionTokenStore.h"
#include "DivorMacCore/Foundation/FileDescriptor.h"
#include "DivorMacCore/Protocol/TargetGenerator.h"
#include "DivorMacCore/Upload/CollectionClientEventStore.h"
#include "DivorMacCore/Upload/PendingUploadMarker.h"
#include "DivorMacCore/Upload/PersistedUploadState.h"
#include "DivorMacCore/Upload/UploadRunner.h"
#include "DivorCaptureEngine/FixtureSession.h"
#include "DavivEruZiv/Copy/CopyWorkspace.h"
#include "DivorMacCore/tests/TestFolder.h"
#include "DivorTestSupport/StrictControlPlane.h"
#include "ProgramProgress.h"

namespace {

namespace fs = std::filesystem;

const std::string participantEmail = "fixed@strict.invalid";
const std::string participantName = "测试 参与者";

std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

fs::path walkRoot() { return fs::path(variable("DIVOR_E2E_ROOT")); }

fs::path dataRoot() { return walkRoot() / "data"; }

TargetWindowView* targetView() {
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (auto* target = dynamic_cast<TargetWindow*>(window); target && target->isVisible()) return target->view();
    }
    return nullptr;
}

std::vector<fs::path> folders(const fs::path& parent) {
    std::vector<fs::path> found;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(parent, ignored)) {
        if (entry.is_directory()) found.push_back(entry.path());
    }
    return found;
}

// A card of four points in one round records for about five seconds and
// uploads in a few more: the walks record a card for what follows it, not
// for the recording itself, whose verdict has tests of its own. A loaded
// machine takes a few times as long; the bound stands for "never".
constexpr int recordingBoundMilliseconds = 500000;

// A request of the server's test controls answers at once, unless the server
// has stopped: the same bound as a request of the program.
constexpr double testControlTimeoutSeconds = URLSessionTransport::perRequestTimeout;

// A grid of four points in one round; no walk needs more.
Arguments walkArguments() {
    Arguments arguments = Arguments::parse({"--control-plane", variable("DIVOR_E2E_SERVER"), "--mode", "grid",
                                            "--fps", "30", "--seed", "3", "--data-dir", dataRoot().string()});
    arguments.config.gridRows = 2;
    arguments.config.gridCols = 2;
    arguments.config.gridRounds = 1;
    // A second a point and a second of countdown: the walks need a recording
    // that starts, runs and ends, not the time a participant needs to settle
    // the gaze, and each second saved is saved in every walk.
    arguments.config.countdownSeconds = 1.0;
    arguments.config.fixationDuration = 1.0;
    // The walks follow the participant through the program; how late a busy
    // machine draws, and how fast it encodes, is the benchmark's to judge,
    // and the verdict of a recording on time is proven on exact times. So
    // frames are small enough to encode beside any load, and labels may be
    // as old, and frames as far apart, as a second before the gate objects:
    // a walk's recording is refused only for a fault.
    arguments.config.cameraWidth = 640;
    arguments.config.cameraHeight = 480;
    arguments.config.maxLabelAgeMultiplier = 30;
    arguments.config.maxFrameIntervalMultiplier = 30;
    arguments.config.fpsToleranceFraction = 0.5;
    return arguments;
}

// A recording set aside as failed ends the walk: nothing after it can
// happen. The child says so for the parent, which alone knows the load the
// machine was under, to name in the failure.
const char* const refusedMarker = "recording-set-aside-as-failed";

std::vector<fs::path> failedRecordings(const fs::path& data) {
    std::vector<fs::path> failed;
    for (const fs::path& folder : folders(data / "discarded_sessions")) {
        if (folder.filename().string().find("-failed-") != std::string::npos) failed.push_back(folder);
    }
    return failed;
}

bool recordingRefused() { return !failedRecordings(dataRoot()).empty(); }

// The walk's token file: the signed-in identity's, with each collection's
// own beside it.
const char* const tokenFileName = "token.json";

CollectionTokenStore::Environment tokenEnvironment(const fs::path& root) {
    return {{CollectionTokenStore::fileOverrideEnvironmentKey, (root / tokenFileName).string()}};
}

// The files in the walk's folder whose names begin with `start`, sorted by name.
std::vector<std::string> filesBeginning(const std::string& start) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(walkRoot())) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(start)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The token files in the walk's folder, sorted by name.
std::vector<std::string> tokenFiles() { return filesBeginning(tokenFileName); }

// The file a collection's own token goes in: the token file's name, a dot
// and the id's bytes in lowercase hexadecimal.
std::string collectionTokenFile(const std::string& collectionID) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string name = std::string(tokenFileName) + ".";
    for (const char c : collectionID) {
        const auto byte = static_cast<unsigned char>(c);
        name += digits[byte >> 4];
        name += digits[byte & 0x0F];
    }
    return name;
}

// The sidebar's upload card as the participant reads it.
struct UploadCardReading {
    std::string title;
    std::string detail;
    int bar = 0;
    int barMaximum = 0;

    bool operator==(const UploadCardReading&) const = default;
};

void PrintTo(const UploadCardReading& card, std::ostream* out) {
    *out << "\"" << card.title << "\" / \"" << card.detail << "\" / bar " << card.bar << " of " << card.barMaximum;
}

std::optional<UploadCardReading> readUploadCard() {
    const auto* title = ParticipantWindowDriver::find<WrappingLabel>("workspace-upload-status");
    const auto* detail = ParticipantWindowDriver::find<WrappingLabel>("workspace-upload-detail");
    const auto* bar = ParticipantWindowDriver::find<QProgressBar>("workspace-upload-progress");
    if (title == nullptr || detail == nullptr || bar == nullptr) return std::nullopt;
    return UploadCardReading{title->text().toStdString(), detail->text().toStdString(), bar->value(),
                             bar->maximum()};
}

// Whether the upload card is there and `holds` of what it reads.
std::function<bool()> cardShows(std::function<bool(const UploadCardReading&)> holds) {
    return [holds = std::move(holds)] {
        const std::optional<UploadCardReading> reading = readUploadCard();
        return reading && holds(*reading);
    };
}

// What the workspace offers and what the campaign holds once a recording
// made before a sign-out has gone up after the next sign-in.
struct SignInAgainResult {
    std::string progress;
    bool nextCardOffered = false;
    std::vector<std::string> uploaded;
};

// What the last walk of this child printed, for its checks.
std::string walkOutput;

// One walk through the running application, a step after another on the
// main thread; each step's answer is false once it or an earlier one failed,
// with `failure` saying why. A blocking page, once the walk asks for it to be
// answered, is noted in `pages` and answered with Quit, so that a run that
// fails closed ends instead of waiting for a person.
class Walk final {
public:
    explicit Walk(AppDelegate& application) : delegate(application) {}

    bool step(bool done) {
        if (!done && failure.empty()) failure = driver.failure.empty() ? "a step failed" : driver.failure;
        return done && failure.empty();
    }

    // Ends as soon as a failure is noted meanwhile (an alert the walk did not
    // expect, say), not at the bound.
    bool waitUntil(const std::function<bool()>& done, const std::string& what,
                   int milliseconds = ParticipantWindowDriver::boundMilliseconds) {
        return step(driver.waitUntil([&] { return !failure.empty() || done(); }, what, milliseconds));
    }

    // Queues `answer` for the next alert, which must be the one named
    // `expected`. Any other is noted as the walk's failure, naming it and
    // what it said, and closed on the next turn, so that nothing waits on an
    // alert nobody answers.
    void answerOnly(const std::string& expected, std::function<QAbstractButton*(QMessageBox&)> answer) {
        MessageBox::setNextAnswer([this, expected, answer = std::move(answer)](QMessageBox& box) -> QAbstractButton* {
            if (box.objectName().toStdString() == expected) return answer(box);
            if (failure.empty()) {
                failure = "the alert \"" + box.objectName().toStdString() + "\" came instead of \"" + expected +
                          "\": " + box.text().toStdString() + " | " + box.informativeText().toStdString();
            }
            QMetaObject::invokeMethod(&box, [&box] { box.reject(); }, Qt::QueuedConnection);
            return nullptr;
        });
    }

    bool click(const QString& name) { return step(driver.click(name)); }

    // The address, the masked profile and the consent.
    bool signIn() {
        return step(driver.submitEmail(participantEmail)) && step(driver.confirmProfile()) &&
               step(driver.acceptConsent(participantName));
    }

    // Signed in, S1 prepared and its preflight ready on the target window.
    bool awaitFirstCardPreflight() {
        return signIn() && step(driver.prepareCard("S1")) && step(driver.completeFormAndStart()) &&
               waitUntil(
                   [] {
                       const TargetWindowView* view = targetView();
                       return view != nullptr && view->state().screenPhase == CollectorScreenPhase::preflight &&
                              view->state().resultSucceeded;
                   },
                   "the preflight to be ready");
    }

    // Signed in, S1 prepared and its recording started once the preflight
    // is ready.
    bool startFirstCardRecording() {
        const bool ready = awaitFirstCardPreflight();
        if (ready) ParticipantWindowDriver::pressKey(Qt::Key_Space, Qt::NoModifier, targetView());
        return ready;
    }

    bool awaitCapturing() {
        return waitUntil([this] { return delegate.lifecycle().state().phase() == SessionLifecycle::Phase::capturing; },
                         "the recording");
    }

    // After the recording: until `done` holds, or until the quality gate
    // has refused the recording, which ends the walk as `refused`.
    bool awaitRecorded(const std::function<bool()>& done, const std::string& what) {
        if (!waitUntil([&] { return recordingRefused() || done(); }, what, recordingBoundMilliseconds)) return false;
        refused = recordingRefused();
        return !refused;
    }

    // After the recording: until the campaign holds its upload as
    // training_ready.
    bool awaitTrainingReady() {
        return awaitRecorded(
            [this] {
                const auto& campaign = delegate.repository().value();
                return campaign && !campaign->completedCollectionIDs.empty();
            },
            "the upload to be training_ready");
    }

    bool uploadedAndIdle() const {
        const auto& campaign = delegate.repository().value();
        return campaign && !campaign->completedCollectionIDs.empty() &&
               delegate.lifecycle().state() == SessionLifecycle::workspaceIdle();
    }

    // The workspace overview, or a blocking page noted and answered.
    bool awaitOverview(const std::string& what) {
        MessageBox::setNextAnswer([this](QMessageBox& box) -> QAbstractButton* {
            pages.push_back(box.text().toStdString() + " | " + box.informativeText().toStdString());
            return box.findChild<QAbstractButton*>("blocking-failure-quit");
        });
        const bool shown = waitUntil(
            [this] {
                return !pages.empty() || (delegate.lifecycle().state() == SessionLifecycle::workspaceIdle() &&
                                          ParticipantWindowDriver::find("formal-task-sidebar") != nullptr);
            },
            what);
        if (!shown || !pages.empty()) return false;
        MessageBox::clearAnswers();
        return true;
    }

    // The task the saved campaign holds and the cards it has recorded, or
    // why there is none yet.
    std::string savedProgress() const {
        const auto& campaign = delegate.repository().value();
        if (!campaign || !campaign->task) return "no campaign task";
        std::string progress = "task " + campaign->task->sessionCode + ", recorded";
        for (const auto& completion : campaign->cardCompletions) progress += " " + completion.sessionCode;
        return progress;
    }

    // A test control posted to the server, which must take it.
    bool post(const std::string& path, const nlohmann::json& body, const std::string& whenRefused) {
        URLSessionTransport transport(testControlTimeoutSeconds, nullptr);
        const int status = transport
                               .send(HTTPRequest("POST", variable("DIVOR_E2E_SERVER") + path,
                                                 {{"Content-Type", "application/json"}}, body.dump()))
                               .statusCode;
        if (status != 200 && failure.empty()) failure = whenRefused;
        return status == 200 && failure.empty();
    }

    // Asks the server at every turn of the event loop, which a timer keeps
    // turning, until its answer to GET `path` holds `done`.
    bool waitForServer(const std::string& path, const std::function<bool(const nlohmann::json&)>& done,
                       const std::string& what) {
        QTimer turns;
        turns.start(20);
        nlohmann::json last;
        const bool answered = waitUntil(
            [&] {
                URLSessionTransport transport(testControlTimeoutSeconds, nullptr);
                try {
                    const HTTPResponse response =
                        transport.send(HTTPRequest("GET", variable("DIVOR_E2E_SERVER") + path, {}));
                    last = nlohmann::json::parse(response.body, nullptr, false);
                    return response.statusCode == 200 && done(last);
                } catch (const std::exception& error) {
                    last = error.what();
                    return false;
                }
            },
            what);
        if (!answered) failure += "; the server's last answer to " + path + ": " + last.dump();
        return answered;
    }

    // The same address signed in again: the earlier recording goes up and
    // the overview offers the card after it.
    bool signInAgainUntilUploaded(SignInAgainResult& result) {
        if (!signIn() || !awaitOverview("the workspace after signing in again")) return false;
        if (!waitUntil([this] { return uploadedAndIdle(); }, "the earlier recording to be training_ready",
                       recordingBoundMilliseconds)) {
            return false;
        }
        result.progress = savedProgress();
        result.uploaded = delegate.repository().value()->completedCollectionIDs;
        result.nextCardOffered = ParticipantWindowDriver::find("setup-task-S3-current") != nullptr;
        return true;
    }

    AppDelegate& delegate;
    ParticipantWindowDriver driver;
    std::string failure;
    std::vector<std::string> pages;
    bool refused = false;
};

// The child: the application as the program starts it, on the walk's card,
// driven by `steps` from its first turn of the event loop. The steps answer
// true once they have set the run's end going themselves; false ends it at
// once, unless a blocking page's Quit is already ending it. A run whose
// recording the quality gate refused leaves the parent a note and checks
// nothing more; every other run ends with zero, with no failed step, no
// blocking page, no secret in its output, and passes `checks`. `adjust`
// changes the walk's command line first. A walk to a blocking page it
// answers itself expects the run to end with that page's status. With
// `scheduler`, the coordinators' delayed work (upload retries among it) runs
// when the steps move its clock on, never by itself.
void runWalk(const std::function<bool(Walk&)>& steps, const std::function<void()>& checks = [] {},
             const std::function<void(Arguments&)>& adjust = [](Arguments&) {}, int expectedStatus = 0,
             const std::shared_ptr<ManualScheduler>& scheduler = nullptr) {
    TerminationSignals::intercept();
    QApplication& application = guiTestApplication();
    Palette::installLightAppearance(application);
    Arguments arguments = walkArguments();
    adjust(arguments);
    const CollectionPlan plan = TargetGenerator(arguments.config).buildPlan();

    captureStandardOutput();
    int status = -1;
    std::string failure;
    std::vector<std::string> pages;
    bool refused = false;
    {
        AppDelegate::Platform platform;
        if (scheduler) platform.scheduler = scheduler;
        AppDelegate delegate(arguments.config, plan, arguments.onboarding, false, platform);
        delegate.install();
        Walk walk(delegate);
        QTimer::singleShot(0, &delegate, [&] {
            if (!steps(walk)) {
                if (walk.pages.empty()) delegate.termination().force();
                return;
            }
            // An alert beyond the answers the steps queued is one nobody
            // answers: the walk names it and the application quits without
            // asking, instead of waiting for the test's time limit.
            MessageBox::setNextAnswer([&walk, &delegate](QMessageBox& box) -> QAbstractButton* {
                if (walk.failure.empty()) {
                    walk.failure = "the alert \"" + box.objectName().toStdString() +
                                   "\" came after the walk's last step and nobody answers it: " +
                                   box.text().toStdString() + " | " + box.informativeText().toStdString();
                }
                QMetaObject::invokeMethod(&box, [&box] { box.reject(); }, Qt::QueuedConnection);
                QMetaObject::invokeMethod(&delegate, [&delegate] { delegate.termination().force(); },
                                          Qt::QueuedConnection);
                return nullptr;
            });
        });
        status = QApplication::exec();
        failure = walk.failure;
        pages = walk.pages;
        refused = walk.refused;
    }
    const std::string output = capturedStandardOutput();
    std::cout << output;
    walkOutput = output;
    if (refused) {
        std::ofstream(walkRoot() / refusedMarker) << "refused\n";
        return childRan();
    }
    EXPECT_EQ(failure, "");
    EXPECT_EQ(pages, std::vector<std::string>{});
    EXPECT_EQ(status, expectedStatus);
    EXPECT_EQ(output.find(StrictControlPlane::tokenPrefix), std::string::npos) << "no line holds the token";
    EXPECT_EQ(output.find("/_store/"), std::string::npos) << "no line holds a signed part address";
    checks();
    childRan();
}

// An alert answered from the queue was never drawn: shown and pictured as
// the X server draws it, under `name` among the screenshots.
void pictureAlert(QMessageBox& box, const std::string& name) {
    box.show();
    // An alert drawn already has had its exposure, and none comes again.
    if (!box.windowHandle()->isExposed()) {
        EXPECT_TRUE(ScreenshotSupport::waitForEvent(box.windowHandle(), QEvent::Expose)) << name << " was never drawn";
    }
    const fs::path shots = ScreenshotSupport::folder();
    std::error_code ignored;
    fs::create_directories(shots, ignored);
    box.grab().save(QString::fromStdString((shots / name).string()));
}

enum class Ending { ctrlQ, sigterm, sigtermWithStuckOutput };

// Standard output made a pipe that is full and that nobody reads until the
// application's event loop has ended: every line of the quit meets a reader
// that stopped. Then a reader takes whatever comes, so that the walk's own
// end finds the log's lines gone.
void makeStandardOutputStuckUntilTheQuitEnds() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    const FileDescriptor filler(
        ::open(("/proc/self/fd/" + std::to_string(ends[1])).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    const std::string page(4096, 'x');
    while (filler && ::write(filler.get(), page.data(), page.size()) > 0) {
    }
    while (filler && ::write(filler.get(), "x", 1) == 1) {
    }
    ::dup2(ends[1], STDOUT_FILENO);
    ::close(ends[1]);
    const int readEnd = ends[0];
    auto ended = std::make_shared<std::promise<void>>();
    // Only turns a quit that never ends into a failure that says so: at
    // once when a thread other than the log's writer is held by the stuck
    // output, naming it, and otherwise at the bound.
    std::thread([quit = ended->get_future()] {
        ProgramProgress::Watch progress(::getpid());
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        std::string said = "the quit was still held 120 s after SIGTERM with standard output stuck\n";
        while (quit.wait_for(ProgramProgress::Watch::checkEvery) != std::future_status::ready) {
            if (const auto held = progress.stalled()) {
                said = "the quit is held with standard output stuck: " + *held + "\n";
                break;
            }
            if (std::chrono::steady_clock::now() >= limit) break;
        }
        if (quit.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return;
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, said.data(), said.size());
        ::_exit(3);
    }).detach();
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, [readEnd, ended, told = std::make_shared<bool>(false)] {
        if (std::exchange(*told, true)) return;
        ended->set_value();
        std::thread([readEnd] {
            char buffer[4096];
            while (::read(readEnd, buffer, sizeof buffer) > 0) {
            }
        }).detach();
    });
}

// Card S1 recorded; then either SIGTERM while it records (with standard
// output stuck from just before), or its upload until the server says
// training_ready and the campaign records it, and Ctrl+Q.
void runApplication(Ending ending) {
    runWalk([ending](Walk& walk) {
        if (!walk.startFirstCardRecording()) return false;
        if (ending != Ending::ctrlQ) {
            if (!walk.awaitCapturing()) return false;
            if (ending == Ending::sigtermWithStuckOutput) makeStandardOutputStuckUntilTheQuitEnds();
            ::kill(::getpid(), SIGTERM);
            return true;
        }
        if (!walk.awaitTrainingReady()) return false;
        QMainWindow* window = walk.delegate.windowHost()->window();
        window->activateWindow();
        if (!walk.waitUntil([window] { return window->isActiveWindow(); }, "the window to be active")) return false;
        ParticipantWindowDriver::pressKey(Qt::Key_Q, Qt::ControlModifier, window);
        return true;
    });
}

// The child of a quit asked for during a recording: Ctrl+Q on the target
// window while the target moves, in the language the phase names ("en" or
// "zh"). What the participant sees, as the X server draws it, goes into
// `seen` line by line: the pointer before, during and after the recording,
// what covers the target window once the request has been answered, when
// the quit is asked for again and what the question says, and what it says
// while the server holds the recording's upload at its completion. The
// question is left unanswered: once the upload is through, nothing waits,
// and the question goes and the application quits by itself. Every other
// alert is noted there too, and answered, so that none waits for a person.
// Screenshots of the screen during the recording, of the question after it
// and of the question while the upload is held.
//
// Each wait ends as soon as what it waits for can no longer come, saying
// what it saw: an alert while the target moves, a recording over with no
// quit owed, asked or on its way, a question left on screen with nothing
// waiting, or one gone with no quit.
void runQuitRefusedWhileRecording() {
    std::vector<std::string> seen;
    const bool chinese = variable("DIVOR_E2E_PHASE") == "zh";
    const std::string language = chinese ? "zh" : "en";
    runWalk(
        [&seen, chinese, language](Walk& walk) {
            const fs::path shots = ScreenshotSupport::folder();
            std::error_code ignored;
            fs::create_directories(shots, ignored);
            // Kept until the recording has ended: writing a PNG holds the main
            // thread long enough to age the target's labels.
            std::vector<std::pair<std::string, QImage>> screens;
            const auto shoot = [&screens](const std::string& name) {
                // A grab reads the X server's pixels, which a change not yet
                // painted has not reached: the program's windows are painted
                // first (the target window paints every frame of its own).
                for (QWidget* window : QApplication::topLevelWidgets()) {
                    if (window->isVisible() && dynamic_cast<TargetWindow*>(window) == nullptr) window->repaint();
                }
                screens.emplace_back(name, QGuiApplication::primaryScreen()->grabWindow(0).toImage());
            };
            // While the target moves, the main thread neither paints the
            // windows it covers nor reads the screen: both held it for up to
            // a second together on a busy machine, long enough to age the
            // target's labels past the gate. What covers the target is
            // asked of the X server apart; the picture only shows it.
            const auto shootWhileRecording = [&walk, &screens](const std::string& name) {
                std::future<QImage> grab = std::async(std::launch::async, [] { return XServerScreen::screenPixelsApart(); });
                if (!walk.waitUntil([&grab] { return grab.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                                    "the screen to be read for " + name)) {
                    return false;
                }
                screens.emplace_back(name, grab.get());
                return true;
            };
            const auto save = [&walk, &screens, shots] {
                for (const auto& [name, screen] : screens) {
                    if (!screen.save(QString::fromStdString((shots / name).string())) && walk.failure.empty()) {
                        walk.failure = "cannot save " + name;
                    }
                }
                screens.clear();
                return walk.failure.empty();
            };
            const auto pointer = [&walk](bool drawn, const std::string& what) {
                return walk.waitUntil([drawn] { return XServerScreen::pointerDrawn() == drawn; }, what);
            };
            const auto phase = [&walk] { return std::string(name(walk.delegate.lifecycle().state().phase())); };
            const auto said = [](const QMessageBox& box) {
                std::string buttons;
                for (const QAbstractButton* button : box.buttons()) buttons += " [" + button->text().toStdString() + "]";
                return box.objectName().toStdString() + ": " + box.text().toStdString() + " | " +
                       box.informativeText().toStdString() + " |" + buttons;
            };
            const auto question = [] { return ParticipantWindowDriver::find<QMessageBox>("quit-pending-alert"); };
            // Ends a wait, saying what was seen, once it cannot end well.
            const auto ruledOut = [&walk](const std::string& why) {
                if (walk.failure.empty()) walk.failure = why;
                return true;
            };
            // The answers below hold this walk's locals: none may outlive it.
            struct ForgetAnswers {
                ~ForgetAnswers() { MessageBox::clearAnswers(); }
            } forgetAnswers;

            // The recording's upload stays unfinished until the question
            // has been read while it waits.
            if (!walk.post("/_test/hold", {{"route", "complete"}, {"count", 1}}, "the upload's end was not held")) {
                return false;
            }
            // The hand rests on the mouse: the target window comes up under a
            // pointer that never moves over it.
            XServerScreen::movePointer(QGuiApplication::primaryScreen()->geometry().center());
            if (!walk.click(chinese ? "language-chinese" : "language-english") || !walk.awaitFirstCardPreflight()) {
                return false;
            }
            const QPointer<TargetWindow> target = dynamic_cast<TargetWindow*>(targetView()->window());
            if (!walk.step(target != nullptr && target->geometry().contains(QCursor::pos()))) return false;
            if (!pointer(true, "the pointer over the preflight")) return false;
            seen.emplace_back("preflight: pointer drawn");

            bool asked = false;
            const std::string afterShot = "quit-refused-after-recording-" + language + ".png";
            MessageBox::setNextAnswer([&, target, afterShot](QMessageBox& box) -> QAbstractButton* {
                if (!box.isVisible()) box.show();
                // Shown by the time it is answered, it is often drawn already:
                // its exposure has come and goes by, and waiting for another
                // would only wait out the bound.
                if (!box.windowHandle()->isExposed() &&
                    !ScreenshotSupport::waitForEvent(box.windowHandle(), QEvent::Expose)) {
                    ruledOut("the question was never drawn: " + said(box));
                    return box.findChild<QAbstractButton*>("quit-cancel");
                }
                if (walk.delegate.lifecycle().state().recording()) {
                    // Over the moving target: the recording goes on, the walk
                    // has failed.
                    ruledOut("an alert came in " + phase() + ", while the target moves: " + said(box));
                    auto* cancel = box.findChild<QAbstractButton*>("quit-cancel");
                    return cancel != nullptr ? cancel : box.buttons().value(0);
                }
                std::string where = "target window gone";
                if (target && target->isVisible()) {
                    const auto over = XServerScreen::windowsOver(*target);
                    where = "target window shown, " + std::to_string(over ? over->size() : 0) + " window(s) over it";
                }
                seen.push_back("after the recording in " + phase() + ", " + where + ": " + said(box));
                shoot(afterShot);
                asked = true;
                // Left on screen for what follows.
                return nullptr;
            });
            MessageBox::setNextAnswer([&seen, said](QMessageBox& box) -> QAbstractButton* {
                seen.push_back("another alert: " + said(box));
                return box.buttons().isEmpty() ? nullptr : box.buttons().front();
            });

            ParticipantWindowDriver::pressKey(Qt::Key_Space, Qt::NoModifier, targetView());
            const bool targetShown =
                walk.awaitCapturing() && walk.waitUntil(
                                             [] {
                                                 const TargetWindowView* view = targetView();
                                                 return view != nullptr &&
                                                        view->state().screenPhase == CollectorScreenPhase::recording &&
                                                        !view->state().countdownValue;
                                             },
                                             "the target");
            if (!targetShown || !pointer(false, "the pointer to be hidden over the target")) return false;
            seen.emplace_back("recording: pointer hidden");
            if (!shootWhileRecording("quit-refused-recording.png")) return false;

            ParticipantWindowDriver::pressKey(Qt::Key_Q, Qt::ControlModifier, targetView());
            if (!walk.waitUntil([&walk] { return !walk.delegate.termination().requestQueued(); },
                                "the quit request to be answered")) {
                return false;
            }
            QuitPolicyCoordinator& quit = walk.delegate.workflow()->quit();
            const auto over = target ? XServerScreen::windowsOver(*target) : std::nullopt;
            seen.push_back("after Ctrl+Q: " + phase() + ", " +
                           (over ? std::to_string(over->size()) + " window(s) over the target window"
                                 : std::string("target window not on screen")) +
                           ", pointer " + (XServerScreen::pointerDrawn() == false ? "hidden" : "drawn") +
                           (quit.quitOwed() ? ", quit owed" : ", no quit owed"));
            if (!shootWhileRecording("quit-refused-while-recording.png")) return false;

            // The quit asked for again once the recording is over: owed
            // until then, then a request, then the question on screen.
            const auto askedAgain = [&] {
                if (asked || !walk.failure.empty()) return true;
                const SessionLifecycle& state = walk.delegate.lifecycle().state();
                if (state.recording() || quit.quitOwed() || walk.delegate.termination().requestQueued() ||
                    quit.interaction() == QuitPolicyCoordinator::Interaction::asking) {
                    return false;
                }
                return ruledOut("the recording is over (" + phase() +
                                ") and the quit asked for during it is neither owed, nor on its way, nor asked");
            };
            if (!walk.awaitRecorded(askedAgain, "the question after the recording") ||
                !pointer(true, "the pointer after the recording")) {
                return false;
            }
            seen.emplace_back("after the recording: pointer drawn");
            if (!save()) return false;

            // While the server holds the upload's end, the question says
            // the one session that waits, and the card that every part is
            // up and the server's confirmation waits.
            const std::string verifying = Copy::Completion::serverConfirmationTitle(1);
            if (!walk.waitUntil(cardShows([&verifying](const UploadCardReading& card) { return card.title == verifying; }),
                                "the upload card to say \"" + verifying + "\" while the server holds the upload's end")) {
                return false;
            }
            const QMessageBox* shown = question();
            const QuitPolicyCoordinator::Dependencies& waits = quit.dependencies();
            seen.push_back("while the upload is held: " + std::to_string(waits.waiting().sessions()) +
                           " session(s) waiting, " + (shown != nullptr ? said(*shown) : "no question on screen"));
            shoot("quit-question-while-uploading-" + language + ".png");
            if (!save() || shown == nullptr ||
                !walk.post("/_test/release", nlohmann::json::object(), "the upload's end was not let go")) {
                return false;
            }

            // Once nothing waits, the question goes and the application
            // ends: a quit with nothing waiting.
            const auto quitOnceUploaded = [&] {
                if (walk.delegate.termination().terminated()) return true;
                if (!walk.failure.empty()) return true;
                const QMessageBox* still = question();
                if (still != nullptr && !waits.waiting().any()) {
                    return ruledOut("nothing waits for upload any more, and the question still says: " + said(*still));
                }
                if (still == nullptr && !walk.delegate.termination().requestQueued()) {
                    return ruledOut("the question went without a quit, in " + phase());
                }
                return false;
            };
            if (!walk.awaitRecorded(quitOnceUploaded, "the application to quit once the upload is through")) {
                return false;
            }
            seen.push_back(std::string("once uploaded: ") +
                           (question() != nullptr ? "question on screen" : "question gone") + ", " +
                           (walk.delegate.repository().value() &&
                                    !walk.delegate.repository().value()->completedCollectionIDs.empty()
                                ? "recording training_ready"
                                : "recording not training_ready"));
            return true;
        },
        [&seen, chinese] {
            // The ordinary quit question for the recording that now waits
            // for its upload: nothing left to finish or cancel.
            const LanguageScope scope(chinese ? AppLanguage::chinese : AppLanguage::english);
            const std::string question =
                chinese ? "还有数据未上传 | " + Copy::Completion::quitPendingBody({.uploading = 1}) + " | [上传完成后退出] [取消] [立即退出]"
                        : "Some data has not finished uploading | " + Copy::Completion::quitPendingBody({.uploading = 1}) +
                              " | [Quit after upload] [Cancel] [Quit Now]";
            EXPECT_EQ(seen, (std::vector<std::string>{
                                "preflight: pointer drawn",
                                "recording: pointer hidden",
                                "after Ctrl+Q: capturing, 0 window(s) over the target window, pointer hidden, "
                                "quit owed",
                                "after the recording in workspaceIdle, target window gone: quit-pending-alert: " +
                                    question,
                                "after the recording: pointer drawn",
                                "while the upload is held: 1 session(s) waiting, quit-pending-alert: " + question,
                                "once uploaded: question gone, recording training_ready",
                            }));
        });
}

// The child of the cancelled card: S1 prepared, then "Collect later" on its
// form; once the server has the card's event the workspace shows no problem
// (no red notice, the upload card says nothing waits, as it says "All data
// uploaded." after recordings), the outbox is empty, and Quit ends at once.
void runCollectLater() {
    runWalk([](Walk& walk) {
        const auto allUploaded = [&walk] {
            const auto* title = ParticipantWindowDriver::find<WrappingLabel>("workspace-upload-status");
            const UploadCoordinator* uploads = walk.delegate.uploads();
            if (title == nullptr || uploads == nullptr) return false;
            const UploadActivitySnapshot snapshot = uploads->snapshot();
            return (title->text() == "No data waiting" || title->text() == "All data uploaded.") &&
                   ParticipantWindowDriver::find("workspace-status-error") == nullptr && snapshot.failures.empty() &&
                   !snapshot.eventQueueProblem && uploads->pendingEvents().empty();
        };
        const bool cancelled = walk.signIn() && walk.step(walk.driver.prepareCard("S1")) &&
                               walk.step(walk.driver.waitFor("setup-confirmation-checkbox") != nullptr) &&
                               walk.click("workspace-secondary-action") &&
                               walk.waitUntil(allUploaded, "the cancelled card's event to be accepted");
        if (!cancelled) return false;
        // The Quit command: with nothing left to send it ends at once.
        walk.delegate.termination().request();
        return true;
    });
}

// The child of the sign-out: card S1 recorded and uploaded, the participant
// signs out, which leaves no token file behind, and in again with the same
// address; the workspace then offers the next card (screenshots in both
// languages), and Quit ends with zero.
void runSignInAgain() {
    std::string progress;
    std::vector<std::string> tokensBefore;
    std::vector<std::string> tokensAfter;
    std::vector<std::string> campaignsBefore;
    std::vector<std::string> campaignsAfter;
    runWalk(
        [&](Walk& walk) {
            const bool uploaded = walk.startFirstCardRecording() &&
                                  walk.awaitRecorded([&walk] { return walk.uploadedAndIdle(); },
                                                     "the upload to be training_ready");
            if (!uploaded) return false;
            tokensBefore = tokenFiles();
            campaignsBefore = filesBeginning("campaign.json");
            if (!walk.click("workspace-sign-out") || !walk.click("sign-out-confirm") ||
                !walk.step(walk.driver.waitFor("identity-email-field") != nullptr)) {
                return false;
            }
            tokensAfter = tokenFiles();
            campaignsAfter = filesBeginning("campaign.json");
            if (!walk.signIn() || !walk.awaitOverview("the workspace after signing in again")) return false;
            progress = walk.savedProgress();

            QMainWindow* window = walk.delegate.windowHost()->window();
            const fs::path shots = ScreenshotSupport::folder();
            std::error_code ignored;
            fs::create_directories(shots, ignored);
            for (const auto& [button, name] : {std::pair("language-english", "signed-in-again-en.png"),
                                              std::pair("language-chinese", "signed-in-again-zh.png")}) {
                if (!walk.click(button)) return false;
                if (!window->grab().save(QString::fromStdString((shots / name).string())) && walk.failure.empty()) {
                    walk.failure = std::string("cannot save ") + name;
                }
            }
            // The Quit command: with nothing left to send it ends at once.
            walk.delegate.termination().request();
            return true;
        },
        [&] {
            EXPECT_EQ(progress, "task S3, recorded S1") << "the next card of the plan, S1 kept as recorded";
            // The sign-in's own collection, never recorded, kept a token of
            // its own up to the sign-out; nothing waits, so nothing stays.
            EXPECT_EQ(std::count(tokensBefore.begin(), tokensBefore.end(), tokenFileName), 1)
                << testing::PrintToString(tokensBefore);
            EXPECT_GE(tokensBefore.size(), 2u) << testing::PrintToString(tokensBefore);
            // Set aside by an earlier start and by this one, each under its
            // own name up to the sign-out, which leaves no copy behind.
            for (const std::string& setAside : {std::string(tokenFileName) + ".unreadable",
                                                std::string(tokenFileName) + ".unreadable-2",
                                                collectionTokenFile("col_gone") + ".unreadable"}) {
                EXPECT_NE(std::find(tokensBefore.begin(), tokensBefore.end(), setAside), tokensBefore.end())
                    << setAside << " in " << testing::PrintToString(tokensBefore);
            }
            EXPECT_EQ(tokensAfter, std::vector<std::string>{});
            // The campaign records alike, with the participant's e-mail and
            // consent: the one in use and both set aside, by an earlier start
            // and by this one, go with the sign-out.
            EXPECT_EQ(campaignsBefore, (std::vector<std::string>{"campaign.json", "campaign.json.unreadable",
                                                                 "campaign.json.unreadable-2"}));
            EXPECT_EQ(campaignsAfter, std::vector<std::string>{});
        });
}

// The child of the restart after signing in again: the saved campaign opens
// the workspace overview at once, and Quit ends with zero.
void runRestartAfterSigningInAgain() {
    std::string progress;
    runWalk(
        [&progress](Walk& walk) {
            if (!walk.awaitOverview("the workspace after a restart")) return false;
            progress = walk.savedProgress();
            walk.delegate.termination().request();
            return true;
        },
        [&progress] { EXPECT_EQ(progress, "task S3, recorded S1"); });
}

enum class AfterSignOut { signInHere, quit };

// The child of the walk: signed in, card S1 recorded while the server cannot
// be reached, so that its upload stops before its first part; then signed
// out, where the question says the recording waits and which keeps that
// recording's own token file alone; then either the server comes back and
// the same address signs in again in this run, or the run quits with the
// identity page up.
void runOfflineRecordingThenSignOut(AfterSignOut after) {
    std::string signOutText;
    std::string recorded;
    std::vector<std::string> tokensAfter;
    std::optional<CollectionToken> kept;
    SignInAgainResult result;
    runWalk(
        [&, after](Walk& walk) {
            if (!walk.startFirstCardRecording() || !walk.awaitCapturing() ||
                !walk.post("/_test/reachable", {{"reachable", false}}, "the server did not go away")) {
                return false;
            }
            // Recorded and marked; its upload stopped on the network.
            const bool stranded = walk.awaitRecorded(
                [&walk] {
                    const auto& campaign = walk.delegate.repository().value();
                    const UploadCoordinator* uploads = walk.delegate.uploads();
                    return campaign && campaign->cardCompletions.size() == 1 && uploads != nullptr &&
                           !uploads->snapshot().failures.empty() &&
                           walk.delegate.lifecycle().state() == SessionLifecycle::workspaceIdle() &&
                           ParticipantWindowDriver::find("formal-task-sidebar") != nullptr;
                },
                "the upload to stop on the network");
            if (!stranded) return false;
            recorded = walk.delegate.repository().value()->cardCompletions.front().collectionID;

            if (!walk.click("workspace-sign-out")) return false;
            auto* alert = walk.driver.waitFor<QMessageBox>("sign-out-alert");
            if (alert != nullptr) signOutText = alert->informativeText().toStdString();
            if (!walk.click("sign-out-confirm") || !walk.step(walk.driver.waitFor("identity-email-field") != nullptr)) {
                return false;
            }
            tokensAfter = tokenFiles();
            kept = CollectionTokenStore::resolve(recorded, tokenEnvironment(walkRoot()))->load();
            if (after == AfterSignOut::quit) {
                walk.delegate.termination().request();
                return true;
            }
            if (!walk.post("/_test/reachable", {{"reachable", true}}, "the server did not come back") ||
                !walk.signInAgainUntilUploaded(result)) {
                return false;
            }
            walk.delegate.termination().request();
            return true;
        },
        [&, after] {
            EXPECT_NE(signOutText.find("1 session has not finished uploading."), std::string::npos) << signOutText;
            // The recording's own token stays for its upload; the identity's
            // and every other collection's go.
            EXPECT_EQ(tokensAfter, std::vector<std::string>{collectionTokenFile(recorded)});
            EXPECT_EQ(kept ? kept->collectionID : "no token", recorded);
            if (after == AfterSignOut::signInHere) {
                EXPECT_EQ(result.uploaded, std::vector<std::string>{recorded})
                    << "the recording made before signing out";
                EXPECT_EQ(result.progress, "task S1, recorded S1") << "S1 stands as recorded here";
                EXPECT_TRUE(result.nextCardOffered) << "the overview offers S3";
            }
        });
}

// The child of a start after that sign-out: the identity page, the same
// address, the recording uploaded and the next card offered.
void runSignInAfterRestart() {
    SignInAgainResult result;
    runWalk(
        [&result](Walk& walk) {
            if (!walk.signInAgainUntilUploaded(result)) return false;
            walk.delegate.termination().request();
            return true;
        },
        [&result] {
            EXPECT_EQ(result.uploaded.size(), 1u);
            EXPECT_EQ(result.progress, "task S1, recorded S1");
            EXPECT_TRUE(result.nextCardOffered) << "the overview offers S3";
        });
}

// The child of the authorization road: the token is revoked at the server
// while S1 is recorded, so its upload is refused before its first part and
// the upload card asks to sign in again; the participant signs out and in.
void runRevokedTokenThenSignInAgain() {
    std::string recorded;
    std::string cardTitle;
    SignInAgainResult result;
    runWalk(
        [&](Walk& walk) {
            if (!walk.startFirstCardRecording() || !walk.awaitCapturing() ||
                !walk.post("/_test/revoke-tokens", nlohmann::json::object(), "the tokens were not revoked")) {
                return false;
            }
            const bool uploadRefused = walk.awaitRecorded(
                [&] {
                    const UploadCoordinator* uploads = walk.delegate.uploads();
                    const auto* title = ParticipantWindowDriver::find<WrappingLabel>("workspace-upload-status");
                    if (uploads == nullptr || title == nullptr || uploads->snapshot().authorizationBlocked.empty()) {
                        return false;
                    }
                    cardTitle = title->text().toStdString();
                    return walk.delegate.lifecycle().state() == SessionLifecycle::workspaceIdle();
                },
                "the upload to be refused for authorization");
            if (!uploadRefused) return false;
            recorded = walk.delegate.repository().value()->cardCompletions.front().collectionID;

            if (!walk.click("workspace-sign-out") || !walk.click("sign-out-confirm") ||
                !walk.signInAgainUntilUploaded(result)) {
                return false;
            }
            walk.delegate.termination().request();
            return true;
        },
        [&] {
            EXPECT_EQ(cardTitle, "Sign in again");
            EXPECT_EQ(result.uploaded, std::vector<std::string>{recorded});
            EXPECT_EQ(result.progress, "task S1, recorded S1");
            EXPECT_TRUE(result.nextCardOffered) << "the overview offers S3";
        });
}

// The parts the server takes before the connection drops: this many go
// through, the next one is held until the server has gone away, and the
// server confirms it, as one it had already begun to answer; the part after
// it finds no server.
constexpr int partsBeforeTheHold = 9;
constexpr int partsConfirmedOffline = partsBeforeTheHold + 1;

// Parts small enough that a ten-second recording makes dozens of them, and
// the ten confirmed fill a share of the bar one can see.
constexpr std::int64_t smallPartBytes = 65536;

// The child of the dropped connection: S1 recorded and uploading in small
// parts, the server holding the part after the first few; the server goes
// away, and the sidebar's card shows the parts it confirmed and the waiting
// texts, in English and in Chinese (screenshots of both). The server comes
// back, Retry upload, and the upload goes on to training_ready.
void runUploadThroughADroppedConnection() {
    std::string uploading;
    std::optional<PersistedUploadState> stopped;
    UploadCardReading english;
    UploadCardReading chinese;
    runWalk(
        [&](Walk& walk) {
            const bool held =
                walk.startFirstCardRecording() &&
                walk.awaitRecorded(
                    [&walk] {
                        const UploadCoordinator* uploads = walk.delegate.uploads();
                        return uploads != nullptr && uploads->snapshot().active &&
                               walk.delegate.lifecycle().state() == SessionLifecycle::workspaceIdle() &&
                               ParticipantWindowDriver::find("formal-task-sidebar") != nullptr;
                    },
                    "the upload to begin") &&
                walk.click("language-english") &&
                walk.waitUntil(cardShows([&uploading](const UploadCardReading& reading) {
                                   uploading = reading.detail;
                                   return reading.detail.starts_with(std::to_string(partsBeforeTheHold) +
                                                                     " parts uploaded · ");
                               }),
                               "the card to count the parts before the held one");
            // Cut off only once the next part has reached the hold: a part
            // still on its way would find no server, and be refused instead.
            if (!held || !walk.waitForServer(
                             "/_test/unanswered",
                             [](const nlohmann::json& unanswered) {
                                 return unanswered.value("store-part", 0) == 1;
                             },
                             "the server to hold the part after the first " + std::to_string(partsBeforeTheHold)) ||
                !walk.post("/_test/reachable", {{"reachable", false}}, "the server did not go away") ||
                !walk.post("/_test/release", nlohmann::json::object(), "the held part was not let go")) {
                return false;
            }

            // The card of the stopped upload, as the participant sees it, once
            // it no longer has the title `before`; retries on the way fail as
            // soon as they begin, so it comes back.
            const auto offline = [&walk](UploadCardReading& seen, const std::string& before) {
                return cardShows([&walk, &seen, before](const UploadCardReading& reading) {
                    const UploadCoordinator* uploads = walk.delegate.uploads();
                    if (uploads == nullptr || uploads->snapshot().active || uploads->snapshot().failures.empty() ||
                        reading.title == before) {
                        return false;
                    }
                    seen = reading;
                    return true;
                });
            };
            const fs::path shots = ScreenshotSupport::folder();
            std::error_code ignored;
            fs::create_directories(shots, ignored);
            const auto shoot = [&walk, &shots](const char* name) {
                auto* sidebar = ParticipantWindowDriver::find("formal-task-sidebar");
                if (sidebar == nullptr || !sidebar->grab().save(QString::fromStdString((shots / name).string()))) {
                    if (walk.failure.empty()) walk.failure = std::string("cannot save ") + name;
                }
                return walk.failure.empty();
            };
            if (!walk.waitUntil(offline(english, ""), "the upload to stop on the network") ||
                !shoot("upload-offline-en.png") || !walk.click("language-chinese") ||
                !walk.waitUntil(offline(chinese, english.title), "the stopped upload in Chinese") ||
                !shoot("upload-offline-zh.png")) {
                return false;
            }
            const std::vector<fs::path> sessions = folders(dataRoot() / "sessions");
            if (!walk.step(sessions.size() == 1)) return false;
            try {
                stopped = PersistedUploadState::load(sessions[0]);
            } catch (const std::exception& error) {
                walk.failure = std::string("the stopped upload's record: ") + error.what();
                return false;
            }

            // The participant's Retry upload, unless the coordinator's own
            // retry has come first and finished the upload.
            const auto retryShown = [] {
                const auto* retry = ParticipantWindowDriver::find<QAbstractButton>("workspace-upload-action");
                return retry != nullptr && retry->isEnabled();
            };
            if (!walk.post("/_test/reachable", {{"reachable", true}}, "the server did not come back") ||
                !walk.waitUntil([&walk, retryShown] { return walk.uploadedAndIdle() || retryShown(); },
                                "Retry upload")) {
                return false;
            }
            if (!walk.uploadedAndIdle()) {
                ParticipantWindowDriver::find<QAbstractButton>("workspace-upload-action")->click();
            }
            if (!walk.waitUntil([&walk] { return walk.uploadedAndIdle(); }, "the upload to be training_ready",
                                recordingBoundMilliseconds)) {
                return false;
            }
            walk.delegate.termination().request();
            return true;
        },
        [&] {
            ASSERT_TRUE(stopped) << "the stopped upload's record";
            EXPECT_EQ(stopped->confirmedPartCount(), partsConfirmedOffline);
            const int total = stopped->totalPartCount();
            ASSERT_GT(total, partsConfirmedOffline + 1) << "parts left to send";
            const std::string remaining = std::to_string(total - partsConfirmedOffline);
            EXPECT_EQ(uploading, std::to_string(partsBeforeTheHold) + " parts uploaded · " +
                                     std::to_string(total - partsBeforeTheHold) + " parts remaining");
            EXPECT_GT(english.barMaximum, 0) << "a bar that counts, not a busy one";
            const int bar = static_cast<int>(
                std::lround(static_cast<double>(partsConfirmedOffline) / total * english.barMaximum));
            EXPECT_GT(bar, 0);
            EXPECT_EQ(english, (UploadCardReading{"Connection interrupted",
                                                  std::to_string(partsConfirmedOffline) + " parts uploaded · " +
                                                      remaining +
                                                      " parts remaining\nData is safe locally. Retrying when "
                                                      "the connection returns.",
                                                  bar, english.barMaximum}));
            EXPECT_EQ(chinese, (UploadCardReading{"上传连接中断",
                                                  "已上传分片 " + std::to_string(partsConfirmedOffline) +
                                                      " · 未上传分片 " + remaining +
                                                      "\n数据保留在本机，恢复连接后自动重试。",
                                                  bar, english.barMaximum}));
        },
        [](Arguments& arguments) { arguments.onboarding.partSizeBytes = smallPartBytes; });
}

// While this file exists the sessions folder cannot be listed, as when its
// mode is 000 (which a superuser is not refused).
fs::path sessionsRefusedSwitch() { return walkRoot() / "sessions-refused"; }

// Whether the button of that object name is there and can be pressed.
bool buttonEnabled(const char* name) {
    const auto* button = ParticipantWindowDriver::find<QAbstractButton>(name);
    return button != nullptr && button->isEnabled();
}

// After a refused sign-out, whether the workspace is as it was: redrawn (a
// language switch redraws it whole), its primary action as `primaryBefore`
// and its sign-out asked for again, and cancelled. A workspace that kept the
// confirmation as its decision would grey the one and ignore the other.
bool workspaceAsItWas(Walk& walk, bool primaryBefore, std::string& seen) {
    if (!walk.click("language-chinese") || !walk.click("language-english")) return false;
    seen = std::string("primary action ") +
           (buttonEnabled("workspace-primary-action") == primaryBefore ? "as before" : "changed");
    if (buttonEnabled("workspace-primary-action") != primaryBefore) {
        if (walk.failure.empty()) walk.failure = "the primary action changed with the refused sign-out";
        return false;
    }
    if (!walk.click("workspace-sign-out")) return false;
    if (walk.driver.waitFor("sign-out-alert") == nullptr) {
        if (walk.failure.empty()) walk.failure = "the sign-out was not asked for again after its refusal";
        return false;
    }
    return walk.click("sign-out-cancel");
}

// The child of a sign-out over a sessions folder that cannot be listed:
// signed in, the folder refused, sign-out asked for and confirmed. The
// sign-out removes nothing, says why, and leaves the workspace as it was.
// The quit question over a sessions folder that cannot be listed: nothing is
// counted, and it says the folder may still hold a recording.
constexpr const char* unreadableFolderQuestion =
    "Some data may not have finished uploading | The recordings folder on this computer cannot be read right now, "
    "so it may hold recordings that have not been uploaded. They stay on this computer and upload once the folder "
    "can be read again. Nothing can be sent now, so \"Quit after upload\" also quits at once.";

void runSignOutOverAnUnlistableFolder() {
    std::vector<std::string> tokensBefore;
    std::vector<std::string> tokensAfter;
    std::string refusal;
    std::string question;
    bool stillInWorkspace = false;
    bool campaignKept = false;
    std::string asItWas;
    runWalk(
        [&](Walk& walk) {
            if (!walk.signIn() || !walk.awaitOverview("the workspace after signing in")) return false;
            tokensBefore = tokenFiles();
            std::ofstream(sessionsRefusedSwitch()) << "on\n";
            if (!walk.click("workspace-sign-out") ||
                !walk.step(walk.driver.waitFor<QAbstractButton>("sign-out-confirm") != nullptr)) {
                return false;
            }
            // The confirmation sheet is up and has taken no answer: the next
            // alert, which confirming brings, must be the refusal, and any
            // other ends the walk naming it.
            walk.answerOnly("sign-out-refused-alert", [&refusal](QMessageBox& box) -> QAbstractButton* {
                refusal = box.text().toStdString() + " | " + box.informativeText().toStdString();
                pictureAlert(box, "sign-out-refused.png");
                return box.findChild<QAbstractButton*>("sign-out-refused-ok");
            });
            if (!walk.click("sign-out-confirm") ||
                !walk.waitUntil([&refusal] { return !refusal.empty(); }, "the sign-out's refusal")) {
                return false;
            }
            // Everything as it was: Prepare S1 offered, the sign-out asked for again.
            if (!workspaceAsItWas(walk, true, asItWas)) return false;
            tokensAfter = tokenFiles();
            stillInWorkspace = walk.delegate.lifecycle().state() == SessionLifecycle::workspaceIdle() &&
                               ParticipantWindowDriver::find("formal-task-sidebar") != nullptr;
            campaignKept = walk.delegate.repository().value().has_value();
            // The folder may still hold a recording, so the quit asks; Quit
            // Now ends the walk.
            walk.answerOnly("quit-pending-alert", [&question](QMessageBox& box) -> QAbstractButton* {
                question = box.text().toStdString() + " | " + box.informativeText().toStdString();
                return box.findChild<QAbstractButton*>("quit-now");
            });
            walk.delegate.termination().request();
            return true;
        },
        [&] {
            EXPECT_EQ(question, unreadableFolderQuestion);
            const std::string named = "cannot list " + (dataRoot() / "sessions").string() + ": Permission denied";
            EXPECT_EQ(refusal,
                      "Cannot sign out | Before signing out, this computer must check which data still waits to "
                      "upload, and the following could not be read. Nothing was removed and you are still signed "
                      "in.\n\n" + named);
            EXPECT_FALSE(tokensBefore.empty());
            EXPECT_EQ(tokensAfter, tokensBefore) << "no token file went";
            EXPECT_TRUE(stillInWorkspace);
            EXPECT_TRUE(campaignKept);
            EXPECT_EQ(asItWas, "primary action as before") << "Prepare S1 offered again";
        });
}

// The sidebar as the participant sees it, saved as `name` among the
// screenshots; false, with the walk's failure, when it cannot be.
bool shootSidebar(Walk& walk, const std::string& name) {
    const fs::path shots = ScreenshotSupport::folder();
    std::error_code ignored;
    fs::create_directories(shots, ignored);
    auto* sidebar = ParticipantWindowDriver::find("formal-task-sidebar");
    if (sidebar == nullptr || !sidebar->grab().save(QString::fromStdString((shots / name).string()))) {
        if (walk.failure.empty()) walk.failure = "cannot save " + name;
    }
    return walk.failure.empty();
}

// A sign-out asked for and confirmed while the sessions folder cannot be
// listed: its refusal as the participant reads it, answered with OK.
bool refusedSignOut(Walk& walk, std::string& refusal) {
    if (!walk.click("workspace-sign-out") || !walk.click("sign-out-confirm")) return false;
    // The refusal runs modally on a later turn: answered from the queue,
    // which the confirmation sheet has used up by now.
    MessageBox::setNextAnswer([&refusal](QMessageBox& box) -> QAbstractButton* {
        if (box.objectName() != "sign-out-refused-alert") return nullptr;
        refusal = box.text().toStdString() + " | " + box.informativeText().toStdString();
        return box.findChild<QAbstractButton*>("sign-out-refused-ok");
    });
    return walk.waitUntil([&refusal] { return !refusal.empty(); }, "the sign-out's refusal");
}

// What a walk saw of the upload card and the workspace at each moment.
struct RetryWalkSeen {
    std::vector<std::string> moments;
    std::string refusal;
};

// The child of a waiting upload whose retry meets the sessions folder sealed
// (mode 000; the refusing file system stands in): S1 recorded while the
// server cannot be reached, so that its upload waits for the coordinator's
// retry, which the walk brings on by moving the scheduler's clock. The retry
// meets the sealed folder: the card says the folder cannot be read, and a
// sign-out is refused and leaves the workspace as it was. The folder reads
// again: the next retry uploads to training_ready with no restart, and the
// card says so.
void runRetryOverASealedFolder() {
    const auto scheduler = std::make_shared<ManualScheduler>();
    RetryWalkSeen seen;
    runWalk(
        [&seen, scheduler](Walk& walk) {
            const auto note = [&seen](const std::string& moment) {
                const std::optional<UploadCardReading> card = readUploadCard();
                seen.moments.push_back(moment + ": " + (card ? card->title + " / " + card->detail : "no card"));
            };
            const auto retry = [scheduler] { scheduler->advance(UploadCoordinator::retryDelaySeconds); };
            if (!walk.click("language-english") || !walk.startFirstCardRecording() || !walk.awaitCapturing() ||
                !walk.post("/_test/reachable", {{"reachable", false}}, "the server did not go away")) {
                return false;
            }
            const bool waiting = walk.awaitRecorded(
                [&walk, scheduler] {
                    const UploadCoordinator* uploads = walk.delegate.uploads();
                    return uploads != nullptr && !uploads->snapshot().failures.empty() &&
                           !uploads->snapshot().active && scheduler->pendingCount() > 0 &&
                           walk.delegate.lifecycle().state() == SessionLifecycle::workspaceIdle() &&
                           ParticipantWindowDriver::find("formal-task-sidebar") != nullptr;
                },
                "the upload to wait for its retry");
            if (!waiting) return false;
            note("waiting");
            const bool primaryBefore = buttonEnabled("workspace-primary-action");

            std::ofstream(sessionsRefusedSwitch()) << "on\n";
            if (!walk.post("/_test/reachable", {{"reachable", true}}, "the server did not come back")) return false;
            retry();
            const UploadCoordinator* uploads = walk.delegate.uploads();
            if (uploads->snapshot().active) {
                walk.failure = "an upload started from a folder that cannot be read";
                return false;
            }
            note("the retry met the sealed folder");
            if (!shootSidebar(walk, "retry-over-unreadable-folder-en.png")) return false;

            std::string asItWas;
            if (!refusedSignOut(walk, seen.refusal) || !workspaceAsItWas(walk, primaryBefore, asItWas)) return false;
            seen.moments.push_back("after the refused sign-out: " +
                                   std::string(name(walk.delegate.lifecycle().state().phase())) + ", " + asItWas);
            note("after the refused sign-out");

            fs::remove(sessionsRefusedSwitch());
            retry();
            if (!uploads->snapshot().active && !walk.uploadedAndIdle()) {
                walk.failure = "the retry after the folder read again started no upload";
                return false;
            }
            if (!walk.waitUntil([&walk] { return walk.uploadedAndIdle(); }, "the upload to be training_ready",
                                recordingBoundMilliseconds) ||
                !walk.waitUntil(cardShows([](const UploadCardReading& card) { return card.title == "All data uploaded."; }),
                                "the card to say everything was uploaded")) {
                return false;
            }
            note("the folder read again");
            if (!shootSidebar(walk, "retry-after-folder-reads-again-en.png")) return false;
            walk.delegate.termination().request();
            return true;
        },
        [&seen] {
            const LanguageScope scope(AppLanguage::english);
            const std::string unreadable = "Cannot read the collection folder / cannot list " +
                                           (dataRoot() / "sessions").string() +
                                           ": Permission denied\nNo data was deleted. Check the folder's permissions.";
            ASSERT_EQ(seen.moments.size(), 5u) << testing::PrintToString(seen.moments);
            EXPECT_EQ(seen.moments[0].rfind("waiting: Connection interrupted / ", 0), 0u) << seen.moments[0];
            EXPECT_EQ(seen.moments[1], "the retry met the sealed folder: " + unreadable);
            EXPECT_EQ(seen.moments[2], "after the refused sign-out: workspaceIdle, primary action as before");
            EXPECT_EQ(seen.moments[3], "after the refused sign-out: " + unreadable);
            EXPECT_EQ(seen.moments[4], "the folder read again: All data uploaded. / " +
                                           Copy::Workspace::allUploadedDetail());
            EXPECT_EQ(seen.refusal.rfind("Cannot sign out | ", 0), 0u) << seen.refusal;
        },
        [](Arguments&) {}, 0, scheduler);
}

// The child of an upload of a folder that does not belong to the
// participant's collection (left by an earlier identity of the same
// profile): signed in, the folder's upload stops before anything of it is
// sent, and the log and the notice name the mismatch, in each language.
const char* const foreignCollectionID = "col_elsewhere_1";

void runForeignFolder() {
    std::map<std::string, std::string> notices;
    runWalk(
        [&notices](Walk& walk) {
            if (!walk.signIn() || !walk.awaitOverview("the workspace after signing in")) return false;
            const bool stopped = walk.waitUntil(
                [&walk] {
                    const UploadCoordinator* uploads = walk.delegate.uploads();
                    return uploads != nullptr && uploads->snapshot().failures.contains(foreignCollectionID) &&
                           ParticipantWindowDriver::find("workspace-status-error") != nullptr;
                },
                "the foreign folder's upload to stop");
            if (!stopped) return false;
            QMainWindow* window = walk.delegate.windowHost()->window();
            const fs::path shots = ScreenshotSupport::folder();
            std::error_code ignored;
            fs::create_directories(shots, ignored);
            for (const auto& [button, language] : {std::pair("language-english", "en"),
                                                  std::pair("language-chinese", "zh")}) {
                if (!walk.click(button)) return false;
                const auto* text = ParticipantWindowDriver::find<WrappingLabel>("workspace-notice-text");
                if (!walk.step(text != nullptr)) return false;
                notices[language] = text->text().toStdString();
                const std::string shot = std::string("foreign-folder-notice-") + language + ".png";
                if (!window->grab().save(QString::fromStdString((shots / shot).string())) && walk.failure.empty()) {
                    walk.failure = "cannot save " + shot;
                }
            }
            // A folder of another collection waits for nothing of this
            // participant's: the quit asks nothing (an alert now would be
            // the walk's failure) and ends the application.
            walk.delegate.termination().request();
            return true;
        },
        [&notices] {
            const std::string mismatch = "session folder " + std::string(foreignCollectionID) +
                                         " does not belong to a collection of this participant: the recovery claim "
                                         "for it was answered with collection col_strict_";
            const std::string line = "[DavivEruZiv] upload stopped: localData (" +
                                     UploadRunnerError::describe(UploadRunnerError::SessionIdentityMismatch{mismatch});
            EXPECT_NE(walkOutput.find(line), std::string::npos) << walkOutput;
            EXPECT_NE(notices["en"].find("The upload could not finish: the recording does not belong to your "
                                         "collection at the collection server, so nothing of it was sent (" +
                                         mismatch),
                      std::string::npos)
                << notices["en"];
            EXPECT_NE(notices["zh"].find("上传未能完成：录制不属于采集服务器上你的采集，未发送任何内容（" + mismatch),
                      std::string::npos)
                << notices["zh"];
        });
}

// The child of the start after it, the folder still refused: signed in as
// before, and the upload card says the folder cannot be read, never that
// everything was uploaded.
void runStartOverAnUnlistableFolder() {
    std::optional<UploadCardReading> card;
    std::string question;
    runWalk(
        [&](Walk& walk) {
            if (!walk.awaitOverview("the workspace of the signed-in participant")) return false;
            if (!walk.waitUntil(cardShows([](const UploadCardReading& reading) { return !reading.title.empty(); }),
                                "the upload card")) {
                return false;
            }
            card = readUploadCard();
            const fs::path shots = ScreenshotSupport::folder();
            std::error_code ignored;
            fs::create_directories(shots, ignored);
            walk.delegate.windowHost()->window()->grab().save(
                QString::fromStdString((shots / "sessions-unreadable-card.png").string()));
            walk.answerOnly("quit-pending-alert", [&question](QMessageBox& box) -> QAbstractButton* {
                question = box.text().toStdString() + " | " + box.informativeText().toStdString();
                return box.findChild<QAbstractButton*>("quit-now");
            });
            walk.delegate.termination().request();
            return true;
        },
        [&] {
            EXPECT_EQ(question, unreadableFolderQuestion);
            ASSERT_TRUE(card);
            EXPECT_EQ(card->title, "Cannot read the collection folder");
            EXPECT_EQ(card->detail, "cannot list " + (dataRoot() / "sessions").string() +
                                        ": Permission denied\nNo data was deleted. Check the folder's permissions.");
        });
}

// The child of a claim the server answers without a task (its built-in
// invite has no participant number), in the language the phase names ("en"
// or "zh"): the address typed on the identity page, the masked profile
// confirmed, and the blocking page that follows read as shown, pictured, and
// answered with Quit, which ends the run with 1.
void runClaimAnsweredWithoutATask() {
    const bool chinese = variable("DIVOR_E2E_PHASE") == "zh";
    std::string page;
    runWalk(
        [&page, chinese](Walk& walk) {
            walk.answerOnly("blocking-failure-alert", [&page, chinese](QMessageBox& box) -> QAbstractButton* {
                page = box.text().toStdString() + " | " + box.informativeText().toStdString();
                pictureAlert(box, std::string("claim-without-task-") + (chinese ? "zh" : "en") + ".png");
                return box.findChild<QAbstractButton*>("blocking-failure-quit");
            });
            return walk.click(chinese ? "language-chinese" : "language-english") &&
                   walk.step(walk.driver.submitEmail(LoopbackControlPlaneProcess::invitedEmail)) &&
                   walk.step(walk.driver.confirmProfile()) &&
                   walk.waitUntil([&page] { return !page.empty(); }, "the blocking page");
        },
        [&page, chinese] {
            EXPECT_EQ(page, chinese ? "无法开始采集 | 采集服务器的答复中没有为你分配任务，已停止采集。请联系负责人。"
                                      "\n\n诊断类别：[session / task_missing]"
                                    : "Cannot start collection | The collection server answered without a task for "
                                      "you, so collection stopped. Contact the coordinator.\n\nDiagnostic: "
                                      "[session / task_missing]");
            EXPECT_EQ(page.find(chinese ? "本机" : "computer"), std::string::npos) << page;
            // What support reads for it: the case and the category, whatever
            // the participant's language.
            EXPECT_NE(walkOutput.find("[DavivEruZiv] operation failed at session: "
                                      "CampaignIdentityConflict(taskAbsent), category task_missing\n"),
                      std::string::npos)
                << walkOutput;
        },
        [](Arguments&) {}, 1);
}

// The child of a sign-out elsewhere while the participant idles on the
// workspace, in the language the phase names ("en" or "zh"): the campaign
// file goes as a sign-out in another copy of the application removes it
// (with the token), then "Prepare S1". The log names the cause, and so does
// the blocking page, which says to sign in again; its Quit ends with 1.
void runSignedOutElsewhere() {
    const bool chinese = variable("DIVOR_E2E_PHASE") == "zh";
    std::string page;
    runWalk(
        [&page, chinese](Walk& walk) {
            if (!walk.signIn() || !walk.awaitOverview("the workspace after signing in")) return false;
            std::error_code ignored;
            fs::remove(walkRoot() / "campaign.json", ignored);
            fs::remove(walkRoot() / tokenFileName, ignored);
            walk.answerOnly("blocking-failure-alert", [&page, chinese](QMessageBox& box) -> QAbstractButton* {
                page = box.text().toStdString() + " | " + box.informativeText().toStdString();
                pictureAlert(box, std::string("signed-out-elsewhere-") + (chinese ? "zh" : "en") + ".png");
                return box.findChild<QAbstractButton*>("blocking-failure-quit");
            });
            return walk.click(chinese ? "language-chinese" : "language-english") &&
                   walk.step(walk.driver.prepareCard("S1")) &&
                   walk.waitUntil([&page] { return !page.empty(); }, "the blocking page");
        },
        [&page, chinese] {
            EXPECT_EQ(page, chinese ? "无法开始采集 | 你的登录已在此窗口之外被移除（例如在共用这些文件的另一台电脑上"
                                      "退出了登录），此处的采集已停止。请重新打开 App 并再次登录。\n\n诊断类别："
                                      "[session / signed_out_elsewhere]"
                                    : "Cannot start collection | Your sign-in was removed outside this window (for "
                                      "example by a sign-out on another computer that shares these files), so "
                                      "collection stopped here. Open the App again and sign in again.\n\n"
                                      "Diagnostic: [session / signed_out_elsewhere]");
            EXPECT_NE(walkOutput.find(") was removed since it was read here, as a sign-out elsewhere removes it; "
                                      "nothing was written\n"),
                      std::string::npos)
                << walkOutput;
            EXPECT_NE(walkOutput.find("[DavivEruZiv] operation failed at session: CampaignRemovedElsewhereError, "
                                      "category signed_out_elsewhere\n"),
                      std::string::npos)
                << walkOutput;
            EXPECT_FALSE(fs::exists(walkRoot() / "campaign.json")) << "the sign-out elsewhere stands";
        },
        [](Arguments&) {}, 1);
}

// The participant window as the participant sees it, saved as `name` among
// the screenshots; false, with the walk's failure, when it cannot be.
bool shootWindow(Walk& walk, const std::string& name) {
    const fs::path shots = ScreenshotSupport::folder();
    std::error_code ignored;
    fs::create_directories(shots, ignored);
    if (!walk.delegate.windowHost()->window()->grab().save(QString::fromStdString((shots / name).string())) &&
        walk.failure.empty()) {
        walk.failure = "cannot save " + name;
    }
    return walk.failure.empty();
}

// The text of the wrapping label of that object name, once it is there.
bool readLabel(Walk& walk, const char* name, std::string& into) {
    const auto* label = walk.driver.waitFor<WrappingLabel>(name);
    if (!walk.step(label != nullptr)) return false;
    into = label->text().toStdString();
    return true;
}

// The child of a camera another program holds, behind a driver that opens
// it to one program at a time: every open of its node answers EBUSY (the
// busy-camera library stands in for the driver, over the emulated webcam's
// sysfs entries). Signed in, the overview's preview meets it, then "Prepare
// S1" does; each says in English and in Chinese what was read, and the
// workspace with the preparation's notice is pictured in both.
void runCameraHeldByAnotherProgram() {
    std::map<std::string, std::string> previews;
    std::map<std::string, std::string> notices;
    const std::vector<std::pair<const char*, std::string>> languages = {{"language-english", "en"},
                                                                        {"language-chinese", "zh"}};
    runWalk(
        [&](Walk& walk) {
            if (!walk.signIn() || !walk.awaitOverview("the workspace after signing in")) return false;
            for (const auto& [button, language] : languages) {
                if (!walk.click(button) || !readLabel(walk, "setup-preview-unavailable", previews[language])) {
                    return false;
                }
            }
            if (!walk.click("language-english") || !walk.step(walk.driver.prepareCard("S1"))) return false;
            const bool failed = walk.waitUntil(
                [&walk] {
                    return walk.delegate.lifecycle().state() == SessionLifecycle::workspaceIdle() &&
                           ParticipantWindowDriver::find("workspace-status-error") != nullptr;
                },
                "the preparation to fail");
            if (!failed) return false;
            for (const auto& [button, language] : languages) {
                if (!walk.click(button) || !readLabel(walk, "workspace-notice-text", notices[language]) ||
                    !shootWindow(walk, "camera-in-use-" + language + ".png")) {
                    return false;
                }
            }
            // Once the server has the failed preparation's event nothing
            // waits, and the quit ends at once.
            const bool reported = walk.waitForServer(
                "/_test/client-events", [](const nlohmann::json& answer) { return answer.at("events").size() == 1; },
                "the failed preparation's event");
            if (!reported) return false;
            walk.delegate.termination().request();
            return true;
        },
        [&previews, &notices] {
            const std::string zh = "另一个程序正在使用摄像头。请关闭其他使用摄像头的程序后重试；仍失败请联系负责人。";
            const std::string en = "Another program is using the camera. Close other camera apps and retry; if it "
                                   "persists, contact the coordinator.";
            EXPECT_EQ(previews["en"], en);
            EXPECT_EQ(previews["zh"], zh);
            EXPECT_EQ(notices["en"], en);
            EXPECT_EQ(notices["zh"], zh);
            EXPECT_NE(walkOutput.find("[DavivEruZiv] collection preparation failed: Camera is in use by another "
                                      "program. (EBUSY)\n"),
                      std::string::npos)
                << walkOutput;
        });
}

// The screen as the X server draws it, saved as `name` among the
// screenshots, once the program's windows have painted what they hold.
bool pictureScreen(Walk& walk, const std::string& name) {
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->isVisible()) window->repaint();
    }
    const fs::path shots = ScreenshotSupport::folder();
    std::error_code ignored;
    fs::create_directories(shots, ignored);
    if (!QGuiApplication::primaryScreen()->grabWindow(0).save(QString::fromStdString((shots / name).string())) &&
        walk.failure.empty()) {
        walk.failure = "cannot save " + name;
    }
    return walk.failure.empty();
}

// Runs the event loop until the X server gives the keyboard to `window`
// (none: to none of the program's windows); the server's answer is asked at
// every turn, which a timer keeps turning. Bounded by the server's round
// trip, not by anything the program waits for.
bool awaitKeyboard(Walk& walk, const QWidget* window, const std::string& what) {
    QTimer turns;
    turns.start(20);
    return walk.waitUntil([window] { return XServerScreen::keyboardWindow() == window; }, what, 5000);
}

// Whose the keyboard is, as the X server says, for a walk's notes.
std::string keyboardHolder() {
    const QWidget* window = XServerScreen::keyboardWindow();
    return window == nullptr ? "none of the program's windows" : window->objectName().toStdString();
}

// What the walk over a folder that became unreadable saw.
struct UnreadableQuitSeen {
    std::string cardBefore;
    std::string question;
    std::string cardBesideTheQuestion;
    std::string keyboardAfterEscape;
    std::string askedAgain;
};

// The upload card's title and detail, as a walk notes them.
std::string uploadCardText() {
    const std::optional<UploadCardReading> card = readUploadCard();
    return card ? card->title + " / " + card->detail : "no card";
}

// The child of a quit asked for on the workspace once its sessions folder
// can no longer be listed, in the language the phase names ("en" or "zh"),
// on an X server with no window manager. The upload card, drawn while
// nothing waited, says beside the question what the question says: the
// folder cannot be read (the screen is pictured with both). Esc through the
// X server closes the question; the window has the keyboard again at once,
// and Ctrl+Q through the X server asks again, which Quit Now answers.
void runQuitOverAFolderThatBecameUnreadable() {
    const std::string language = variable("DIVOR_E2E_PHASE");
    UnreadableQuitSeen seen;
    runWalk(
        [&seen, language](Walk& walk) {
            if (!walk.signIn() || !walk.awaitOverview("the workspace after signing in") ||
                !walk.click(language == "zh" ? "language-chinese" : "language-english")) {
                return false;
            }
            seen.cardBefore = uploadCardText();
            std::ofstream(sessionsRefusedSwitch()) << "on\n";
            QPointer<QMessageBox> question;
            walk.answerOnly("quit-pending-alert", [&seen, &question](QMessageBox& box) -> QAbstractButton* {
                seen.question = box.text().toStdString() + " | " + box.informativeText().toStdString();
                question = &box;
                return nullptr;
            });
            walk.delegate.termination().request();
            if (!walk.waitUntil([&question] { return question && question->isVisible(); }, "the quit question") ||
                !awaitKeyboard(walk, question, "the question to have the keyboard")) {
                return false;
            }
            seen.cardBesideTheQuestion = uploadCardText();
            if (!pictureScreen(walk, "quit-question-unreadable-folder-" + language + ".png")) return false;

            if (std::system("xdotool key Escape") != 0) {
                walk.failure = "xdotool could not press Escape";
                return false;
            }
            if (!walk.waitUntil([&question] { return !question || !question->isVisible(); }, "Esc to close the question")) {
                return false;
            }
            QWidget* window = walk.delegate.windowHost()->window();
            const bool kept = awaitKeyboard(walk, window, "the window to have the keyboard again");
            seen.keyboardAfterEscape = keyboardHolder();
            if (!kept) return false;
            walk.answerOnly("quit-pending-alert", [&seen](QMessageBox& box) -> QAbstractButton* {
                seen.askedAgain = box.text().toStdString() + " | " + box.informativeText().toStdString();
                return box.findChild<QAbstractButton*>("quit-now");
            });
            if (std::system("xdotool key ctrl+q") != 0) {
                walk.failure = "xdotool could not press Ctrl+Q";
                return false;
            }
            return walk.waitUntil([&seen] { return !seen.askedAgain.empty(); }, "Ctrl+Q to ask again");
        },
        [&seen, language] {
            const LanguageScope scope(language == "zh" ? AppLanguage::chinese : AppLanguage::english);
            WaitingUploads unreadable;
            unreadable.folderUnreadable = true;
            const std::string asked =
                Copy::Completion::quitPendingTitle(unreadable) + " | " + Copy::Completion::quitPendingBody(unreadable);
            EXPECT_EQ(seen.cardBefore,
                      Copy::Workspace::nothingWaitingTitle() + " / " + Copy::Workspace::nothingWaitingDetail());
            EXPECT_EQ(seen.question, asked);
            EXPECT_EQ(seen.cardBesideTheQuestion,
                      Copy::Workspace::sessionsUnreadableTitle() + " / " +
                          Copy::Workspace::sessionsUnreadableDetail("cannot list " + (dataRoot() / "sessions").string() +
                                                                    ": Permission denied"))
                << "the card beside the question";
            EXPECT_EQ(seen.keyboardAfterEscape, "participant-window") << "after Esc on the question";
            EXPECT_EQ(seen.askedAgain, asked);
        });
}

// Runs the event loop until the X server has given `window` the keyboard
// and the program has taken it in: the window active, its focus restored.
bool awaitActive(Walk& walk, QWidget* window, const std::string& what) {
    return awaitKeyboard(walk, window, what) &&
           walk.waitUntil([window] { return QApplication::activeWindow() == window; }, what + " (taken in)", 5000);
}

// Whose the keyboard is inside the program: the focused widget's name.
std::string focusName() {
    const QWidget* focused = QApplication::focusWidget();
    return focused != nullptr ? focused->objectName().toStdString() : "nothing";
}

// A key pressed through the X server, as the keyboard presses it.
bool pressThroughX(Walk& walk, const std::string& key) {
    if (std::system(("xdotool key " + key).c_str()) == 0) return true;
    if (walk.failure.empty()) walk.failure = "xdotool could not press " + key;
    return false;
}

// The keys of the walk's language: Return in English, keypad Enter in Chinese.
std::string returnKeyOf(const std::string& language) { return language == "zh" ? "KP_Enter" : "Return"; }

// The child of a participant who declines with the keyboard, in the language
// the phase names, on an X server with no window manager: every box ticked,
// the name typed and the signature drawn, the keyboard on "Decline and
// quit", and Return (English) or keypad Enter (Chinese) through the X server.
// The run ends declined, on the page that says so, and writes no token and
// no campaign.
void runConsentDeclinedByTheKeyboard() {
    const std::string language = variable("DIVOR_E2E_PHASE");
    std::string ended;
    std::string keyboardOnDecline;
    std::string keyboardAtArrival;
    runWalk(
        [&](Walk& walk) {
            if (!walk.click(language == "zh" ? "language-chinese" : "language-english") ||
                !walk.step(walk.driver.submitEmail(participantEmail)) || !walk.step(walk.driver.confirmProfile()) ||
                walk.driver.waitFor("consent-card") == nullptr) {
                return false;
            }
            QWidget* window = walk.delegate.windowHost()->window();
            if (!awaitActive(walk, window, "the window to have the keyboard at the consent page's arrival")) return false;
            keyboardAtArrival = focusName();
            if (!shootWindow(walk, "consent-keyboard-at-arrival-" + language + ".png") ||
                !walk.step(walk.driver.fillConsent(participantName))) {
                return false;
            }
            auto* decline = walk.driver.waitFor<QAbstractButton>("consent-decline");
            if (!walk.step(decline != nullptr)) return false;
            decline->setFocus(Qt::TabFocusReason);
            if (!awaitKeyboard(walk, window, "the window to have the keyboard on the consent page")) return false;
            keyboardOnDecline = focusName();
            if (!shootWindow(walk, "consent-keyboard-on-decline-" + language + ".png")) return false;
            walk.answerOnly("blocking-failure-alert", [&ended](QMessageBox& box) -> QAbstractButton* {
                ended = box.text().toStdString() + " | " + box.informativeText().toStdString();
                return box.findChild<QAbstractButton*>("blocking-failure-quit");
            });
            if (!pressThroughX(walk, returnKeyOf(language))) return false;
            // Ends at once when the key agreed instead: the consent page goes.
            const bool answered = walk.waitUntil(
                [&ended] { return !ended.empty() || ParticipantWindowDriver::find("consent-card") == nullptr; },
                "the key on Decline to end the run");
            if (answered && ended.empty()) walk.failure = "the key on Decline left the consent page without declining";
            return answered && !ended.empty();
        },
        [&ended, &keyboardOnDecline, &keyboardAtArrival, language] {
            const LanguageScope scope(language == "zh" ? AppLanguage::chinese : AppLanguage::english);
            EXPECT_EQ(keyboardAtArrival, "consent-document-area") << "the page's own work, not the language switch";
            EXPECT_EQ(keyboardOnDecline, "consent-decline");
            EXPECT_NE(ended.find(Copy::Launch::consentDeclined()), std::string::npos) << ended;
            EXPECT_EQ(tokenFiles(), std::vector<std::string>{}) << "no token written";
            EXPECT_FALSE(fs::exists(walkRoot() / "campaign.json")) << "no campaign written";
        },
        [](Arguments&) {}, 1);
}

// What the keyboard-only walk of the workspace saw.
struct WorkspaceKeysSeen {
    std::string atArrival;
    std::string afterTheSheet;
    std::string afterTheAlert;
    std::string signOutQuestion;
    std::string alert;
    std::vector<std::string> sizes;
};

// Once `box` has the keyboard as the X server says, `key` through it.
void pressWhenItHasTheKeyboard(QMessageBox& box, const std::string& key) {
    auto* poll = new QTimer(&box);
    QObject::connect(poll, &QTimer::timeout, &box, [&box, poll, key] {
        if (XServerScreen::keyboardWindow() != &box) return;
        poll->stop();
        if (std::system(("xdotool key " + key).c_str()) != 0) box.reject();
    });
    poll->start(20);
}

// The child of the workspace with only a keyboard, in the language the
// phase names, on an X server with no window manager. Signed in, the
// keyboard starts on Prepare; Return on Sign out asks, Esc closes the
// question and the window has the keyboard back; an alert shown with no
// parent, closed with Return, gives it back as well; the language switch
// there and back keeps the window's size. Pictured at arrival.
void runWorkspaceByTheKeyboard() {
    const std::string language = variable("DIVOR_E2E_PHASE");
    WorkspaceKeysSeen seen;
    runWalk(
        [&](Walk& walk) {
            if (!walk.click(language == "zh" ? "language-chinese" : "language-english") || !walk.signIn() ||
                !walk.awaitOverview("the workspace after signing in")) {
                return false;
            }
            QMainWindow* window = walk.delegate.windowHost()->window();
            if (!awaitActive(walk, window, "the window to have the keyboard at arrival")) return false;
            seen.atArrival = focusName();
            if (!shootWindow(walk, "workspace-keyboard-at-arrival-" + language + ".png")) return false;

            auto* signOut = walk.driver.waitFor<QAbstractButton>("workspace-sign-out");
            if (!walk.step(signOut != nullptr)) return false;
            signOut->setFocus(Qt::TabFocusReason);
            if (!pressThroughX(walk, returnKeyOf(language))) return false;
            QPointer<QMessageBox> sheet;
            if (!walk.waitUntil(
                    [&sheet, window] {
                        for (QMessageBox* box : window->findChildren<QMessageBox*>()) {
                            if (box->isVisible()) sheet = box;
                        }
                        return sheet != nullptr;
                    },
                    "Return on Sign out to ask") ||
                !awaitKeyboard(walk, sheet, "the question to have the keyboard")) {
                return false;
            }
            seen.signOutQuestion = sheet->text().toStdString();
            if (!pressThroughX(walk, "Escape") ||
                !walk.waitUntil([&sheet] { return !sheet || !sheet->isVisible(); }, "Esc to close the question") ||
                !awaitActive(walk, window, "the window to have the keyboard after the question")) {
                return false;
            }
            seen.afterTheSheet = focusName();

            walk.answerOnly("sign-out-refused-alert", [&seen](QMessageBox& box) -> QAbstractButton* {
                seen.alert = box.text().toStdString();
                pressWhenItHasTheKeyboard(box, "Return");
                return nullptr;
            });
            ApplicationFeedback::signOutRefused("a folder could not be read");
            if (!walk.waitUntil([&seen] { return !seen.alert.empty(); }, "the alert with no parent") ||
                !awaitActive(walk, window, "the window to have the keyboard after the alert")) {
                return false;
            }
            seen.afterTheAlert = focusName();

            for (const char* button : {"language-chinese", "language-english", "language-chinese"}) {
                seen.sizes.push_back(std::to_string(window->width()) + "x" + std::to_string(window->height()));
                if (!walk.click(button)) return false;
                QCoreApplication::processEvents();
            }
            seen.sizes.push_back(std::to_string(window->width()) + "x" + std::to_string(window->height()));
            walk.delegate.termination().request();
            return true;
        },
        [&seen] {
            EXPECT_EQ(seen.atArrival, "workspace-primary-action") << "the keyboard starts on Prepare";
            EXPECT_FALSE(seen.signOutQuestion.empty());
            EXPECT_EQ(seen.afterTheSheet, "workspace-sign-out") << "back where it was";
            EXPECT_FALSE(seen.alert.empty());
            EXPECT_EQ(seen.afterTheAlert, "workspace-sign-out");
            ASSERT_EQ(seen.sizes.size(), 4u);
            EXPECT_EQ(seen.sizes, std::vector<std::string>(4, seen.sizes[0])) << "through 中文, English, 中文";
        });
}

// The window at one moment, as far as nothing in it moves by itself (the
// camera's picture does): the menu bar's titles and picture, where the
// canvas and the upload card sit in the window, and the sidebar's picture.
struct StillWindow {
    std::vector<std::string> menuTitles;
    QImage menuBar;
    std::string canvas;
    std::string uploadCard;
    QImage sidebar;
};

// Where `widget` sits in `window`, as a failure says it.
std::string placeIn(const QWidget& widget, const QWidget& window) {
    const QPoint at = widget.mapTo(&window, QPoint(0, 0));
    return std::to_string(widget.width()) + "x" + std::to_string(widget.height()) + " at (" + std::to_string(at.x()) +
           ", " + std::to_string(at.y()) + ")";
}

StillWindow stillWindow(QMainWindow& window) {
    StillWindow still;
    for (const QAction* action : window.menuBar()->actions()) still.menuTitles.push_back(action->text().toStdString());
    still.menuBar = window.menuBar()->grab().toImage();
    if (const auto* canvas = window.findChild<QWidget*>("participant-canvas")) still.canvas = placeIn(*canvas, window);
    if (const auto* title = ParticipantWindowDriver::find<QWidget>("workspace-upload-status")) {
        still.uploadCard = placeIn(*title, window);
    }
    if (auto* sidebar = ParticipantWindowDriver::find<QWidget>("formal-task-sidebar")) {
        still.sidebar = sidebar->grab().toImage();
    }
    return still;
}

// What the walk of a language switch under refused starts saw.
struct SwitchUnderStartsSeen {
    std::vector<std::string> menuAtOnce;
    std::vector<std::string> menuSettled;
    bool menuPictureKept = false;
    bool sidebarPictureKept = false;
    std::string canvasAtOnce;
    std::string canvasSettled;
    std::string cardAtOnce;
    std::string cardSettled;
    int comeForwardsBefore = 0;
    int comeForwardsAfter = 0;
};

// The child of a language switch while refused starts ask the window to come
// forward as fast as they can, from another thread through the running-copy
// channel, as the program listens for them (a launcher clicked on and on):
// on the workspace in English, "中文" is pressed. In the turn of the event
// loop that pressed it, before anything else arrives, the window is whole
// in Chinese: its menu bar titled anew, laid out for it, and looking as it
// does once every request has come and gone; the screen is pictured before
// and after.
void runLanguageSwitchWhileStartsAskToComeForward() {
    SwitchUnderStartsSeen seen;
    runWalk(
        [&seen](Walk& walk) {
            if (!walk.signIn() || !walk.awaitOverview("the workspace after signing in") ||
                !walk.click("language-english")) {
                return false;
            }
            const fs::path lockFolder = walkRoot() / "channel";
            std::error_code ignored;
            fs::create_directories(lockFolder, ignored);
            fs::permissions(lockFolder, fs::perms::owner_all, ignored);
            int comeForwards = 0;
            const RunningCopyChannel channel(lockFolder / UserInstanceLock::fileName, [&walk, &comeForwards] {
                ++comeForwards;
                walk.delegate.anotherStartAsked();
            });
            std::atomic<bool> asking = true;
            std::thread starts([&asking, lockFile = lockFolder / UserInstanceLock::fileName] {
                while (asking.load()) RunningCopyChannel::askToComeForward(lockFile);
            });
            const auto stopAsking = [&asking, &starts] {
                asking = false;
                starts.join();
            };
            if (!walk.waitUntil([&comeForwards] { return comeForwards >= 2; }, "the starts to call the window")) {
                stopAsking();
                return false;
            }
            QMainWindow& window = *walk.delegate.windowHost()->window();
            if (!pictureScreen(walk, "language-switch-under-starts-en.png") || !walk.click("language-chinese")) {
                stopAsking();
                return false;
            }
            const StillWindow atOnce = stillWindow(window);
            seen.comeForwardsBefore = comeForwards;
            // Requests go on arriving and being answered after the switch.
            const bool more = walk.waitUntil([&comeForwards, before = seen.comeForwardsBefore] {
                return comeForwards >= before + 20;
            }, "the starts to go on calling the window after the switch");
            stopAsking();
            if (!more) return false;
            seen.comeForwardsAfter = comeForwards;
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
            const StillWindow settled = stillWindow(window);
            seen.menuAtOnce = atOnce.menuTitles;
            seen.menuSettled = settled.menuTitles;
            seen.menuPictureKept = atOnce.menuBar == settled.menuBar;
            seen.sidebarPictureKept = atOnce.sidebar == settled.sidebar;
            seen.canvasAtOnce = atOnce.canvas;
            seen.canvasSettled = settled.canvas;
            seen.cardAtOnce = atOnce.uploadCard;
            seen.cardSettled = settled.uploadCard;
            if (!pictureScreen(walk, "language-switch-under-starts-zh.png")) return false;
            walk.delegate.termination().request();
            return true;
        },
        [&seen] {
            EXPECT_EQ(seen.menuAtOnce, (std::vector<std::string>{"文件", "编辑"})) << "the menu bar in the switch's turn";
            EXPECT_EQ(seen.menuSettled, seen.menuAtOnce);
            EXPECT_TRUE(seen.menuPictureKept) << "the menu bar was drawn otherwise once the requests had come";
            EXPECT_EQ(seen.canvasAtOnce, seen.canvasSettled) << "the page moved after the switch";
            EXPECT_EQ(seen.cardAtOnce, seen.cardSettled) << "the upload card moved after the switch";
            EXPECT_TRUE(seen.sidebarPictureKept) << "the sidebar was drawn otherwise once the requests had come";
            EXPECT_GE(seen.comeForwardsAfter, seen.comeForwardsBefore + 20);
        });
}

class ParticipantApplicationEndToEnd : public testing::Test {
protected:
    ParticipantApplicationEndToEnd() = default;
    // Walks pictured at a size of their own run on a screen of that size.
    ParticipantApplicationEndToEnd(int screenWidth, int screenHeight)
        : screenWidth_(screenWidth), screenHeight_(screenHeight) {}

    void SetUp() override {
        if (isTestChild()) return;
        xvfb = std::make_unique<XvfbServer>(screenWidth_, screenHeight_);
        root = std::make_unique<TestFolder>();
        server = std::make_unique<LoopbackControlPlaneProcess>(serverProgram());
        ASSERT_EQ(server->post("/_test/configure", {{"onboarding_mode", "email_direct"}}), 200);
        ASSERT_EQ(server->post("/_test/invite",
                               {{"email", participantEmail}, {"gaze_profile_id", "g-fixed"}, {"participant_no", 7}}),
                  200);
    }

    int runChild(const std::string& phase = "", const std::map<std::string, std::string>& changes = {}) {
        std::map<std::string, std::string> environment{{"DIVOR_E2E_PHASE", phase},
                               {"DISPLAY", xvfb->displayName()},
                               {"QT_QPA_PLATFORM", "xcb"},
                               {"LANG", "C.UTF-8"},
                               {"LC_ALL", "C.UTF-8"},
                               {"XDG_CONFIG_HOME", (root->path / "config").string()},
                               {"XDG_DATA_HOME", (root->path / "share").string()},
                               {"ZORUZO_DIVOR_SYNTHETIC_CAMERA", "1"},
                               {"ZORUZO_DIVOR_ALLOW_INSECURE_HTTP", "1"},
                               {"ZORUZO_DIVOR_TOKEN_FILE", (root->path / "token.json").string()},
                               {"ZORUZO_DIVOR_CAMPAIGN_FILE", (root->path / "campaign.json").string()},
                               {"DIVOR_E2E_SERVER", server->baseURL},
                               {"DIVOR_E2E_ROOT", root->path.string()}};
        for (const auto& [name, value] : changes) environment[name] = value;
        return runTestInChild(currentTestName(), environment);
    }

    // The child's walk ended with zero and its recording was not set aside:
    // true. Otherwise the test has failed, naming a refusal's causes and the
    // load other processes put on the machine.
    bool walked(const std::string& phase = "", const std::map<std::string, std::string>& changes = {}) {
        const BusyMachineEvidence::ForeignLoad load;
        const int code = runChild(phase, changes);
        EXPECT_EQ(code, 0) << "the child's walk";
        if (code != 0) return false;
        if (!fs::exists(root->path / refusedMarker)) return true;
        const BusyMachineEvidence::Reading reading = load.read();
        const std::vector<fs::path> failed = failedRecordings(data());
        const BusyMachineEvidence::Refusal refusal =
            failed.size() == 1 ? BusyMachineEvidence::gateRefusal(failed[0]) : BusyMachineEvidence::Refusal{};
        ADD_FAILURE() << BusyMachineEvidence::refused("the recording was set aside as failed", refusal, reading);
        return false;
    }

    fs::path data() const { return root->path / "data"; }

    // The child's SIGTERM during its recording archived it as aborted, with
    // its event kept for the next run.
    void expectSigtermArchivedTheRecordingAborted();

    // The parent's only: the child uses them through its environment.
    int screenWidth_ = 1920;
    int screenHeight_ = 1080;
    std::unique_ptr<XvfbServer> xvfb;
    std::unique_ptr<TestFolder> root;
    std::unique_ptr<LoopbackControlPlaneProcess> server;
};

TEST_F(ParticipantApplicationEndToEnd, ACardIsRecordedUploadedTrainingReadyAndCtrlQEndsWithZero) {
    if (isTestChild()) return runApplication(Ending::ctrlQ);
    if (!walked()) return;

    const std::vector<fs::path> sessions = folders(data() / "sessions");
    ASSERT_EQ(sessions.size(), 1u);
    const nlohmann::json state = nlohmann::json::parse(std::ifstream(sessions[0] / "upload_state.json"));
    EXPECT_EQ(state.at("state"), "training_ready");
    const nlohmann::json campaign = nlohmann::json::parse(std::ifstream(root->path / "campaign.json"));
    EXPECT_NE(campaign.dump().find(sessions[0].filename().string()), std::string::npos);
    EXPECT_TRUE(CollectionClientEventStore(data()).pendingEvents().empty());
}

// Ctrl+Q while the target moves: nothing of the program covers the target
// window, the pointer is hidden over it, the quit is asked for again once the
// recording has ended (the question about its upload, in the participant's
// language, saying the one session while it waits), and once the upload is
// training_ready the question goes and the application ends with zero.
class CtrlQWhileRecording : public ParticipantApplicationEndToEnd {
protected:
    void walkIn(const std::string& language) {
        if (isTestChild()) return runQuitRefusedWhileRecording();
        if (!walked(language)) return;

        const std::vector<fs::path> sessions = folders(data() / "sessions");
        ASSERT_EQ(sessions.size(), 1u);
        const nlohmann::json state = nlohmann::json::parse(std::ifstream(sessions[0] / "upload_state.json"));
        EXPECT_EQ(state.at("state"), "training_ready");
        EXPECT_TRUE(folders(data() / "discarded_sessions").empty()) << "nothing set aside";
    }
};

TEST_F(CtrlQWhileRecording, CoversNothingAndAsksTheQuitQuestionAfterTheRecordingInEnglish) { walkIn("en"); }

TEST_F(CtrlQWhileRecording, CoversNothingAndAsksTheQuitQuestionAfterTheRecordingInChinese) { walkIn("zh"); }

TEST_F(ParticipantApplicationEndToEnd, SigtermWhileRecordingArchivesTheSessionAbortedWithOneEventAndEndsWithZero) {
    if (isTestChild()) return runApplication(Ending::sigterm);
    expectSigtermArchivedTheRecordingAborted();
}

// As with a reader, when nobody reads standard output any more: no line of
// the quit holds it.
TEST_F(ParticipantApplicationEndToEnd, SigtermWhileRecordingWithStandardOutputStuckArchivesTheSessionAborted) {
    if (isTestChild()) return runApplication(Ending::sigtermWithStuckOutput);
    expectSigtermArchivedTheRecordingAborted();
}

void ParticipantApplicationEndToEnd::expectSigtermArchivedTheRecordingAborted() {
    // The server takes client-failure reports: held there, the report of the
    // aborted take is still on its way when the quit ends every request.
    ASSERT_EQ(server->post("/_test/hold", {{"route", "unmatched"}, {"count", 1}}), 200);
    if (!walked()) return;

    EXPECT_TRUE(folders(data() / "sessions").empty()) << "the recording left the sessions";
    std::vector<fs::path> archived;
    for (const fs::path& folder : folders(data() / "discarded_sessions")) {
        if (folder.filename().string().find("-aborted-") != std::string::npos) archived.push_back(folder);
    }
    EXPECT_EQ(archived.size(), 1u);
    EXPECT_EQ(CollectionClientEventStore(data()).pendingEvents().size(), 1u)
        << "the cancelled event stays in the outbox for the next run";
    EXPECT_TRUE(server->get("/_test/client-events").at("events").empty());
}

TEST_F(ParticipantApplicationEndToEnd, ACardCollectedLaterReportsItsEventAndTheWorkspaceShowsNoProblem) {
    if (isTestChild()) return runCollectLater();
    if (!walked()) return;

    EXPECT_TRUE(CollectionClientEventStore(data()).pendingEvents().empty());
    const nlohmann::json received = server->get("/_test/client-events");
    ASSERT_EQ(received.at("events").size(), 1u) << received.dump();
    const nlohmann::json& event = received.at("events")[0];
    EXPECT_EQ(event.at("reason"), "conditions_unavailable") << event.dump();
    EXPECT_EQ(event.at("schema_version"), "collection-client-event-1");
    EXPECT_TRUE(event.at("collection_id").is_string());
}

// Signing out after an uploaded card and in again with the same address ends
// on the workspace with the next card of the plan, and so does the next start.
TEST_F(ParticipantApplicationEndToEnd, SigningOutAfterAnUploadedCardAndInAgainOffersTheNextCardAlsoAfterARestart) {
    if (isTestChild()) {
        return variable("DIVOR_E2E_PHASE") == "restart" ? runRestartAfterSigningInAgain() : runSignInAgain();
    }
    // A copy an earlier start set aside, and tokens this start sets aside;
    // the campaign records alike.
    std::ofstream(root->path / (std::string(tokenFileName) + ".unreadable")) << "{ set aside before";
    std::ofstream(root->path / tokenFileName) << "{ not a token";
    std::ofstream(root->path / collectionTokenFile("col_gone")) << "{ cut short";
    std::ofstream(root->path / "campaign.json.unreadable") << "{\"email\": \"fixed@strict.invalid\", set aside before";
    std::ofstream(root->path / "campaign.json") << "{\"email\": \"fixed@strict.invalid\", cut short";
    if (!walked()) return;
    walked("restart");
}

// The recording made while the server could not be reached, then signed out
// of: the folder, the session's own upload record and the question telling
// so; the server comes back and the recording goes up from the same folder,
// with no second copy.
void expectOneFolderTrainingReady(const fs::path& data) {
    const std::vector<fs::path> sessions = folders(data / "sessions");
    ASSERT_EQ(sessions.size(), 1u) << "one recording, kept in its folder";
    const nlohmann::json state = nlohmann::json::parse(std::ifstream(sessions[0] / "upload_state.json"));
    EXPECT_EQ(state.at("state"), "training_ready");
    EXPECT_TRUE(folders(data / "discarded_sessions").empty());
}

TEST_F(ParticipantApplicationEndToEnd, ARecordingStrandedBySigningOutOfflineUploadsAtTheNextSignIn) {
    if (isTestChild()) return runOfflineRecordingThenSignOut(AfterSignOut::signInHere);
    if (!walked()) return;
    expectOneFolderTrainingReady(data());
}

TEST_F(ParticipantApplicationEndToEnd, ARecordingStrandedBySigningOutOfflineUploadsAtTheSignInAfterARestart) {
    if (isTestChild()) {
        return variable("DIVOR_E2E_PHASE") == "restart" ? runSignInAfterRestart()
                                                        : runOfflineRecordingThenSignOut(AfterSignOut::quit);
    }
    if (!walked()) return;
    const std::vector<fs::path> stranded = folders(data() / "sessions");
    ASSERT_EQ(stranded.size(), 1u);
    EXPECT_TRUE(fs::exists(stranded[0] / "pending_upload.json")) << "kept through the sign-out";
    ASSERT_EQ(server->post("/_test/reachable", {{"reachable", true}}), 200);
    if (!walked("restart")) return;
    expectOneFolderTrainingReady(data());
    EXPECT_EQ(folders(data() / "sessions"), stranded) << "the same folder";
}

// The connection drops in the middle of an upload: while the upload waits
// for it, the card keeps the parts the server confirmed; once it is back
// the recording goes up from the same folder.
TEST_F(ParticipantApplicationEndToEnd, AnUploadCutOffByTheNetworkKeepsItsConfirmedPartsOnTheCardAndFinishes) {
    if (isTestChild()) return runUploadThroughADroppedConnection();
    // Held up for no time, the first parts go through; the hold falls on the next.
    ASSERT_EQ(server->post("/_test/delay",
                           {{"route", "store-part"}, {"count", partsBeforeTheHold}, {"milliseconds", 0}}),
              200);
    ASSERT_EQ(server->post("/_test/hold", {{"route", "store-part"}, {"count", 1}}), 200);
    if (!walked()) return;
    expectOneFolderTrainingReady(data());
}

// An upload refused for authorization before its first part: the card asks
// to sign in again, and signing out and in gets the recording up and the
// next card offered.
TEST_F(ParticipantApplicationEndToEnd, AnUploadRefusedForAuthorizationGoesUpAfterSigningOutAndIn) {
    if (isTestChild()) return runRevokedTokenThenSignInAgain();
    if (!walked()) return;
    expectOneFolderTrainingReady(data());
}

// A sessions folder that cannot be listed (mode 000; the refusing file
// system stands in, so a superuser is refused too): a sign-out removes
// nothing and says why, and the next start says the folder cannot be read.
TEST_F(ParticipantApplicationEndToEnd, ASignOutOverAnUnlistableFolderChangesNothingAndTheNextStartSaysSo) {
    if (isTestChild()) {
        return variable("DIVOR_E2E_PHASE") == "restart" ? runStartOverAnUnlistableFolder()
                                                        : runSignOutOverAnUnlistableFolder();
    }
    fs::create_directories(data() / "sessions");
    const auto refused = RefusingFileSystem::unlistableFolder(data() / "sessions", root->path / "sessions-refused");
    if (!walked("", refused)) return;
    EXPECT_TRUE(fs::exists(root->path / "token.json")) << "still signed in";
    EXPECT_TRUE(fs::exists(root->path / "campaign.json"));
    walked("restart", refused);
}

// A waiting upload whose retry meets the sessions folder sealed, a sign-out
// refused meanwhile: once the folder reads again the next retry uploads,
// with no restart.
TEST_F(ParticipantApplicationEndToEnd, AWaitingUploadWhoseRetryMetASealedFolderGoesUpAtTheRetryAfterItReadsAgain) {
    if (isTestChild()) return runRetryOverASealedFolder();
    fs::create_directories(data() / "sessions");
    const auto sealed = RefusingFileSystem::sealedFolder(data() / "sessions", root->path / "sessions-refused");
    if (!walked("", sealed)) return;
    expectOneFolderTrainingReady(data());
}

// A recording folder of a collection the server does not hold for this
// participant: its upload stops, and says why.
TEST_F(ParticipantApplicationEndToEnd, AFolderOfAnotherCollectionStopsItsUploadNamingTheMismatch) {
    if (isTestChild()) return runForeignFolder();
    const fs::path folder = FixtureSession::write(data() / "sessions" / foreignCollectionID, 12, 30, 320, 240);
    PendingUploadMarker(foreignCollectionID, "g-fixed", "2026-12-14T06:00:00Z").save(folder);
    EXPECT_EQ(runChild(), 0) << "the child's walk";
    EXPECT_FALSE(fs::exists(folder / "upload_state.json")) << "nothing of it was sent";
    EXPECT_EQ(server->get("/_test/parts").at("parts").get<int>(), 0);
}

// The server's built-in invite carries no participant number, so its claim
// is answered without a task: the blocking page says so in the participant's
// language, and nothing about this computer's records.
class ClaimAnsweredWithoutATask : public ParticipantApplicationEndToEnd,
                                  public testing::WithParamInterface<std::string> {};

TEST_P(ClaimAnsweredWithoutATask, StopsOnABlockingPageThatSaysTheAnswerHeldNoTask) {
    if (isTestChild()) return runClaimAnsweredWithoutATask();
    EXPECT_EQ(runChild(GetParam()), 0) << "the child's walk";
    EXPECT_FALSE(fs::exists(root->path / "campaign.json")) << "nothing saved of a claim without a task";
}

class SignedOutElsewhere : public ParticipantApplicationEndToEnd, public testing::WithParamInterface<std::string> {};

TEST_P(SignedOutElsewhere, PrepareStopsOnABlockingPageThatSaysSoAndToSignInAgain) {
    if (isTestChild()) return runSignedOutElsewhere();
    EXPECT_EQ(runChild(GetParam()), 0) << "the child's walk";
}

// The smallest screen the window is laid out for.
class OnTheSmallestScreen : public ParticipantApplicationEndToEnd {
protected:
    OnTheSmallestScreen() : ParticipantApplicationEndToEnd(900, 620) {}
};

// A camera another program holds, whose driver answers EBUSY at its open
// though it lists the camera: the participant reads that the camera is in
// use and to close other camera apps, and the log names EBUSY.
TEST_F(OnTheSmallestScreen, ACameraAnotherProgramHoldsIsNamedInUseAndTheLogNamesEBUSY) {
    if (isTestChild()) return runCameraHeldByAnotherProgram();
    const EmulatedUVCCamera webcam(root->path / "webcam");
    EXPECT_EQ(runChild("", {{"LD_PRELOAD", DIVOR_BUSY_CAMERA},
                            {"DIVOR_TEST_VIDEO_CLASS", (root->path / "webcam" / "class" / "video4linux").string()},
                            {"ZORUZO_DIVOR_SYNTHETIC_CAMERA", "0"}}),
              0)
        << "the child's walk";
    EXPECT_TRUE(folders(data() / "sessions").empty()) << "nothing recorded";
}

// A quit asked for once the sessions folder can no longer be listed, with no
// window manager: the card beside the question tells no other story, and
// the keyboard comes back to the window when Esc closes the question.
class QuitOverAFolderThatBecameUnreadable : public OnTheSmallestScreen,
                                           public testing::WithParamInterface<std::string> {};

TEST_P(QuitOverAFolderThatBecameUnreadable, TheCardSaysWhatTheQuestionSaysAndCtrlQWorksAfterEsc) {
    if (isTestChild()) return runQuitOverAFolderThatBecameUnreadable();
    requireInstalledProgram("xdotool");
    fs::create_directories(data() / "sessions");
    EXPECT_EQ(runChild(GetParam(),
                       RefusingFileSystem::unlistableFolder(data() / "sessions", root->path / "sessions-refused")),
              0)
        << "the child's walk";
}

INSTANTIATE_TEST_SUITE_P(InEachLanguage, QuitOverAFolderThatBecameUnreadable, testing::Values("en", "zh"),
                         [](const testing::TestParamInfo<std::string>& language) {
                             return language.param == "zh" ? "Chinese" : "English";
                         });

// A participant with only a keyboard declines on the smallest screen: the
// key on "Decline and quit" declines and nothing is written.
class ConsentDeclinedByTheKeyboard : public OnTheSmallestScreen, public testing::WithParamInterface<std::string> {};

TEST_P(ConsentDeclinedByTheKeyboard, EndsDeclinedWithNoTokenAndNoCampaign) {
    if (isTestChild()) return runConsentDeclinedByTheKeyboard();
    requireInstalledProgram("xdotool");
    EXPECT_EQ(runChild(GetParam()), 0) << "the child's walk";
}

INSTANTIATE_TEST_SUITE_P(InEachLanguage, ConsentDeclinedByTheKeyboard, testing::Values("en", "zh"),
                         [](const testing::TestParamInfo<std::string>& language) {
                             return language.param == "zh" ? "Chinese" : "English";
                         });

// The workspace with only a keyboard on the smallest screen: where the
// keyboard starts, Return on a focused button, the keyboard back after a
// sheet and an alert, and the window's size through language switches.
class WorkspaceByTheKeyboard : public OnTheSmallestScreen, public testing::WithParamInterface<std::string> {};

TEST_P(WorkspaceByTheKeyboard, StartsOnPrepareAndGetsTheKeyboardBackAfterEveryQuestion) {
    if (isTestChild()) return runWorkspaceByTheKeyboard();
    requireInstalledProgram("xdotool");
    EXPECT_EQ(runChild(GetParam()), 0) << "the child's walk";
}

INSTANTIATE_TEST_SUITE_P(InEachLanguage, WorkspaceByTheKeyboard, testing::Values("en", "zh"),
                         [](const testing::TestParamInfo<std::string>& language) {
                             return language.param == "zh" ? "Chinese" : "English";
                         });

// A language switch while refused starts keep asking the window to come
// forward: the window is whole in the new language at once, menu bar and
// page, and nothing in it moves or is drawn otherwise later.
TEST_F(OnTheSmallestScreen, ALanguageSwitchWhileStartsAskToComeForwardIsWholeAtOnce) {
    if (isTestChild()) return runLanguageSwitchWhileStartsAskToComeForward();
    EXPECT_EQ(runChild(), 0) << "the child's walk";
}

INSTANTIATE_TEST_SUITE_P(InEachLanguage, SignedOutElsewhere, testing::Values("en", "zh"),
                         [](const testing::TestParamInfo<std::string>& language) {
                             return language.param == "zh" ? "Chinese" : "English";
                         });

INSTANTIATE_TEST_SUITE_P(InEachLanguage, ClaimAnsweredWithoutATask, testing::Values("en", "zh"),
                         [](const testing::TestParamInfo<std::string>& language) {
                             return language.param == "zh" ? "Chinese" : "English";
                         });

}  // namespace
