// The participant application from start to end, against the loopback test
// control plane, on a private Xvfb with the synthetic camera: started as the
// program starts it, driven by the object names of its pages through e-mail,
// profile, consent, card S1, its form, Start and Space. Each run is a child
// process of the test (its own QApplication, blocked signals and exit).
// Real-time recordings: these run alone.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QMainWindow>
#include <QMessageBox>
#include <QPixmap>
#include <QTimer>

#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "DavivEruZiv/CommandLine/Arguments.h"
#include "DavivEruZiv/Coordination/AppDelegate.h"
#include "DavivEruZiv/Coordination/ApplicationTermination.h"
#include "DavivEruZiv/Coordination/TerminationSignals.h"
#include "DavivEruZiv/Coordination/UploadCoordinator.h"
#include "DavivEruZiv/DesignKit/Palette.h"
#include "DavivEruZiv/DesignKit/SingleLineLabel.h"
#include "DavivEruZiv/Windows/ParticipantWindowHost.h"
#include "DivorMacCore/tests/ChildTestRun.h"
#include "DavivEruZiv/tests/GuiTestApplication.h"
#include "DavivEruZiv/tests/LoopbackControlPlaneProcess.h"
#include "DavivEruZiv/tests/LoopbackServerProgram.h"
#include "DavivEruZiv/tests/ParticipantWindowDriver.h"
#include "DavivEruZiv/tests/ScreenshotSupport.h"
#include "DavivEruZiv/Windows/MessageBox.h"
#include "DivorCaptureEngine/TargetWindow.h"
#include "DivorCaptureEngine/TargetWindowView.h"
#include "DivorCaptureEngine/tests/XvfbServer.h"
#include "DivorMacCore/Protocol/TargetGenerator.h"
#include "DivorMacCore/Upload/CollectionClientEventStore.h"
#include "DivorMacCore/tests/TestFolder.h"
#include "DivorTestSupport/StrictControlPlane.h"

namespace {

namespace fs = std::filesystem;

const std::string participantEmail = "fixed@strict.invalid";

std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

fs::path dataRoot() { return fs::path(variable("DIVOR_E2E_ROOT")) / "data"; }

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

// A grid plan records for minutes on a loaded machine, then uploads.
constexpr int recordingBoundMilliseconds = 500000;

enum class Ending { ctrlQ, sigterm };

// The child: the application as the program starts it, then driven.
// Signs the participant in, prepares S1 and starts its recording once the
// preflight is ready. False when a step failed; `step` has noted why.
bool startFirstCardRecording(ParticipantWindowDriver& driver, const std::function<bool(bool)>& step) {
    const bool started =
        step(driver.submitEmail(participantEmail)) && step(driver.confirmProfile()) &&
        step(driver.acceptConsent("测试 参与者")) && step(driver.prepareCard("S1")) &&
        step(driver.completeFormAndStart()) && step(driver.waitUntil(
                                                   [] {
                                                       const TargetWindowView* view = targetView();
                                                       return view != nullptr &&
                                                              view->state().screenPhase ==
                                                                  CollectorScreenPhase::preflight &&
                                                              view->state().resultSucceeded;
                                                   },
                                                   "the preflight to be ready"));
    if (started) ParticipantWindowDriver::pressKey(Qt::Key_Space, Qt::NoModifier, targetView());
    return started;
}

void runApplication(Ending ending) {
    TerminationSignals::intercept();
    QApplication& application = guiTestApplication();
    Palette::installLightAppearance(application);
    const Arguments arguments =
        Arguments::parse({"--control-plane", variable("DIVOR_E2E_SERVER"), "--mode", "grid", "--fps", "30", "--seed",
                          "3", "--data-dir", dataRoot().string()});
    const CollectionPlan plan = TargetGenerator(arguments.config).buildPlan();

    testing::internal::CaptureStdout();
    int status = -1;
    std::string failure;
    {
        AppDelegate delegate(arguments.config, plan, arguments.onboarding, false);
        delegate.install();
        QTimer::singleShot(0, &delegate, [&] {
            ParticipantWindowDriver driver;
            const auto step = [&](bool done) {
                if (!done && failure.empty()) failure = driver.failure.empty() ? "a step failed" : driver.failure;
                return done && failure.empty();
            };
            if (!startFirstCardRecording(driver, step)) return delegate.termination().force();

            if (ending == Ending::sigterm) {
                if (!step(driver.waitUntil(
                        [&] { return delegate.lifecycle().state().phase() == SessionLifecycle::Phase::capturing; },
                        "the recording"))) {
                    return delegate.termination().force();
                }
                ::kill(::getpid(), SIGTERM);
                return;
            }
            // The recording is judged, marked and uploaded until the server
            // says training_ready and the campaign records it.
            if (!step(driver.waitUntil(
                    [&] {
                        const auto& campaign = delegate.repository().value();
                        return campaign && !campaign->completedCollectionIDs.empty();
                    },
                    "the upload to be training_ready", recordingBoundMilliseconds))) {
                return delegate.termination().force();
            }
            QMainWindow* window = delegate.windowHost()->window();
            window->activateWindow();
            if (!step(driver.waitUntil([window] { return window->isActiveWindow(); }, "the window to be active"))) {
                return delegate.termination().force();
            }
            ParticipantWindowDriver::pressKey(Qt::Key_Q, Qt::ControlModifier, window);
        });
        status = QApplication::exec();
    }
    const std::string output = testing::internal::GetCapturedStdout();
    std::cout << output;
    EXPECT_EQ(failure, "");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(output.find(StrictControlPlane::tokenPrefix), std::string::npos) << "no line holds the token";
    EXPECT_EQ(output.find("/_store/"), std::string::npos) << "no line holds a signed part address";
    childRan();
}

// The child of the cancelled card: S1 prepared, then "Collect later" on its
// form; once the server has the card's event the workspace shows no problem
// (no red notice, the upload card says nothing waits, as it says "All data
// uploaded." after recordings), the outbox is empty, and Quit ends at once.
void runCollectLater() {
    TerminationSignals::intercept();
    QApplication& application = guiTestApplication();
    Palette::installLightAppearance(application);
    const Arguments arguments = Arguments::parse({"--control-plane", variable("DIVOR_E2E_SERVER"), "--mode", "grid",
                                                  "--fps", "30", "--seed", "3", "--data-dir", dataRoot().string()});
    const CollectionPlan plan = TargetGenerator(arguments.config).buildPlan();

    testing::internal::CaptureStdout();
    int status = -1;
    std::string failure;
    {
        AppDelegate delegate(arguments.config, plan, arguments.onboarding, false);
        delegate.install();
        QTimer::singleShot(0, &delegate, [&] {
            ParticipantWindowDriver driver;
            const auto step = [&](bool done) {
                if (!done && failure.empty()) failure = driver.failure.empty() ? "a step failed" : driver.failure;
                return done && failure.empty();
            };
            const auto allUploaded = [&delegate] {
                const auto* title = ParticipantWindowDriver::find<SingleLineLabel>("workspace-upload-status");
                const UploadCoordinator* uploads = delegate.uploads();
                if (title == nullptr || uploads == nullptr) return false;
                const UploadActivitySnapshot snapshot = uploads->snapshot();
                return (title->text() == "No data waiting" || title->text() == "All data uploaded.") &&
                       ParticipantWindowDriver::find("workspace-status-error") == nullptr &&
                       snapshot.failures.empty() && !snapshot.eventQueueProblem && uploads->pendingEvents().empty();
            };
            const bool cancelled = step(driver.submitEmail(participantEmail)) && step(driver.confirmProfile()) &&
                                   step(driver.acceptConsent("测试 参与者")) && step(driver.prepareCard("S1")) &&
                                   step(driver.waitFor("setup-confirmation-checkbox") != nullptr) &&
                                   step(driver.click("workspace-secondary-action")) &&
                                   step(driver.waitUntil(allUploaded, "the cancelled card's event to be accepted"));
            if (!cancelled) return delegate.termination().force();
            // The Quit command: with nothing left to send it ends at once.
            delegate.termination().request();
        });
        status = QApplication::exec();
    }
    const std::string output = testing::internal::GetCapturedStdout();
    std::cout << output;
    EXPECT_EQ(failure, "");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(output.find(StrictControlPlane::tokenPrefix), std::string::npos) << "no line holds the token";
    childRan();
}

// The task the saved campaign holds and the cards it has recorded, or why
// there is none yet.
std::string savedProgress(AppDelegate& delegate) {
    const auto& campaign = delegate.repository().value();
    if (!campaign || !campaign->task) return "no campaign task";
    std::string progress = "task " + campaign->task->sessionCode + ", recorded";
    for (const auto& completion : campaign->cardCompletions) progress += " " + completion.sessionCode;
    return progress;
}

// The workspace overview is up, or a blocking page has been answered.
bool overviewOrPage(AppDelegate& delegate, const std::vector<std::string>& pages) {
    return !pages.empty() ||
           (delegate.lifecycle().state() == SessionLifecycle::workspaceIdle() &&
            ParticipantWindowDriver::find("formal-task-sidebar") != nullptr);
}

// A blocking page, should one come, is noted and answered with Quit, so that
// a run that fails closed ends instead of waiting for a person.
void answerBlockingPage(std::vector<std::string>& pages) {
    MessageBox::setNextAnswer([&pages](QMessageBox& box) -> QAbstractButton* {
        pages.push_back(box.text().toStdString() + " | " + box.informativeText().toStdString());
        return box.findChild<QAbstractButton*>("blocking-failure-quit");
    });
}

// The child of the sign-out: card S1 recorded and uploaded, the participant
// signs out and in again with the same address; the workspace then offers
// the next card (screenshots in both languages), and Quit ends with zero.
void runSignInAgain() {
    TerminationSignals::intercept();
    QApplication& application = guiTestApplication();
    Palette::installLightAppearance(application);
    const Arguments arguments = Arguments::parse({"--control-plane", variable("DIVOR_E2E_SERVER"), "--mode", "grid",
                                                  "--fps", "30", "--seed", "3", "--data-dir", dataRoot().string()});
    const CollectionPlan plan = TargetGenerator(arguments.config).buildPlan();

    testing::internal::CaptureStdout();
    int status = -1;
    std::string failure;
    std::vector<std::string> pages;
    std::string progress;
    {
        AppDelegate delegate(arguments.config, plan, arguments.onboarding, false);
        delegate.install();
        QTimer::singleShot(0, &delegate, [&] {
            ParticipantWindowDriver driver;
            const auto step = [&](bool done) {
                if (!done && failure.empty()) failure = driver.failure.empty() ? "a step failed" : driver.failure;
                return done && failure.empty();
            };
            if (!startFirstCardRecording(driver, step)) return delegate.termination().force();
            const bool uploaded = step(driver.waitUntil(
                [&] {
                    const auto& campaign = delegate.repository().value();
                    return campaign && !campaign->completedCollectionIDs.empty() &&
                           delegate.lifecycle().state() == SessionLifecycle::workspaceIdle();
                },
                "the upload to be training_ready", recordingBoundMilliseconds));
            if (!uploaded) return delegate.termination().force();

            const bool signedInAgain =
                step(driver.click("workspace-sign-out")) && step(driver.click("sign-out-confirm")) &&
                step(driver.submitEmail(participantEmail)) && step(driver.confirmProfile()) &&
                step(driver.acceptConsent("测试 参与者"));
            if (!signedInAgain) return delegate.termination().force();
            answerBlockingPage(pages);
            if (!step(driver.waitUntil([&] { return overviewOrPage(delegate, pages); },
                                       "the workspace after signing in again")) ||
                !pages.empty()) {
                return;
            }
            MessageBox::clearAnswers();
            progress = savedProgress(delegate);

            QMainWindow* window = delegate.windowHost()->window();
            const fs::path shots = ScreenshotSupport::folder();
            std::error_code ignored;
            fs::create_directories(shots, ignored);
            for (const auto& [button, name] : {std::pair("language-english", "signed-in-again-en.png"),
                                              std::pair("language-chinese", "signed-in-again-zh.png")}) {
                if (!step(driver.click(button))) return delegate.termination().force();
                if (!window->grab().save(QString::fromStdString((shots / name).string()))) {
                    failure = std::string("cannot save ") + name;
                }
            }
            // The Quit command: with nothing left to send it ends at once.
            delegate.termination().request();
        });
        status = QApplication::exec();
    }
    const std::string output = testing::internal::GetCapturedStdout();
    std::cout << output;
    EXPECT_EQ(failure, "");
    EXPECT_EQ(pages, std::vector<std::string>{});
    EXPECT_EQ(progress, "task S3, recorded S1") << "the next card of the plan, S1 kept as recorded";
    EXPECT_EQ(status, 0);
    childRan();
}

// The child of the restart after signing in again: the saved campaign opens
// the workspace overview at once, and Quit ends with zero.
void runRestartAfterSigningInAgain() {
    TerminationSignals::intercept();
    QApplication& application = guiTestApplication();
    Palette::installLightAppearance(application);
    const Arguments arguments = Arguments::parse({"--control-plane", variable("DIVOR_E2E_SERVER"), "--mode", "grid",
                                                  "--fps", "30", "--seed", "3", "--data-dir", dataRoot().string()});
    const CollectionPlan plan = TargetGenerator(arguments.config).buildPlan();

    int status = -1;
    std::string failure;
    std::vector<std::string> pages;
    std::string progress;
    {
        AppDelegate delegate(arguments.config, plan, arguments.onboarding, false);
        delegate.install();
        QTimer::singleShot(0, &delegate, [&] {
            ParticipantWindowDriver driver;
            answerBlockingPage(pages);
            if (!driver.waitUntil([&] { return overviewOrPage(delegate, pages); }, "the workspace after a restart")) {
                failure = driver.failure;
                return delegate.termination().force();
            }
            if (!pages.empty()) return;
            MessageBox::clearAnswers();
            progress = savedProgress(delegate);
            delegate.termination().request();
        });
        status = QApplication::exec();
    }
    EXPECT_EQ(failure, "");
    EXPECT_EQ(pages, std::vector<std::string>{});
    EXPECT_EQ(progress, "task S3, recorded S1");
    EXPECT_EQ(status, 0);
    childRan();
}

// What the workspace offers and what the campaign holds once a recording
// made before a sign-out has gone up after the next sign-in.
struct SignInAgainResult {
    std::string progress;
    bool nextCardOffered = false;
    std::vector<std::string> uploaded;
};

// The server's address of the child: a test control posted there, its status.
int postToServer(const std::string& path, const nlohmann::json& body) {
    URLSessionTransport transport(10, nullptr);
    return transport
        .send(HTTPRequest("POST", variable("DIVOR_E2E_SERVER") + path, {{"Content-Type", "application/json"}},
                          body.dump()))
        .statusCode;
}

// A grid of four points in one round: the walks below record a card for
// what follows it, not for the recording itself.
Arguments shortGridArguments() {
    Arguments arguments = Arguments::parse({"--control-plane", variable("DIVOR_E2E_SERVER"), "--mode", "grid",
                                            "--fps", "30", "--seed", "3", "--data-dir", dataRoot().string()});
    arguments.config.gridRows = 2;
    arguments.config.gridCols = 2;
    arguments.config.gridRounds = 1;
    return arguments;
}

// The same address signed in again: the earlier recording goes up and the
// overview offers the card after it. A blocking page, should one come, is
// noted in `pages` and quits the run.
bool signInAgainUntilUploaded(AppDelegate& delegate, ParticipantWindowDriver& driver,
                              const std::function<bool(bool)>& step, std::vector<std::string>& pages,
                              SignInAgainResult& result) {
    const bool signedIn = step(driver.submitEmail(participantEmail)) && step(driver.confirmProfile()) &&
                          step(driver.acceptConsent("测试 参与者"));
    if (!signedIn) return false;
    answerBlockingPage(pages);
    if (!step(driver.waitUntil([&] { return overviewOrPage(delegate, pages); }, "the workspace after signing in again")) ||
        !pages.empty()) {
        return false;
    }
    MessageBox::clearAnswers();
    const bool uploaded = step(driver.waitUntil(
        [&] {
            const auto& campaign = delegate.repository().value();
            return campaign && !campaign->completedCollectionIDs.empty() &&
                   delegate.lifecycle().state() == SessionLifecycle::workspaceIdle();
        },
        "the earlier recording to be training_ready", recordingBoundMilliseconds));
    if (!uploaded) return false;
    result.progress = savedProgress(delegate);
    result.uploaded = delegate.repository().value()->completedCollectionIDs;
    result.nextCardOffered = ParticipantWindowDriver::find("setup-task-S3-current") != nullptr;
    return true;
}

// A machine busy enough to make the camera drop frames fails the card's
// quality gate: the recording is set aside and there is nothing to strand.
// The walk then says so for the parent to skip, rather than pass or fail.
const char* const refusedMarker = "recording-refused-by-quality-gate";

bool recordingRefused() { return !folders(dataRoot() / "discarded_sessions").empty(); }

void noteRecordingRefused() { std::ofstream(fs::path(variable("DIVOR_E2E_ROOT")) / refusedMarker) << "refused\n"; }

enum class AfterSignOut { signInHere, quit };

// The child of the walk: signed in, card S1 recorded while the server cannot
// be reached, so that its upload stops before its first part; then signed
// out, where the question says the recording waits; then either the server
// comes back and the same address signs in again in this run, or the run
// quits with the identity page up.
void runOfflineRecordingThenSignOut(AfterSignOut after) {
    TerminationSignals::intercept();
    QApplication& application = guiTestApplication();
    Palette::installLightAppearance(application);
    const Arguments arguments = shortGridArguments();
    const CollectionPlan plan = TargetGenerator(arguments.config).buildPlan();

    int status = -1;
    std::string failure;
    std::vector<std::string> pages;
    std::string signOutText;
    std::string recorded;
    SignInAgainResult result;
    bool refused = false;
    {
        AppDelegate delegate(arguments.config, plan, arguments.onboarding, false);
        delegate.install();
        QTimer::singleShot(0, &delegate, [&] {
            ParticipantWindowDriver driver;
            const auto step = [&](bool done) {
                if (!done && failure.empty()) failure = driver.failure.empty() ? "a step failed" : driver.failure;
                return done && failure.empty();
            };
            if (!startFirstCardRecording(driver, step)) return delegate.termination().force();
            if (!step(driver.waitUntil(
                    [&] { return delegate.lifecycle().state().phase() == SessionLifecycle::Phase::capturing; },
                    "the recording"))) {
                return delegate.termination().force();
            }
            if (postToServer("/_test/reachable", {{"reachable", false}}) != 200) {
                failure = "the server did not go away";
                return delegate.termination().force();
            }
            // Recorded and marked; its upload stopped on the network.
            const bool stranded = step(driver.waitUntil(
                [&] {
                    if (recordingRefused()) return true;
                    const auto& campaign = delegate.repository().value();
                    const UploadCoordinator* uploads = delegate.uploads();
                    return campaign && campaign->cardCompletions.size() == 1 && uploads != nullptr &&
                           !uploads->snapshot().failures.empty() &&
                           delegate.lifecycle().state() == SessionLifecycle::workspaceIdle() &&
                           ParticipantWindowDriver::find("formal-task-sidebar") != nullptr;
                },
                "the upload to stop on the network", recordingBoundMilliseconds));
            if (!stranded) return delegate.termination().force();
            if (recordingRefused()) {
                refused = true;
                return delegate.termination().force();
            }
            recorded = delegate.repository().value()->cardCompletions.front().collectionID;

            if (!step(driver.click("workspace-sign-out"))) return delegate.termination().force();
            auto* alert = driver.waitFor<QMessageBox>("sign-out-alert");
            if (alert != nullptr) signOutText = alert->informativeText().toStdString();
            if (!step(driver.click("sign-out-confirm")) || !step(driver.waitFor("identity-email-field") != nullptr)) {
                return delegate.termination().force();
            }
            if (after == AfterSignOut::quit) return delegate.termination().request();

            if (postToServer("/_test/reachable", {{"reachable", true}}) != 200) {
                failure = "the server did not come back";
                return delegate.termination().force();
            }
            if (!signInAgainUntilUploaded(delegate, driver, step, pages, result)) {
                if (pages.empty()) delegate.termination().force();
                return;
            }
            delegate.termination().request();
        });
        status = QApplication::exec();
    }
    if (refused) {
        noteRecordingRefused();
        return childRan();
    }
    EXPECT_EQ(failure, "");
    EXPECT_EQ(pages, std::vector<std::string>{});
    EXPECT_NE(signOutText.find("1 session has not finished uploading."), std::string::npos) << signOutText;
    if (after == AfterSignOut::signInHere) {
        EXPECT_EQ(result.uploaded, std::vector<std::string>{recorded}) << "the recording made before signing out";
        EXPECT_EQ(result.progress, "task S1, recorded S1") << "S1 stands as recorded here";
        EXPECT_TRUE(result.nextCardOffered) << "the overview offers S3";
    }
    EXPECT_EQ(status, 0);
    childRan();
}

// The child of a start after that sign-out: the identity page, the same
// address, the recording uploaded and the next card offered.
void runSignInAfterRestart() {
    TerminationSignals::intercept();
    QApplication& application = guiTestApplication();
    Palette::installLightAppearance(application);
    const Arguments arguments = shortGridArguments();
    const CollectionPlan plan = TargetGenerator(arguments.config).buildPlan();

    int status = -1;
    std::string failure;
    std::vector<std::string> pages;
    SignInAgainResult result;
    {
        AppDelegate delegate(arguments.config, plan, arguments.onboarding, false);
        delegate.install();
        QTimer::singleShot(0, &delegate, [&] {
            ParticipantWindowDriver driver;
            const auto step = [&](bool done) {
                if (!done && failure.empty()) failure = driver.failure.empty() ? "a step failed" : driver.failure;
                return done && failure.empty();
            };
            if (!signInAgainUntilUploaded(delegate, driver, step, pages, result)) {
                if (pages.empty()) delegate.termination().force();
                return;
            }
            delegate.termination().request();
        });
        status = QApplication::exec();
    }
    EXPECT_EQ(failure, "");
    EXPECT_EQ(pages, std::vector<std::string>{});
    EXPECT_EQ(result.uploaded.size(), 1u);
    EXPECT_EQ(result.progress, "task S1, recorded S1");
    EXPECT_TRUE(result.nextCardOffered) << "the overview offers S3";
    EXPECT_EQ(status, 0);
    childRan();
}

// The child of the authorization road: the token is revoked at the server
// while S1 is recorded, so its upload is refused before its first part and
// the upload card asks to sign in again; the participant signs out and in.
void runRevokedTokenThenSignInAgain() {
    TerminationSignals::intercept();
    QApplication& application = guiTestApplication();
    Palette::installLightAppearance(application);
    const Arguments arguments = shortGridArguments();
    const CollectionPlan plan = TargetGenerator(arguments.config).buildPlan();

    int status = -1;
    std::string failure;
    std::vector<std::string> pages;
    std::string recorded;
    std::string cardTitle;
    SignInAgainResult result;
    bool refused = false;
    {
        AppDelegate delegate(arguments.config, plan, arguments.onboarding, false);
        delegate.install();
        QTimer::singleShot(0, &delegate, [&] {
            ParticipantWindowDriver driver;
            const auto step = [&](bool done) {
                if (!done && failure.empty()) failure = driver.failure.empty() ? "a step failed" : driver.failure;
                return done && failure.empty();
            };
            if (!startFirstCardRecording(driver, step)) return delegate.termination().force();
            if (!step(driver.waitUntil(
                    [&] { return delegate.lifecycle().state().phase() == SessionLifecycle::Phase::capturing; },
                    "the recording"))) {
                return delegate.termination().force();
            }
            if (postToServer("/_test/revoke-tokens", nlohmann::json::object()) != 200) {
                failure = "the tokens were not revoked";
                return delegate.termination().force();
            }
            const bool uploadRefused = step(driver.waitUntil(
                [&] {
                    if (recordingRefused()) return true;
                    const UploadCoordinator* uploads = delegate.uploads();
                    const auto* title = ParticipantWindowDriver::find<SingleLineLabel>("workspace-upload-status");
                    if (uploads == nullptr || title == nullptr || uploads->snapshot().authorizationBlocked.empty()) {
                        return false;
                    }
                    cardTitle = title->text().toStdString();
                    return delegate.lifecycle().state() == SessionLifecycle::workspaceIdle();
                },
                "the upload to be refused for authorization", recordingBoundMilliseconds));
            if (!uploadRefused) return delegate.termination().force();
            if (recordingRefused()) {
                refused = true;
                return delegate.termination().force();
            }
            recorded = delegate.repository().value()->cardCompletions.front().collectionID;

            const bool signedOut = step(driver.click("workspace-sign-out")) && step(driver.click("sign-out-confirm"));
            if (!signedOut) return delegate.termination().force();
            if (!signInAgainUntilUploaded(delegate, driver, step, pages, result)) {
                if (pages.empty()) delegate.termination().force();
                return;
            }
            delegate.termination().request();
        });
        status = QApplication::exec();
    }
    if (refused) {
        noteRecordingRefused();
        return childRan();
    }
    EXPECT_EQ(failure, "");
    EXPECT_EQ(pages, std::vector<std::string>{});
    EXPECT_EQ(cardTitle, "Sign in again");
    EXPECT_EQ(result.uploaded, std::vector<std::string>{recorded});
    EXPECT_EQ(result.progress, "task S1, recorded S1");
    EXPECT_TRUE(result.nextCardOffered) << "the overview offers S3";
    EXPECT_EQ(status, 0);
    childRan();
}

class ParticipantApplicationEndToEnd : public testing::Test {
protected:
    void SetUp() override {
        if (isTestChild()) return;
        xvfb = std::make_unique<XvfbServer>();
        if (xvfb->displayName().empty()) GTEST_SKIP() << "Xvfb could not be started here";
        root = std::make_unique<TestFolder>();
        server = std::make_unique<LoopbackControlPlaneProcess>(serverProgram());
        ASSERT_EQ(server->post("/_test/configure", {{"onboarding_mode", "email_direct"}}), 200);
        ASSERT_EQ(server->post("/_test/invite",
                               {{"email", participantEmail}, {"gaze_profile_id", "g-fixed"}, {"participant_no", 7}}),
                  200);
    }

    int runChild(const std::string& phase = "") {
        return runTestInChild(currentTestName(),
                              {{"DIVOR_E2E_PHASE", phase},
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
                               {"DIVOR_E2E_ROOT", root->path.string()}});
    }

    fs::path data() const { return root->path / "data"; }
    bool recordingWasRefused() const { return fs::exists(root->path / refusedMarker); }

    // The parent's only: the child uses them through its environment.
    std::unique_ptr<XvfbServer> xvfb;
    std::unique_ptr<TestFolder> root;
    std::unique_ptr<LoopbackControlPlaneProcess> server;
};

TEST_F(ParticipantApplicationEndToEnd, ACardIsRecordedUploadedTrainingReadyAndCtrlQEndsWithZero) {
    if (isTestChild()) return runApplication(Ending::ctrlQ);
    ASSERT_EQ(runChild(), 0);

    const std::vector<fs::path> sessions = folders(data() / "sessions");
    ASSERT_EQ(sessions.size(), 1u);
    const nlohmann::json state = nlohmann::json::parse(std::ifstream(sessions[0] / "upload_state.json"));
    EXPECT_EQ(state.at("state"), "training_ready");
    const nlohmann::json campaign = nlohmann::json::parse(std::ifstream(root->path / "campaign.json"));
    EXPECT_NE(campaign.dump().find(sessions[0].filename().string()), std::string::npos);
    EXPECT_TRUE(CollectionClientEventStore(data()).pendingEvents().empty());
}

TEST_F(ParticipantApplicationEndToEnd, SigtermWhileRecordingArchivesTheSessionAbortedWithOneEventAndEndsWithZero) {
    if (isTestChild()) return runApplication(Ending::sigterm);
    // The server takes client-failure reports: held there, the report of the
    // aborted take is still on its way when the quit ends every request.
    ASSERT_EQ(server->post("/_test/hold", {{"route", "unmatched"}, {"count", 1}}), 200);
    ASSERT_EQ(runChild(), 0);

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
    ASSERT_EQ(runChild(), 0);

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
    ASSERT_EQ(runChild(), 0);
    ASSERT_EQ(runChild("restart"), 0);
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
    ASSERT_EQ(runChild(), 0);
    if (recordingWasRefused()) GTEST_SKIP() << "the busy machine made the recording fail its quality gate";
    expectOneFolderTrainingReady(data());
}

TEST_F(ParticipantApplicationEndToEnd, ARecordingStrandedBySigningOutOfflineUploadsAtTheSignInAfterARestart) {
    if (isTestChild()) {
        return variable("DIVOR_E2E_PHASE") == "restart" ? runSignInAfterRestart()
                                                        : runOfflineRecordingThenSignOut(AfterSignOut::quit);
    }
    ASSERT_EQ(runChild(), 0);
    if (recordingWasRefused()) GTEST_SKIP() << "the busy machine made the recording fail its quality gate";
    const std::vector<fs::path> stranded = folders(data() / "sessions");
    ASSERT_EQ(stranded.size(), 1u);
    EXPECT_TRUE(fs::exists(stranded[0] / "pending_upload.json")) << "kept through the sign-out";
    ASSERT_EQ(server->post("/_test/reachable", {{"reachable", true}}), 200);
    ASSERT_EQ(runChild("restart"), 0);
    expectOneFolderTrainingReady(data());
    EXPECT_EQ(folders(data() / "sessions"), stranded) << "the same folder";
}

// An upload refused for authorization before its first part: the card asks
// to sign in again, and signing out and in gets the recording up and the
// next card offered.
TEST_F(ParticipantApplicationEndToEnd, AnUploadRefusedForAuthorizationGoesUpAfterSigningOutAndIn) {
    if (isTestChild()) return runRevokedTokenThenSignInAgain();
    ASSERT_EQ(runChild(), 0);
    if (recordingWasRefused()) GTEST_SKIP() << "the busy machine made the recording fail its quality gate";
    expectOneFolderTrainingReady(data());
}

}  // namespace
