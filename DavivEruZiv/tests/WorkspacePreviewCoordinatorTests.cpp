// The workspace preview in process: every state opens the real workspace
// window on its in-memory back end and shows what the state is for (read by
// object name), on the offscreen platform and, in both languages with
// screenshots, on an Xvfb of the test's own; the update gate, the quit
// question while uploading, "Collect later", an injected claim failure, the
// preview's stop, and the application delegate with and without an
// installed program.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QEventLoop>
#include <QMainWindow>
#include <QMessageBox>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QTextDocument>
#include <QTimer>
#include <QWindow>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "DavivEruZiv/CommandLine/Arguments.h"
#include "DavivEruZiv/Copy/CopyTask.h"
#include "DavivEruZiv/Copy/CopyWorkspace.h"
#include "DavivEruZiv/DesignKit/Palette.h"
#include "DavivEruZiv/DesignKit/QtString.h"
#include "DavivEruZiv/DesignKit/WrappingLabel.h"
#include "DavivEruZiv/DesignKit/ZoruzoButton.h"
#include "DavivEruZiv/Preview/WorkspacePreviewAppDelegate.h"
#include "DavivEruZiv/Preview/WorkspacePreviewCoordinator.h"
#include "DavivEruZiv/Windows/MessageBox.h"
#include "DavivEruZiv/Windows/ParticipantWindowHost.h"
#include "DivorCaptureEngine/tests/XvfbServer.h"
#include "DivorMacCore/Upload/CollectionClientEventStore.h"
#include "DivorMacCore/tests/CapturedStandardOutput.h"
#include "DivorMacCore/tests/TestFolder.h"
#include "GuiTestApplication.h"
#include "LanguageScope.h"
#include "ScreenshotSupport.h"

namespace {

namespace fs = std::filesystem;
using Options = WorkspacePreviewCoordinator::Options;

// Splits the screenshot test into two roles. Unset, the test is the parent that starts an X server
// and runs itself again on it; set, it is the child that opens the windows. Only the presence of
// the variable is looked at, so even an empty value selects the child.
constexpr const char* previewChildRole = "DIVOR_PREVIEW_SCREENSHOT_CHILD";

// Runs the event loop until `done` holds; the bound only turns a preview
// that never gets there into a failure instead of a hang.
bool runUntil(const std::function<bool()>& done) {
    QEventLoop loop;
    QTimer check;
    // `done` is polled between the preview's own events: a zero-interval timer fires whenever the
    // loop has nothing else to deliver. The predicate may therefore run very many times and has to
    // be free of side effects.
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done()) loop.quit();
    });
    check.start(0);
    bool timedOut = false;
    QTimer bound;
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, &loop, [&] {
        timedOut = true;
        loop.quit();
    });
    bound.start(20000);
    // A condition that already holds returns without turning the loop once, so no event is
    // delivered in that case. A caller that needs pending events handled has to process them
    // itself, as `shoot` does before it grabs the window.
    if (!done()) loop.exec();
    // The condition is asked once more after the loop has ended, and a wait that hit the 20-second
    // bound fails even if the condition has come true by then.
    return !timedOut && done();
}

// One preview coordinator as a test drives it: no camera (the provider has
// none to give), the quit and the provided preview's stop counted.
class Preview {
public:
    // The callbacks capture `this`, so a Preview has to stay at its address for as long as its
    // coordinator lives. The application object is made first because Qt allows no widget without
    // one. `adjust` runs after the defaults are set, so a test can replace any of them, and before
    // the options are moved into the coordinator.
    explicit Preview(const std::string& state, const std::function<void(Options&)>& adjust = {}) {
        guiTestApplication();
        Options options;
        options.previewSessionProvider = [](const SessionSetupWindowController::Mode&) { return nullptr; };
        options.stopProvidedPreview = [this] { ++providedStops; };
        options.onQuit = [this] { ++quits; };
        options.onCheckForUpdates = [this] { ++updateChecks; };
        if (adjust) adjust(options);
        coordinator = std::make_unique<WorkspacePreviewCoordinator>(state, std::move(options));
    }

    // Null when the task flow holds no workspace, which the tests expect after `stop()` and after
    // a failure. Predicates polled by `runUntil` have to allow for that.
    SessionSetupWindowController* workspace() const {
        return dynamic_cast<SessionSetupWindowController*>(coordinator->workflow()->tasks().workspace());
    }
    QMainWindow* window() const { return coordinator->windowHost()->window(); }
    template <class Widget>
    Widget* find(const char* name) const {
        // Searches the whole tree below the window and also finds hidden widgets, so a non-null
        // result says nothing about visibility; the tests ask for that separately.
        return window()->findChild<Widget*>(name);
    }
    QString uploadStatus() const {
        // A missing label reads as empty text rather than ending in a null dereference, so the
        // status can be polled while the window is still being filled.
        auto* label = find<WrappingLabel>("workspace-upload-status");
        return label ? label->text() : QString();
    }
    QString footerStatus() const {
        auto* label = find<WrappingLabel>("workspace-footer-status");
        return label ? label->text() : QString();
    }

    int quits = 0;
    int providedStops = 0;
    int updateChecks = 0;
    // Declared after the counters, so it is destroyed before them and a callback made during its
    // teardown still finds them alive. A test may also reset it early to look at what remains once
    // the preview is gone.
    std::unique_ptr<WorkspacePreviewCoordinator> coordinator;
};

const int barSteps = 1000;
// 27 / 56 * 1000 is 482.14, which rounds to 482. The operands are floating point because the
// integer division 27 / 56 would give 0.
const int uploadingBar = static_cast<int>(std::lround(27.0 / 56.0 * barSteps));

// Picks the language at each call, so it has to be called under the same LanguageScope as the
// preview it is compared with.
QString refused409() { return q(Copy::pick("服务器未接受数据（409）", "Server refused data (409)")); }

// What each state waits for before it is looked at.
bool settled(const Preview& preview, WorkspaceScenario scenario) {
    SessionSetupWindowController* workspace = preview.workspace();
    // The states without a condition of their own below count as settled as soon as the workspace
    // has a view.
    if (!workspace || !workspace->view()) return false;
    switch (scenario) {
    case WorkspaceScenario::preparation: return workspace->content().mode.isPreparation();
    case WorkspaceScenario::uploading: {
        auto* bar = preview.find<QProgressBar>("workspace-upload-progress");
        // Waits for exactly 482, not for "at least": a bar that moved past it between two polls
        // would run into the time bound.
        return bar && bar->value() == uploadingBar;
    }
    case WorkspaceScenario::failed: return preview.uploadStatus() == refused409();
    default: return true;
    }
}

// What each state is for, read off the participant window by object name
// in the current language.
void expectShown(const Preview& preview, WorkspaceScenario scenario) {
    using namespace Copy::Workspace;
    // The wait comes first because `settled` is what establishes that the workspace exists before
    // it is dereferenced below. A failed ASSERT leaves only this helper, not the test that called
    // it.
    ASSERT_TRUE(runUntil([&] { return settled(preview, scenario); })) << rawValue(scenario);
    SessionSetupWindowController& workspace = *preview.workspace();
    EXPECT_TRUE(preview.window()->isVisible());
    auto* primary = preview.find<ZoruzoButton>("workspace-primary-action");
    auto* secondary = preview.find<ZoruzoButton>("workspace-secondary-action");
    ASSERT_NE(primary, nullptr);
    ASSERT_NE(secondary, nullptr);
    auto* updates = preview.find<QPushButton>("workspace-check-updates");
    // Passes for a button that was never built as well as for one that was built and kept hidden.
    EXPECT_TRUE(!updates || !updates->isVisible()) << "the preview outside an installed program has no updates";
    EXPECT_EQ(workspace.content().card.code, initialCode(scenario));

    // There is no default branch, so a compiler that warns about unhandled enumerators can point
    // here when a scenario is added without checks.
    switch (scenario) {
    case WorkspaceScenario::available:
        EXPECT_EQ(preview.uploadStatus(), q(allUploadedTitle()));
        EXPECT_TRUE(primary->isEnabled());
        break;
    case WorkspaceScenario::preparation: {
        auto* form = preview.find<QWidget>("workspace-form-column");
        ASSERT_NE(form, nullptr);
        EXPECT_TRUE(form->isVisible());
        EXPECT_NE(preview.find<QWidget>("setup-field-grid"), nullptr) << "the preparation form of S5";
        EXPECT_EQ(secondary->title(), q(collectLater()));
        EXPECT_TRUE(secondary->isVisible());
        EXPECT_TRUE(secondary->isEnabled());
        break;
    }
    case WorkspaceScenario::uploading: {
        auto* bar = preview.find<QProgressBar>("workspace-upload-progress");
        EXPECT_EQ(bar->maximum(), barSteps);
        EXPECT_EQ(bar->value(), uploadingBar) << "27 of 56 parts";
        EXPECT_TRUE(preview.coordinator->services().hasOutstandingUpload());
        break;
    }
    case WorkspaceScenario::locked: {
        // Two steps that can each come up empty: the mode has to have an overview state, and that
        // state has to hold its Locked alternative. The expected texts are then derived from the
        // lock found there, so the footer and the blocking reason are both held against the same
        // lock.
        const SessionCardState* state = workspace.content().mode.overviewState();
        ASSERT_NE(state, nullptr);
        const auto* locked = std::get_if<SessionCardState::Locked>(&state->value);
        ASSERT_NE(locked, nullptr) << "S5 waits for its interval after S3";
        EXPECT_FALSE(primary->isEnabled());
        EXPECT_EQ(preview.footerStatus(), q(Copy::Task::lockReason(locked->lock)));
        EXPECT_EQ(workspace.blockingReason(), Copy::Task::lockReason(locked->lock));
        break;
    }
    case WorkspaceScenario::failed: {
        EXPECT_EQ(preview.uploadStatus(), refused409());
        // Drawn whole, the status code included: every line within the label.
        for (const char* name : {"workspace-upload-status", "workspace-upload-detail"}) {
            auto* label = preview.find<WrappingLabel>(name);
            ASSERT_NE(label, nullptr) << name;
            QTextDocument document;
            WrappingLabel::typeset(document, label->styledText());
            // Lays the label's text out again at the label's actual width and compares the height
            // this needs with the height it got. The document height is fractional and the label's
            // is whole pixels, hence the one pixel of tolerance: 40.4 fits a label of 40, 41.5
            // does not.
            document.setTextWidth(label->width());
            EXPECT_LE(document.size().height(), label->height() + 1) << name;
        }
        auto* action = preview.find<QPushButton>("workspace-upload-action");
        ASSERT_NE(action, nullptr);
        EXPECT_EQ(action->text(), q(retryUpload()));
        EXPECT_TRUE(action->isVisible());
        break;
    }
    case WorkspaceScenario::complete:
        EXPECT_EQ(preview.footerStatus(), q(allTasksComplete()));
        EXPECT_FALSE(primary->isEnabled());
        break;
    }
}

// Becomes part of the test name, where googletest accepts only letters, digits and underscores and
// no duplicates. The one-word scenario names meet that; a new name with a hyphen would not.
std::string scenarioName(const testing::TestParamInfo<WorkspaceScenario>& scenario) {
    return std::string(rawValue(scenario.param));
}

}  // namespace

// --- States ---

TEST(WorkspacePreviewCoordinator, StatesAreTheScenarioNamesTheCommandLineTakes) {
    // The comparison covers the order too, so reordering the scenarios fails here just as adding
    // one does.
    EXPECT_EQ(WorkspacePreviewCoordinator::states(),
              (std::vector<std::string>{"available", "preparation", "uploading", "locked", "failed", "complete"}));
    for (const std::string& state : WorkspacePreviewCoordinator::states()) {
        EXPECT_EQ(Arguments::parse({"--preview-workspace", state}).previewWorkspace, state);
    }
    LanguageScope english(AppLanguage::english);
    // The capital A makes this a name that is not in the list, and the result is `available`. The
    // preview is never started: the coordinator and its services already carry their scenario
    // after construction.
    const Preview unknown("Available");
    EXPECT_EQ(unknown.coordinator->scenario(), WorkspaceScenario::available);
    EXPECT_EQ(unknown.coordinator->services().scenario(), WorkspaceScenario::available);
}

class WorkspacePreviewState : public testing::TestWithParam<WorkspaceScenario> {};

TEST_P(WorkspacePreviewState, OpensTheWorkspaceOverItsInMemoryBackEnd) {
    LanguageScope english(AppLanguage::english);
    Preview preview(std::string(rawValue(GetParam())));
    preview.coordinator->start();
    EXPECT_FALSE(preview.coordinator->lastFailure());
    expectShown(preview, GetParam());
    EXPECT_EQ(preview.coordinator->services().tokenStore()->describesLocation(), "memory-only");
    EXPECT_EQ(preview.coordinator->services().campaignStore()->describesLocation(), "memory-only");
    // Preparation is the one state whose opening sends a claim to the back end, and it sends
    // exactly one. The others have to reach their screen without any.
    EXPECT_EQ(preview.coordinator->services().backend()->claimRequests(),
              GetParam() == WorkspaceScenario::preparation ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Preview, WorkspacePreviewState, testing::ValuesIn(allWorkspaceScenarios), scenarioName);

// --- Update gate, quitting, postponing, failures, stop ---

TEST(WorkspacePreviewCoordinator, UpdateChecksOnlyWhileNoUploadRuns) {
    LanguageScope english(AppLanguage::english);
    Preview available("available");
    // Having no upload is not enough: before `start()` the gate is closed even in the `available`
    // state.
    EXPECT_FALSE(available.coordinator->mayCheckUpdates()) << "still launching";
    available.coordinator->start();
    ASSERT_TRUE(runUntil([&] { return settled(available, WorkspaceScenario::available); }));
    EXPECT_TRUE(available.coordinator->mayCheckUpdates());

    // The first preview is still alive here, so the two coordinators exist side by side in one
    // process.
    Preview uploading("uploading");
    uploading.coordinator->start();
    ASSERT_TRUE(runUntil([&] { return settled(uploading, WorkspaceScenario::uploading); }));
    EXPECT_FALSE(uploading.coordinator->mayCheckUpdates());
}

TEST(WorkspacePreviewCoordinator, QuittingWhileUploadingAsksOnTheWorkspaceAndQuitNowEndsThroughOnQuit) {
    LanguageScope english(AppLanguage::english);
    Preview preview("uploading");
    preview.coordinator->start();
    ASSERT_TRUE(runUntil([&] { return settled(preview, WorkspaceScenario::uploading); }));

    QWidget* askedOn = nullptr;
    // The answer has to be in place before `shouldTerminate()` raises the question. The callback
    // stands in for the participant: it notes which window the box belongs to and returns the
    // button to press, found by object name.
    MessageBox::setNextAnswer([&](QMessageBox& box) -> QAbstractButton* {
        askedOn = box.parentWidget();
        EXPECT_EQ(box.objectName(), "quit-pending-alert");
        return box.findChild<QPushButton*>("quit-now");
    });
    // The reply is `cancel` although "quit now" is the answer given: this first request is turned
    // down, and the actual quit arrives later through `onQuit`. Only a request made after that
    // gets `now`.
    EXPECT_EQ(preview.coordinator->workflow()->quit().shouldTerminate(), QuitPolicyCoordinator::TerminateReply::cancel);
    ASSERT_TRUE(runUntil([&] { return preview.quits == 1; }));
    EXPECT_EQ(askedOn, preview.window()) << "a sheet on the workspace window";
    EXPECT_EQ(preview.coordinator->lifecycle().state(), SessionLifecycle::quitting(SessionQuitMode::immediately));
    // Waited for separately, since the upload may still be winding down at the moment `onQuit` is
    // called.
    ASSERT_TRUE(runUntil([&] { return !preview.coordinator->services().hasOutstandingUpload(); }))
        << "the running upload was cancelled";
    EXPECT_EQ(preview.coordinator->workflow()->quit().shouldTerminate(), QuitPolicyCoordinator::TerminateReply::now);
    // The second request was granted without another run through `onQuit`; the count would be 2
    // otherwise.
    EXPECT_EQ(preview.quits, 1);
    // Answers are set through static functions and so outlive the test; clearing them keeps a
    // leftover one from answering a later test's question.
    MessageBox::clearAnswers();
}

TEST(WorkspacePreviewCoordinator, CollectLaterLeavesOnePostponedEventAndNoFile) {
    LanguageScope english(AppLanguage::english);
    Preview preview("preparation");
    preview.coordinator->start();
    ASSERT_TRUE(runUntil([&] { return settled(preview, WorkspaceScenario::preparation); }));

    preview.find<ZoruzoButton>("workspace-secondary-action")->click();
    const auto& events = preview.coordinator->services().backend()->events();
    ASSERT_TRUE(runUntil([&] { return !events.empty(); }));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events.front().outcome, CollectionClientEventOutcome::postponed);
    EXPECT_EQ(events.front().reason, CollectionClientEventReason::conditionsUnavailable);
    // Kept as a local path because the services it comes from are gone by the time the directory
    // is looked for again.
    const fs::path root = preview.coordinator->services().dataRoot();
    // A new store opened on the same root sees what is on disk, not what the preview's own store
    // remembers.
    EXPECT_TRUE(CollectionClientEventStore(root).pendingEvents().empty()) << "delivered and removed";
    ASSERT_TRUE(runUntil([&] { return preview.workspace() && !preview.workspace()->content().mode.isPreparation(); }));
    EXPECT_EQ(preview.coordinator->lifecycle().state(), SessionLifecycle::workspaceIdle());
    EXPECT_FALSE(preview.coordinator->lastFailure());

    // Destroys the preview inside the test, so that what its teardown leaves behind can be
    // checked.
    preview.coordinator.reset();
    EXPECT_FALSE(fs::exists(root)) << "the data directory goes with the preview";
}

TEST(WorkspacePreviewCoordinator, AnInjectedClaimFailurePrintsOneLineWithTheErrorTypeOnly) {
    LanguageScope english(AppLanguage::english);
    Preview preview("available", [](Options& options) {
        options.adjustIdentity = [](IdentityConsentCoordinator::Dependencies dependencies) {
            // Replaces the claim alone and hands the other dependencies back as they came. The
            // completion is called with the error from inside the claim itself, so the failure
            // travels the same route as a refusal by a server. The message text is a marker that
            // must not turn up in the output.
            dependencies.claim = [](const std::string&, const std::optional<SessionCode>&,
                                    IdentityConsentCoordinator::TokenCompletion completion) {
                completion(std::make_exception_ptr(
                    ControlPlaneError(ControlPlaneError::Rejected{503, "secret server words"})));
            };
            return dependencies;
        };
    });
    preview.coordinator->start();
    ASSERT_TRUE(runUntil([&] { return settled(preview, WorkspaceScenario::available); }));

    // Capturing starts just before the click, so nothing printed during the start is counted. It
    // ends before the first ASSERT, since an early return with the capture still on would swallow
    // the output of later tests.
    captureStandardOutput();
    preview.find<ZoruzoButton>("workspace-primary-action")->click();
    const bool failed = runUntil([&] { return preview.coordinator->lastFailure() != nullptr; });
    const std::string output = capturedStandardOutput();
    ASSERT_TRUE(failed);
    EXPECT_EQ(output, "[WorkspacePreview] stopped at session: ControlPlaneError\n");
    EXPECT_EQ(output.find("secret"), std::string::npos);
    // After a failure the window object still exists and is merely hidden, while the workspace
    // inside it is gone.
    EXPECT_FALSE(preview.window()->isVisible()) << "no participant window after a failure";
    EXPECT_EQ(preview.workspace(), nullptr);
    EXPECT_EQ(preview.coordinator->lifecycle().state(), SessionLifecycle::quitting(SessionQuitMode::immediately));
    EXPECT_EQ(preview.coordinator->workflow()->quit().shouldTerminate(), QuitPolicyCoordinator::TerminateReply::now);
}

TEST(WorkspacePreviewCoordinator, StopEndsTheRunningUploadAndTheProvidedPreview) {
    LanguageScope english(AppLanguage::english);
    Preview preview("uploading");
    preview.coordinator->start();
    ASSERT_TRUE(runUntil([&] { return settled(preview, WorkspaceScenario::uploading); }));
    preview.coordinator->stop();
    // Checked straight after `stop()` with no event loop in between: the upload has to be ended by
    // the time the call returns.
    EXPECT_FALSE(preview.coordinator->services().hasOutstandingUpload());
    EXPECT_EQ(preview.providedStops, 1);
    EXPECT_EQ(preview.coordinator->lifecycle().state(), SessionLifecycle::quitting(SessionQuitMode::immediately));
    EXPECT_EQ(preview.workspace(), nullptr);
    EXPECT_EQ(preview.quits, 0) << "stopping is not a quit request";
}

// --- The application delegate ---

namespace {

// Both questions are answered with yes and the updater is passed in for either parameter, so only
// the `installed` flag can make the difference the test sees.
class CountingUpdater final : public UpdaterDriving {
public:
    bool checksForUpdates() const override { return true; }
    bool canCheckForUpdates() const override { return true; }
    void startUpdater() override { ++starts; }
    void checkForUpdates() override { ++checks; }
    int starts = 0;
    int checks = 0;
};

}  // namespace

class WorkspacePreviewDelegate : public testing::TestWithParam<bool> {};

TEST_P(WorkspacePreviewDelegate, UpdatesExistOnlyInTheInstalledProgram) {
    LanguageScope english(AppLanguage::english);
    guiTestApplication();
    const bool installed = GetParam();
    // Shared with the delegate, so the test can go on reading the counters after handing the
    // updater over.
    auto updater = std::make_shared<CountingUpdater>();
    std::vector<int> exits;
    WorkspacePreviewAppDelegate delegate("available", installed, updater, [&](int status) { exits.push_back(status); });
    EXPECT_EQ(delegate.applicationShouldTerminate(), WorkspacePreviewAppDelegate::Reply::now)
        << "nothing to ask before launch";
    delegate.applicationDidFinishLaunching();
    ASSERT_NE(delegate.coordinator(), nullptr);
    EXPECT_EQ(delegate.updateManager() != nullptr, installed);

    QMainWindow* window = delegate.coordinator()->windowHost()->window();
    // The button is waited for in both cases: outside an installed program it is built too, but
    // hidden.
    ASSERT_TRUE(runUntil([&] { return window->findChild<QPushButton*>("workspace-check-updates") != nullptr; }));
    EXPECT_EQ(window->findChild<QPushButton*>("workspace-check-updates")->isVisible(), installed);
    // With `installed` false the predicate holds at once; only the installed run waits for the
    // updater's start.
    ASSERT_TRUE(runUntil([&] { return !installed || updater->starts == 1; })) << "the updater starts once";
    if (installed) {
        window->findChild<QPushButton*>("workspace-check-updates")->click();
        ASSERT_TRUE(runUntil([&] { return updater->checks == 1; }));
    }
    EXPECT_NE(window->findChild<QAction*>("application-quit"), nullptr) << "Ctrl+Q on the participant window";

    // The one quit path: nothing pending in `available`, so the request ends
    // the loop with 0 once the preview has stopped.
    window->findChild<QAction*>("application-quit")->trigger();
    ASSERT_TRUE(runUntil([&] { return !exits.empty(); }));
    // Comparing the whole vector checks two things, that the exit was reported once and that its
    // status is 0.
    EXPECT_EQ(exits, std::vector<int>{0});
    EXPECT_EQ(delegate.coordinator()->lifecycle().state(), SessionLifecycle::quitting(SessionQuitMode::immediately));
}

INSTANTIATE_TEST_SUITE_P(Preview, WorkspacePreviewDelegate, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& installed) {
                             return installed.param ? std::string("Installed") : std::string("NotInstalled");
                         });

// A plain TEST beside the parameterized suite of the same name: the instances of that one are
// registered with the prefix `Preview/`, so the two stay separate suites.
TEST(WorkspacePreviewDelegate, ClosingTheWorkspaceAsksAboutTheUploadAndCancelKeepsThePreview) {
    LanguageScope english(AppLanguage::english);
    guiTestApplication();
    std::vector<int> exits;
    WorkspacePreviewAppDelegate delegate("uploading", false, nullptr, [&](int status) { exits.push_back(status); });
    delegate.applicationDidFinishLaunching();
    ASSERT_TRUE(runUntil([&] { return delegate.coordinator()->services().hasOutstandingUpload(); }));
    QMainWindow* window = delegate.coordinator()->windowHost()->window();

    int asked = 0;
    MessageBox::setNextAnswer([&](QMessageBox& box) -> QAbstractButton* {
        ++asked;
        EXPECT_EQ(box.parentWidget(), window);
        return box.findChild<QPushButton*>("quit-cancel");
    });
    window->close();
    // Waits for the question and also for the request to leave the queue. Closing again while the
    // first request was still queued would not test a new one.
    ASSERT_TRUE(runUntil([&] { return asked == 1 && !delegate.termination().requestQueued(); }));
    EXPECT_TRUE(exits.empty());
    EXPECT_TRUE(window->isVisible());
    // Cancelling leaves no trace of the request in the lifecycle, which is why a second close can
    // ask afresh.
    EXPECT_EQ(delegate.coordinator()->lifecycle().state(), SessionLifecycle::workspaceIdle());

    MessageBox::setNextAnswer([&](QMessageBox& box) -> QAbstractButton* {
        ++asked;
        return box.findChild<QPushButton*>("quit-now");
    });
    window->close();
    ASSERT_TRUE(runUntil([&] { return !exits.empty(); }));
    // One question for each close: the cancelled answer is not remembered for the second.
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(exits, std::vector<int>{0});
    EXPECT_FALSE(delegate.coordinator()->services().hasOutstandingUpload());
}

TEST(WorkspacePreviewDelegate, ASignalQuitsWithoutAskingEvenWhileUploading) {
    LanguageScope english(AppLanguage::english);
    guiTestApplication();
    std::vector<int> exits;
    WorkspacePreviewAppDelegate delegate("uploading", false, nullptr, [&](int status) { exits.push_back(status); });
    delegate.applicationDidFinishLaunching();
    ASSERT_TRUE(runUntil([&] { return delegate.coordinator()->services().hasOutstandingUpload(); }));
    // Here the capture only keeps the run's printed lines out of the test log; its text is
    // dropped. It too is ended before the ASSERT that may return early.
    captureStandardOutput();
    delegate.termination().force();
    const bool ended = runUntil([&] { return !exits.empty(); });
    capturedStandardOutput();
    ASSERT_TRUE(ended);
    EXPECT_EQ(exits, std::vector<int>{0});
    EXPECT_FALSE(delegate.coordinator()->services().hasOutstandingUpload());
    EXPECT_EQ(MessageBox::pendingAnswerCount(), 0);
}

// --- Screenshots on a real X server ---

namespace {

void shoot(WorkspaceScenario scenario, AppLanguage language) {
    // Comes before the preview is built, because the window's texts and the texts expected of it
    // are both picked in the current language.
    LanguageScope scope(language);
    // Gives for example `preview-locked-zh.png`. The parent run builds the same names on its own
    // to look for the files, so the two patterns have to change together.
    const std::string name = "preview-" + std::string(rawValue(scenario)) +
                             (language == AppLanguage::chinese ? "-zh" : "-en") + ".png";
    SCOPED_TRACE(name);
    Preview preview(std::string(rawValue(scenario)));
    preview.coordinator->start();
    QMainWindow* window = preview.window();
    ASSERT_TRUE(runUntil([&] { return window->isVisible(); }));
    // Visible is Qt's own flag, set by showing the window; exposure follows from the X server. The
    // event is waited for only if it has not come yet, since waiting for one already delivered
    // could run to the time limit.
    if (!window->windowHandle()->isExposed()) {
        ASSERT_TRUE(ScreenshotSupport::waitForEvent(window->windowHandle(), QEvent::Expose));
    }
    expectShown(preview, scenario);
    QCoreApplication::processEvents();
    // Renders the widgets into a pixmap instead of reading the screen. The events processed just
    // before let pending layout and repaint requests take effect first.
    const QPixmap shot = window->grab();
    ASSERT_FALSE(shot.isNull());
    fs::create_directories(ScreenshotSupport::folder());
    ASSERT_TRUE(shot.save(q((ScreenshotSupport::folder() / name).string())));
}

}  // namespace

TEST(WorkspacePreviewScreenshots, EveryStateInBothLanguagesOnARealXServer) {
    if (std::getenv(previewChildRole)) {
        QApplication& application = guiTestApplication();
        // On the offscreen platform the pictures would be made as well, but not against a real X
        // server, so the child stops here on any other platform.
        ASSERT_EQ(QGuiApplication::platformName(), "xcb");
        // As the program starts the preview.
        Palette::installLightAppearance(application);
        for (const WorkspaceScenario scenario : allWorkspaceScenarios) {
            // Each call makes and destroys a preview of its own. An ASSERT that fails in `shoot`
            // ends that picture only, and the loop goes on to the next.
            for (const AppLanguage language : {AppLanguage::chinese, AppLanguage::english}) shoot(scenario, language);
        }
        childRan();
        return;
    }
    std::vector<fs::path> files;
    for (const WorkspaceScenario scenario : allWorkspaceScenarios) {
        for (const char* language : {"zh", "en"}) {
            files.push_back(ScreenshotSupport::folder() /
                            ("preview-" + std::string(rawValue(scenario)) + "-" + language + ".png"));
        }
    }
    // Pictures of an earlier run are deleted first; otherwise the check at the end could pass on
    // old files although the child had written none.
    for (const fs::path& file : files) fs::remove(file);
    XvfbServer xvfb;
    ASSERT_FALSE(xvfb.displayName().empty()) << "Xvfb could not be started here";
    // The child is selected by this test's full name, so renaming the test means changing the
    // string as well. The role variable is what makes the second run take the child branch instead
    // of starting yet another server.
    EXPECT_EQ(ScreenshotSupport::runSelfOnDisplay(xvfb.displayName(),
                                                  "WorkspacePreviewScreenshots.EveryStateInBothLanguagesOnARealXServer",
                                                  previewChildRole),
              0);
    for (const fs::path& file : files) EXPECT_TRUE(fs::exists(file)) << file;
}
