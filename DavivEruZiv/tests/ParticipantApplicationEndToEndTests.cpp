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

}  // namespace
