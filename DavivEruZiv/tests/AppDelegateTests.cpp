// The participant application's delegate: its launch fails closed on a bad
// address or unreadable saved progress, opens the first page the saved
// campaign calls for, routes every later failure to the blocking page, the
// task overview or the identity page, and ends through its one quit path.
// The control plane is never reached here, save by the walks of participants
// through the real pages against the loopback test control plane.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QEventLoop>
#include <QKeyEvent>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "DavivEruZiv/Services/BundleRuntimeConfig.h"
#include "DavivEruZiv/Services/RuntimeError.h"
#include "DavivEruZiv/Coordination/AppDelegate.h"
#include "DavivEruZiv/Coordination/IdentityConsentCoordinator.h"
#include "DavivEruZiv/Coordination/ParticipantWorkflow.h"
#include "DavivEruZiv/Coordination/QuitPolicyCoordinator.h"
#include "DavivEruZiv/Coordination/TaskCaptureCoordinator.h"
#include "DavivEruZiv/DesignKit/WrappingLabel.h"
#include "DavivEruZiv/Diagnostics/DivorDiagnosticsRuntime.h"
#include "DavivEruZiv/Windows/MessageBox.h"
#include "DavivEruZiv/tests/CtrlQAnswer.h"
#include "DavivEruZiv/Windows/ParticipantWindowHost.h"
#include "DavivEruZiv/tests/FakeErrorReporter.h"
#include "DavivEruZiv/tests/GuiTestApplication.h"
#include "DavivEruZiv/tests/LanguageScope.h"
#include "DavivEruZiv/tests/LoopbackControlPlaneProcess.h"
#include "DavivEruZiv/tests/LoopbackServerProgram.h"
#include "DavivEruZiv/tests/ParticipantWindowDriver.h"
#include "DivorCaptureEngine/TargetWindow.h"
#include "DivorCaptureEngine/TargetWindowView.h"
#include "DivorMacCore/Campaign/FileCollectionCampaignStore.h"
#include "DivorMacCore/Foundation/JSONText.h"
#include "DivorMacCore/ControlPlane/ConsentGate.h"
#include "DivorMacCore/ControlPlane/HTTPTransport.h"
#include "DivorMacCore/Protocol/TargetGenerator.h"
#include "DivorMacCore/Upload/CollectionClientEventStore.h"
#include "DivorMacCore/Campaign/CampaignWriteMerge.h"
#include "DivorMacCore/tests/CampaignFixtures.h"
#include "DivorMacCore/tests/CapturedStandardOutput.h"
#include "DivorMacCore/tests/ChildTestRun.h"
#include "DivorMacCore/tests/RefusingFileSystem.h"
#include "DivorMacCore/tests/TestFolder.h"

namespace {

namespace fs = std::filesystem;
using Stage = IdentityFailureStage;

// Page checks compare one string, the title, a "|" and the text, because expectPage records a page
// in that form. The wordings below are the English ones and match only under the fixture's English
// LanguageScope.
const std::string pageTitle = "Cannot start collection";
const std::string unsafeText = "The collection server address is not secure, so no collection will start.";
// Expected in two situations: a token file that fails to read at launch, and a failure reported at
// the persistence stage, even when the error itself is a passing network one.
const std::string persistenceText =
    "The collection progress could not be read or saved securely. Reopen the App and try again.";
const std::string taskConflictText =
    "The participant number, recruit batch, or task plan returned by the server does not match this computer, so "
    "collection stopped. These fields cannot change after the first assignment.";
// Kept apart from the conflict text above: here the server gave no task, so there is nothing that
// could contradict the saved one.
const std::string taskAbsentText =
    "The collection server answered without a task for you, so collection stopped. Contact the coordinator.";
const std::string profileConflictText =
    "The saved collection profile does not match the profile returned by the server, so collection stopped.";
// Shown in the workspace when a passing failure meets a saved task. The same kind of failure
// without a saved task lands on the identity page with identityRetryText instead.
const std::string workspaceRetryText =
    "The collection server is temporarily unavailable. Your progress and pending uploads are safe. Try the task card "
    "again later.";
const std::string identityRetryText = "Could not reach the collection server. Check the network and try again.";
const std::string identityFailedText = "Identity was not confirmed, so no collection and no upload will happen.";
const std::string sessionFailedText = "The collection session could not be created on the server, so it cannot start.";
const std::string consentFailedText =
    "The consent record was not written to the server, so the collection will not start.";
// Deliberately not JSON. Tests compare set-aside files with it byte for byte, so it also serves as
// the mark by which the damaged record is found again in the folder.
const std::string damagedCampaign = "{ not a campaign";

// What the campaign file holds before a launch. withoutTask still writes a campaign, one whose
// task is empty, and so differs from none, where there is no file.
enum class Saved { none, withoutTask, withTask };

// The ground the launch tests stand on: a folder of its own for campaign, token, settings and
// data, a delegate built by make but launched by the test itself, and two records of what came of
// it, exits for the statuses the run ended with and pages for the blocking pages shown. Nothing
// here ends the real application; the delegate's request to exit is caught and noted.
class AppDelegateTest : public testing::Test {
protected:
    // The GUI application comes first, since widgets cannot be made without one. Settings are then
    // turned to the test's folder for both formats, so a QSettings opened later reads and writes
    // there and neither finds nor leaves anything in the user's own. The queue of message box
    // answers outlives a single test, so it is emptied before the test adds its own.
    AppDelegateTest() {
        guiTestApplication();
        const QString settingsPath = QString::fromStdString((root.path / "settings").string());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsPath);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsPath);
        // A default-constructed QSettings takes its file from these two names. The receipt tests
        // rely on that: they plant and look up the stored receipt through a plain QSettings().
        QCoreApplication::setOrganizationName("divor-tests");
        QCoreApplication::setApplicationName("app-delegate");
        MessageBox::clearAnswers();
    }
    // Queued answers are lambdas holding references to the fixture and to locals of the test. One
    // left over would be called by a later test's page after those are gone.
    ~AppDelegateTest() override { MessageBox::clearAnswers(); }

    // The same path make hands to the delegate in its environment, so what save writes is what the
    // launch reads, and the existence checks look at the delegate's own file.
    fs::path campaignFile() const { return root.path / "campaign.json"; }

    // For none it writes nothing, and it removes nothing either: a file from an earlier call
    // stays. A test that goes through several states in one folder has to delete the file in
    // between.
    void save(Saved saved) {
        if (saved == Saved::none) return;
        FileCollectionCampaignStore(campaignFile())
            .save(CampaignFixtures::campaign(saved == Saved::withTask
                                                 ? std::optional(CampaignFixtures::task("S1", 1))
                                                 : std::nullopt));
    }

    // Builds a delegate without launching it, so a test can queue page answers or start capturing
    // output first. An empty controlPlane means no address was given at all, which is a case of
    // its own beside a malformed one. The default is a loopback address, which the launch accepts.
    // With installed false the delegate has no diagnostics and no update manager.
    std::unique_ptr<AppDelegate> make(std::optional<std::string> controlPlane = "http://127.0.0.1:9",
                                      bool installed = false) {
        CollectionConfig config(std::uint64_t{7});
        config.mode = "grid";
        config.dataDir = (root.path / "data").string();
        const CollectionPlan plan = TargetGenerator(config).buildPlan();
        OnboardingOptions onboarding;
        onboarding.controlPlane = std::move(controlPlane);
        AppDelegate::Platform platform;
        // The paths travel in the platform's map, so the process's own environment need not be
        // changed for a test. The last entry allows plain HTTP, yet the launch still refuses it
        // for a remote host, as the PlainHTTPToARemoteHost case shows.
        platform.environment = {{"ZORUZO_DIVOR_TOKEN_FILE", (root.path / "token.json").string()},
                                {"ZORUZO_DIVOR_CAMPAIGN_FILE", campaignFile().string()},
                                {"ZORUZO_DIVOR_ALLOW_INSECURE_HTTP", "1"}};
        // Every delegate made in one test is handed the same reporter. A test can therefore set
        // its flags before the launch and count its starts afterwards, across several delegates.
        platform.makeErrorReporter = [this] { return reporter; };
        // Stands in for leaving the application's event loop. The status is noted first, then the
        // loop in runUntilExit is ended if one is running. An exit during the launch itself is
        // just noted, and runUntilExit finds it there. The lambda holds the fixture, so a delegate
        // must not outlive it.
        platform.exitEventLoop = [this](int status) {
            exits.push_back(status);
            if (ended) ended->quit();
        };
        return std::make_unique<AppDelegate>(config, plan, onboarding, installed, platform);
    }

    // The blocking page's title and text, answered with "Quit".
    void expectPage() {
        // Queues one answer, so it has to be called before the step that opens the page. The
        // page's texts are copied while the box still exists, and returning the button counts as
        // pressing it.
        MessageBox::setNextAnswer([this](QMessageBox& box) -> QAbstractButton* {
            pages.push_back(box.text().toStdString() + "|" + box.informativeText().toStdString());
            return box.findChild<QAbstractButton*>("blocking-failure-quit");
        });
    }

    // Runs the event loop until the delegate ends it; false when it never does.
    bool runUntilExit() {
        // The exit may already have come, from inside a page during the launch. Starting the loop
        // then would wait out the whole time limit, as nothing would end it any more.
        if (!exits.empty()) return true;
        QEventLoop loop;
        // Points at a local, hence the reset right after exec: an exit noted later must not reach
        // a loop that has been destroyed.
        ended = &loop;
        QTimer bound;
        bound.setSingleShot(true);
        QObject::connect(&bound, &QTimer::timeout, &loop, [&] { loop.quit(); });
        // Twenty seconds bound the wait. When the timer ends the loop instead of the delegate,
        // exits is still empty and the result is false, so a hanging run shows as a failed
        // assertion and not as a stuck test program.
        bound.start(20000);
        loop.exec();
        ended = nullptr;
        return !exits.empty();
    }

    // Launches over a campaign file that does not parse and returns what the
    // launch printed; no page may block the start, nor the run end.
    std::string launchOverDamagedCampaign(AppDelegate& delegate) {
        // The temporary stream is closed at the end of this statement, so the bytes are in the
        // file before the launch reads it.
        std::ofstream(campaignFile()) << damagedCampaign;
        captureStandardOutput();
        delegate.applicationDidFinishLaunching();
        // The capture ends before the two checks, so the log is complete for the caller even if
        // one of them fails; EXPECT does not leave the function.
        const std::string log = capturedStandardOutput();
        EXPECT_TRUE(exits.empty());
        EXPECT_TRUE(pages.empty());
        return log;
    }

    // Several labels can carry this object name, so the text is taken from the first one that is
    // visible. With none visible the result is empty, which fails a comparison with an expected
    // text.
    std::string identityStatus(AppDelegate& delegate) const {
        for (WrappingLabel* status : delegate.windowHost()->window()->findChildren<WrappingLabel*>("identity-status")) {
            if (status->isVisible()) return status->text().toStdString();
        }
        return {};
    }

    // Declared first and so destroyed last: the folder is still there while the other members go,
    // and it is ready when the constructor's body asks for its path.
    TestFolder root;
    // Fixes the interface language for the life of the fixture, whatever the machine's locale. The
    // menu test puts a second scope inside this one to start in Chinese.
    LanguageScope language{AppLanguage::english};
    std::shared_ptr<FakeErrorReporter> reporter = std::make_shared<FakeErrorReporter>();
    std::vector<int> exits;
    std::vector<std::string> pages;
    // Set only while runUntilExit has its loop open, null otherwise. The exit hook checks it
    // before use.
    QEventLoop* ended = nullptr;
};

// MARK: launch

struct LaunchFailure {
    // Also becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores, as googletest requires.
    std::string name;
    std::optional<std::string> controlPlane;
    std::string text;
};

// googletest finds this by argument-dependent lookup, so it must stay in the type's namespace.
// Without it a failing case would be printed as raw bytes of the struct.
void PrintTo(const LaunchFailure& failure, std::ostream* out) { *out << failure.name; }

// Adds the parameter to the common fixture; being a subclass, it gets a fresh folder, fresh
// records and an empty answer queue for each case.
class AppDelegateLaunchFailure : public AppDelegateTest, public testing::WithParamInterface<LaunchFailure> {};

// The address is judged before anything is assembled, hence the null identity and workflow
// afterwards. Comparing the whole vectors also proves there was one page and one exit, not two of
// either.
TEST_P(AppDelegateLaunchFailure, ShowsTheBlockingPageBuildsNothingAndExitsWithOne) {
    auto delegate = make(GetParam().controlPlane);
    expectPage();
    delegate->applicationDidFinishLaunching();
    ASSERT_TRUE(runUntilExit());
    EXPECT_EQ(pages, std::vector<std::string>{pageTitle + "|" + GetParam().text});
    EXPECT_EQ(exits, std::vector<int>{1});
    EXPECT_EQ(delegate->identity(), nullptr);
    EXPECT_EQ(delegate->workflow(), nullptr);
    EXPECT_EQ(delegate->lifecycle().state(), SessionLifecycle::quitting(SessionQuitMode::immediately));
}

INSTANTIATE_TEST_SUITE_P(
    App, AppDelegateLaunchFailure,
    testing::Values(LaunchFailure{"NoControlPlane", std::nullopt, unsafeText},
                    LaunchFailure{"PlainHTTPToARemoteHost", "http://collect.example.org", unsafeText},
                    LaunchFailure{"NotAnAddress", "collect", unsafeText}),
    [](const testing::TestParamInfo<LaunchFailure>& failure) { return failure.param.name; });

TEST_F(AppDelegateTest, ASignalWhileTheLaunchPageIsOpenStillEndsTheRunWithOne) {
    auto delegate = make(std::nullopt);
    // The signal arrives while the page runs its own event loop, as the modal
    // page does: the run ends from inside it.
    MessageBox::setNextAnswer([&](QMessageBox& box) -> QAbstractButton* {
        // force only asks for the quit, so the nested runUntilExit lets the events run while the
        // page is still open. Only after the exit is noted does the answer press the page's own
        // button.
        delegate->termination().force();
        EXPECT_TRUE(runUntilExit());
        return box.findChild<QAbstractButton*>("blocking-failure-quit");
    });
    delegate->applicationDidFinishLaunching();
    ASSERT_FALSE(exits.empty());
    // Looks at the first status alone, because the Quit button is still pressed after the signal
    // has ended the run. What counts is that the signal's exit already carried the 1 of a failed
    // launch, not the 0 of an ordinary quit.
    EXPECT_EQ(exits.front(), 1);
}

// Ctrl+Q on the page quits as its Quit button does, through the one quit
// request; the run still ends with 1.
TEST_F(AppDelegateTest, CtrlQOnTheLaunchPageIsTheOneQuitRequest) {
    auto delegate = make(std::nullopt);
    // Starts as true so that the check below fails if the page never opened or the helper never
    // got to report that it closed.
    bool upAfterCtrlQ = true;
    answerNextAlertWithCtrlQ(upAfterCtrlQ);
    delegate->applicationDidFinishLaunching();
    ASSERT_TRUE(runUntilExit());
    EXPECT_FALSE(upAfterCtrlQ) << "Ctrl+Q left the page up";
    EXPECT_EQ(exits, std::vector<int>{1});
    // The request has been used up by the exit; one still queued would mean that the key and the
    // page had each asked to quit.
    EXPECT_FALSE(delegate->termination().requestQueued());
}

// The installed program shows the receipt of the launch failure on the page;
// its closing note speaks of a delivery, so it comes only where the error
// reporter keeps reports to send.
struct FailClosedReceipt {
    std::string name;
    // Copied to the fake reporter's flag of the same name; it decides whether the closing note is
    // expected.
    bool sending;
};

void PrintTo(const FailClosedReceipt& c, std::ostream* out) { *out << c.name; }

class AppDelegateFailClosedReceipt : public AppDelegateTest, public testing::WithParamInterface<FailClosedReceipt> {};

TEST_P(AppDelegateFailClosedReceipt, ThePageSpeaksOfDeliveryOnlyWhereTheReportWasKept) {
    // Set before the delegate is made, so the value is in place by the time the launch composes
    // the page.
    reporter->sending = GetParam().sending;
    auto delegate = make(std::nullopt, true);
    std::string shown;
    std::string copied;
    // Two answers are queued and used in order. The first presses the copy button, after which the
    // page asks again. The clipboard can be read only in the second, as the copying happens once
    // the first answer has returned.
    MessageBox::setNextAnswer([&](QMessageBox& box) -> QAbstractButton* {
        shown = box.informativeText().toStdString();
        return box.findChild<QAbstractButton*>("blocking-failure-copy-diagnostics");
    });
    MessageBox::setNextAnswer([&](QMessageBox& box) -> QAbstractButton* {
        copied = QGuiApplication::clipboard()->text().toStdString();
        return box.findChild<QAbstractButton*>("blocking-failure-quit");
    });
    delegate->applicationDidFinishLaunching();
    ASSERT_TRUE(runUntilExit());
    EXPECT_EQ(exits, std::vector<int>{1});
    ASSERT_NE(delegate->diagnostics(), nullptr);
    // The event ID is new in every run, so the expected lines are built from the stored receipt.
    // That also ties the page to the receipt that was kept.
    const auto receipt = delegate->diagnostics()->reporter().storedLatest();
    ASSERT_TRUE(receipt);
    const std::string lines = "Event ID: " + receipt->eventID + "\nStage: identity\n";
    const std::string note = "\nRecorded locally; delivery must be verified in the developer dashboard.";
    EXPECT_TRUE(shown.starts_with(unsafeText + "\n\nDavozu Vuzu Vevar ")) << shown;
    EXPECT_NE(shown.find(lines), std::string::npos) << shown;
    // Checked twice over: the note must end the text where reports are kept, and elsewhere its
    // opening words must not appear anywhere, not even in the middle.
    EXPECT_EQ(shown.ends_with(note), GetParam().sending) << shown;
    EXPECT_EQ(shown.find("Recorded locally") != std::string::npos, GetParam().sending) << shown;
    // The page's text is the failure text, a blank line and then the receipt. Putting the first
    // two before the clipboard's content must give the page back exactly, so the copy neither adds
    // nor drops a character.
    EXPECT_EQ(unsafeText + "\n\n" + copied, shown) << "the copy is the receipt as shown";
}

INSTANTIATE_TEST_SUITE_P(App, AppDelegateFailClosedReceipt,
                         testing::Values(FailClosedReceipt{"WithAService", true},
                                         FailClosedReceipt{"WithoutAService", false}),
                         [](const testing::TestParamInfo<FailClosedReceipt>& c) { return c.param.name; });

// A receipt is its participant's and its run's. One participant's upload
// was refused with a 409 and went up on a retry; they signed out, and the
// next participant on this computer declined the consent: the page listed
// the first one's receipt, as a failure. Or the receipt came from an earlier
// run. The decline is shown as a decline, with no receipt at all.
struct ForeignReceipt {
    std::string name;
    // Chooses how the foreign receipt comes about: planted in the settings before the launch, or
    // made by a first participant who then signs out in the same run.
    bool fromAnEarlierRun;
};

void PrintTo(const ForeignReceipt& c, std::ostream* out) { *out << c.name; }

class AppDelegateForeignReceipt : public AppDelegateTest, public testing::WithParamInterface<ForeignReceipt> {};

TEST_P(AppDelegateForeignReceipt, ADeclineShowsNone) {
    // A real server process on the loopback interface, since this test walks through the real
    // pages. It is declared before the delegate and therefore outlives it.
    const LoopbackControlPlaneProcess server(serverProgram());
    ASSERT_EQ(server.post("/_test/configure", {{"onboarding_mode", "email_direct"}}), 200);
    // Both are invited in either case, though the earlier-run case walks only as the second. The
    // gaze profile and the participant number differ, so the two cannot be taken for one another.
    for (const auto& [email, number] : {std::pair("first@strict.invalid", 7), std::pair("second@strict.invalid", 8)}) {
        ASSERT_EQ(server.post("/_test/invite",
                              {{"email", email}, {"gaze_profile_id", "g-" + std::to_string(number)},
                               {"participant_no", number}}),
                  200);
    }
    // Written in the stored form, compact JSON under the runtime's own key, and before the
    // delegate exists, so the launch meets it as a leftover of a run two hours ago.
    if (GetParam().fromAnEarlierRun) {
        DiagnosticReceipt earlier;
        earlier.eventID = "0123456789abcdef0123456789abcdef";
        earlier.stage = DiagnosticStage::upload;
        earlier.category = "HTTP 409 / server_rejected";
        earlier.version = "1.0";
        earlier.build = "1";
        earlier.timestamp = std::chrono::system_clock::now() - std::chrono::hours(2);
        QSettings().setValue(DivorDiagnosticsRuntime::latestReceiptKey,
                             QByteArray::fromStdString(JSONText::compact(earlier.toJSON())));
    }
    // Installed, because a delegate that is not installed has no diagnostics runtime and so no
    // receipts to mix up.
    auto delegate = make(server.baseURL, true);
    delegate->applicationDidFinishLaunching();
    ASSERT_NE(delegate->diagnostics(), nullptr);
    ParticipantWindowDriver walk;

    if (!GetParam().fromAnEarlierRun) {
        ASSERT_TRUE(walk.submitEmail("first@strict.invalid")) << walk.failure;
        ASSERT_TRUE(walk.confirmProfile()) << walk.failure;
        ASSERT_TRUE(walk.acceptConsent("第一 参与者")) << walk.failure;
        ASSERT_NE(walk.waitFor("workspace-sign-out"), nullptr) << walk.failure;
        // The refused upload is reported directly instead of being provoked through the server.
        // The check after it confirms that a receipt was really stored; otherwise its absence
        // after the sign-out would prove nothing.
        ASSERT_TRUE(delegate->diagnostics()->reporter().report(
            ControlPlaneError(ControlPlaneError::Rejected{409, "conflict"}), DiagnosticStage::upload));
        ASSERT_TRUE(QSettings().contains(DivorDiagnosticsRuntime::latestReceiptKey));
        ASSERT_TRUE(walk.click("workspace-sign-out")) << walk.failure;
        ASSERT_TRUE(walk.click("sign-out-confirm")) << walk.failure;
        // The e-mail field coming back shows that the sign-out has finished. Checking the receipt
        // before that could catch it halfway.
        ASSERT_NE(walk.waitFor("identity-email-field"), nullptr) << walk.failure;
        // Looks at both places, what the reporter hands out and what lies in the settings. A
        // receipt left in the settings could come back with the next start.
        EXPECT_FALSE(delegate->diagnostics()->reporter().storedLatest()) << "signing out takes the receipt along";
        EXPECT_FALSE(QSettings().contains(DivorDiagnosticsRuntime::latestReceiptKey));
    }

    ASSERT_TRUE(walk.submitEmail("second@strict.invalid")) << walk.failure;
    ASSERT_TRUE(walk.confirmProfile()) << walk.failure;
    // Starts as true, so a page that never opened cannot pass for one without a copy button.
    bool copyOffered = true;
    MessageBox::setNextAnswer([&](QMessageBox& box) -> QAbstractButton* {
        pages.push_back(box.text().toStdString() + "|" + box.informativeText().toStdString());
        copyOffered = box.findChild<QAbstractButton*>("blocking-failure-copy-diagnostics") != nullptr;
        return box.findChild<QAbstractButton*>("blocking-failure-quit");
    });
    ASSERT_TRUE(walk.click("consent-decline")) << walk.failure;
    ASSERT_TRUE(runUntilExit());
    // An exact match of title and text, so receipt lines added after the decline's sentence would
    // fail here. The status is still 1, as for other runs stopped by the blocking page.
    EXPECT_EQ(pages, std::vector<std::string>{pageTitle + "|You did not agree, so collection cannot start."});
    EXPECT_FALSE(copyOffered);
    EXPECT_EQ(exits, std::vector<int>{1});
}

INSTANTIATE_TEST_SUITE_P(App, AppDelegateForeignReceipt,
                         testing::Values(ForeignReceipt{"AnotherParticipantsAfterTheirSignOut", false},
                                         ForeignReceipt{"AnEarlierRunsStoredOne", true}),
                         [](const testing::TestParamInfo<ForeignReceipt>& c) { return c.param.name; });

// Runs the three states in one folder. A campaign without a task goes the same way as no campaign:
// the overview needs a task to show, so the participant is led back to the identity page.
TEST_F(AppDelegateTest, ASavedTaskOpensTheOverviewAnythingElseTheIdentityPage) {
    for (const Saved saved : {Saved::withTask, Saved::withoutTask, Saved::none}) {
        SCOPED_TRACE(static_cast<int>(saved));
        // Takes away the file of the round before, which save would otherwise leave in place for
        // the last state.
        fs::remove(campaignFile());
        save(saved);
        auto delegate = make();
        delegate->applicationDidFinishLaunching();
        ASSERT_NE(delegate->workflow(), nullptr);
        if (saved == Saved::withTask) {
            EXPECT_EQ(delegate->lifecycle().state(), SessionLifecycle::workspaceIdle());
            EXPECT_NE(delegate->tasks()->workspace(), nullptr);
            EXPECT_FALSE(delegate->identity()->hasIdentityPage());
        } else {
            EXPECT_EQ(delegate->lifecycle().state(), SessionLifecycle::identifying());
            EXPECT_TRUE(delegate->identity()->hasIdentityPage());
            EXPECT_EQ(delegate->tasks()->workspace(), nullptr);
        }
        EXPECT_TRUE(exits.empty());
        EXPECT_EQ(delegate->diagnostics(), nullptr) << "a program that is not installed reports nothing";
        EXPECT_EQ(delegate->updateManager(), nullptr);
    }
}

// A campaign file that does not parse used to fail every start closed with
// "Reopen the App and try again", which reopening could never mend.
TEST_F(AppDelegateTest, AnUnreadableCampaignFileIsSetAsideWithALineAndTheIdentityPageOpens) {
    // Occupies the first name, so the damaged file has to go to the next one,
    // campaign.json.unreadable-2, without overwriting what an earlier start kept.
    std::ofstream(root.path / "campaign.json.unreadable") << "set aside by an earlier start";
    auto delegate = make("https://collect.example.org");
    const std::string log = launchOverDamagedCampaign(*delegate);

    ASSERT_NE(delegate->workflow(), nullptr);
    EXPECT_EQ(delegate->lifecycle().state(), SessionLifecycle::identifying());
    EXPECT_TRUE(delegate->identity()->hasIdentityPage());
    EXPECT_FALSE(fs::exists(campaignFile()));
    std::ifstream kept(root.path / "campaign.json.unreadable-2");
    // Read back and compared whole: a set-aside that truncated or rewrote the record would be
    // caught.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), damagedCampaign)
        << "set aside whole, nothing deleted";
    EXPECT_NE(log.find("[DavivEruZiv] campaign record file(" + campaignFile().string() +
                       ") cannot be read (the stored campaign is not JSON); set aside as file(" +
                       (root.path / "campaign.json.unreadable-2").string() + ")"),
              std::string::npos)
        << log;

    // The next start finds no record, as after a sign-out.
    delegate.reset();
    // The first delegate is gone by now, so this launch depends on the files alone. The record was
    // moved away, which leaves the new start with nothing to read and nothing to complain about.
    auto next = make("https://collect.example.org");
    next->applicationDidFinishLaunching();
    EXPECT_TRUE(next->identity()->hasIdentityPage());
    EXPECT_TRUE(fs::exists(root.path / "campaign.json.unreadable"));
}

// On a home folder that refuses renameat2's RENAME_NOREPLACE (NFS, SMB), and
// on any after a hundred earlier set-asides, a damaged campaign file failed
// every start closed with no line in the log: the participant was locked out.
struct DamagedCampaignStart {
    const char* name;
    // The file system the start meets; none for the machine's own.
    std::optional<std::map<std::string, std::string>> fileSystem;
    // How many set-aside names are taken before the start. With 100 they run from
    // campaign.json.unreadable through -2 up to -100.
    int earlierSetAsides;
    // Whether the damaged file can still be moved out of the way there.
    bool setAside;
};

void PrintTo(const DamagedCampaignStart& c, std::ostream* out) { *out << c.name; }

class DamagedCampaignAtStart : public AppDelegateTest, public testing::WithParamInterface<DamagedCampaignStart> {};

// Cases with a file system run twice over: the parent starts the same test in a child process with
// the given environment and checks its exit status, and the child runs the body. A preloaded
// library takes effect only when a process starts, so it cannot be switched on here. Cases without
// one run the body directly.
TEST_P(DamagedCampaignAtStart, LogsALineNamingItAndOpensTheIdentityPage) {
    const DamagedCampaignStart& c = GetParam();
    if (c.fileSystem && !isTestChild()) {
        EXPECT_EQ(runTestInChild(currentTestName(), *c.fileSystem), 0);
        return;
    }
    if (c.fileSystem) {
        // Without this check a child in which the preload failed would meet an ordinary file
        // system and pass for the wrong reason.
        ASSERT_TRUE(RefusingFileSystem::refusesNoReplaceHere()) << "the refusing library is not preloaded";
    }
    // Index 1 gives the bare name, index 2 gives "-2" and index 100 gives "-100", the same
    // numbering the delegate uses for its own set-asides.
    for (int index = 1; index <= c.earlierSetAsides; ++index) {
        const std::string number = index == 1 ? std::string() : "-" + std::to_string(index);
        std::ofstream(root.path / ("campaign.json.unreadable" + number)) << "earlier";
    }
    auto delegate = make("https://collect.example.org");
    const std::string log = launchOverDamagedCampaign(*delegate);

    ASSERT_NE(delegate->identity(), nullptr);
    EXPECT_TRUE(delegate->identity()->hasIdentityPage());
    const std::string named = "[DavivEruZiv] campaign record file(" + campaignFile().string() +
                              ") cannot be read (the stored campaign is not JSON)";
    // Both endings belong to a start that goes on. The difference is whether the line names the
    // file's new place or says that it could not be moved.
    EXPECT_NE(log.find(named + (c.setAside ? "; set aside as file(" : " and cannot be set aside (")), std::string::npos)
        << log;
    int keptWhole = 0;
    // Looks through the folder instead of at one expected name, since the name depends on the
    // case. A count of 0 would mean lost bytes, 2 a copy left beside the original.
    for (const auto& entry : fs::directory_iterator(root.path)) {
        std::ifstream kept(entry.path());
        if (std::string(std::istreambuf_iterator<char>(kept), {}) == damagedCampaign) ++keptWhole;
    }
    EXPECT_EQ(keptWhole, 1) << "the damaged bytes are kept once, wherever they are";
    // The record remains under its own name exactly when it could not be moved.
    EXPECT_EQ(fs::exists(campaignFile()), !c.setAside);
    childRan();
}

// With just the flag refused the file can still be moved; once hard links are refused too it stays
// in place, the one case here with setAside false. The last two have 100 names taken, with and
// without the flag, so running out of low numbers must not stop a start either.
INSTANTIATE_TEST_SUITE_P(
    FileSystems, DamagedCampaignAtStart,
    testing::Values(DamagedCampaignStart{"FlagRefused", RefusingFileSystem::environment(), 0, true},
                    DamagedCampaignStart{"FlagAndHardLinksRefused", RefusingFileSystem::environment(true), 0, false},
                    DamagedCampaignStart{"AHundredEarlierSetAsides", std::nullopt, 100, true},
                    DamagedCampaignStart{"AHundredEarlierSetAsidesFlagRefused", RefusingFileSystem::environment(),
                                         100, true}),
    [](const testing::TestParamInfo<DamagedCampaignStart>& c) { return std::string(c.param.name); });

// A token file that can never be read was taken for none without a word,
// and the next claim wrote over it.
struct UnreadableTokenStart {
    const char* name;
    // Makes the unreadable thing at the given path. A plain function pointer is enough, since the
    // lambdas below capture nothing.
    void (*plant)(const fs::path& file);
    // The type the set-aside entry must still have. It shows that the thing itself was moved, not
    // replaced by a regular file holding its content.
    fs::file_type kind;
    // A fragment of the reason in the log line: wrong kind of file for the first two, wrong
    // content for the third.
    const char* cause;
};

void PrintTo(const UnreadableTokenStart& c, std::ostream* out) { *out << c.name; }

class UnreadableTokenAtStart : public AppDelegateTest, public testing::WithParamInterface<UnreadableTokenStart> {};

TEST_P(UnreadableTokenAtStart, IsNamedInOneLineAndSetAsideOnceAndTheIdentityPageOpens) {
    const UnreadableTokenStart& c = GetParam();
    const fs::path token = root.path / "token.json";
    c.plant(token);
    auto delegate = make();
    captureStandardOutput();
    delegate->applicationDidFinishLaunching();
    const std::string log = capturedStandardOutput();

    EXPECT_TRUE(exits.empty());
    ASSERT_NE(delegate->identity(), nullptr);
    EXPECT_TRUE(delegate->identity()->hasIdentityPage());
    const std::string line = "[DavivEruZiv] collection token file(" + token.string() + ") cannot be read (";
    ASSERT_NE(log.find(line), std::string::npos) << log;
    // The first and the last occurrence are the same one, so the log speaks of the token exactly
    // once.
    EXPECT_EQ(log.find("] collection token "), log.rfind("] collection token ")) << "one line: " << log;
    // Cuts out the line from its start to its newline, so the cause and the ending are looked for
    // in that line and cannot be matched by some other part of the log.
    const std::string named = log.substr(log.find(line), log.find('\n', log.find(line)) - log.find(line));
    EXPECT_NE(named.find(c.cause), std::string::npos) << named;
    EXPECT_TRUE(named.ends_with("; set aside as file(" + token.string() + ".unreadable), claimed anew when it is needed"))
        << named;
    // symlink_status does not follow links, so even a dangling link left at the token's path would
    // count as something still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(token)));
    EXPECT_EQ(fs::symlink_status(root.path / "token.json.unreadable").type(), c.kind);

    delegate.reset();
    // A second start over the same folder. The path is free now, so it must be silent about the
    // token; a line here would mean the same trouble is reported at each start.
    auto next = make();
    captureStandardOutput();
    next->applicationDidFinishLaunching();
    const std::string nextLog = capturedStandardOutput();
    EXPECT_EQ(nextLog.find("] collection token "), std::string::npos) << "set aside once: " << nextLog;
    EXPECT_TRUE(next->identity()->hasIdentityPage());
}

// The FIFO has no writer: a start that simply opened it for reading would block, so its kind has
// to be found out before that. The folder has something in it, which a plain remove would not get
// past.
INSTANTIATE_TEST_SUITE_P(
    Planted, UnreadableTokenAtStart,
    testing::Values(
        UnreadableTokenStart{"FIFO", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
                             fs::file_type::fifo, "it is not a regular file"},
        UnreadableTokenStart{"Folder", [](const fs::path& file) { fs::create_directories(file / "inside"); },
                             fs::file_type::directory, "it is not a regular file"},
        UnreadableTokenStart{"Garbage", [](const fs::path& file) { std::ofstream(file) << "\x01\xfe{ garbage"; },
                             fs::file_type::regular, "not a JSON document"}),
    [](const testing::TestParamInfo<UnreadableTokenStart>& c) { return std::string(c.param.name); });

// A token file the disk fails to read may read at the next start: the start
// stops and says so, and the file stays where it is, unread and unwritten.
TEST_F(AppDelegateTest, ATokenFileThatFailsToReadStopsTheStartAndStays) {
    if (!isTestChild()) {
        // Reads of this one file name fail in the child. As above, the parent only judges the
        // child's exit status.
        EXPECT_EQ(runTestInChild(currentTestName(), RefusingFileSystem::readFailingFor("token.json")), 0);
        return;
    }
    const fs::path token = root.path / "token.json";
    // Harmless content of two bytes. The size check at the end relies on it: any other size would
    // mean the token had been written over.
    std::ofstream(token) << "{}";
    auto delegate = make();
    expectPage();
    captureStandardOutput();
    delegate->applicationDidFinishLaunching();
    ASSERT_TRUE(runUntilExit());
    const std::string log = capturedStandardOutput();
    EXPECT_EQ(pages, std::vector<std::string>{pageTitle + "|" + persistenceText});
    EXPECT_EQ(exits, std::vector<int>{1});
    // The line carries the system's own reason after the path. In contrast to an unreadable token,
    // this failure may pass, so the start stops and nothing is set aside.
    EXPECT_NE(log.find("[DavivEruZiv] start stopped: the collection token cannot be read: cannot read " +
                       token.string() + ": Input/output error\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(fs::file_size(token), 2U);
    EXPECT_FALSE(fs::exists(root.path / "token.json.unreadable"));
    childRan();
}

// The same for the campaign file: the log line is in the log's language,
// whatever the interface's, and names the campaign record, not a credential.
TEST_F(AppDelegateTest, ACampaignFileThatFailsToReadStopsTheStartNamingIt) {
    if (!isTestChild()) {
        EXPECT_EQ(runTestInChild(currentTestName(), RefusingFileSystem::readFailingFor("campaign.json")), 0);
        return;
    }
    // A sound campaign with a task, which would open the overview if it could be read. What stops
    // the start is thus the failing read and not the content.
    save(Saved::withTask);
    auto delegate = make();
    expectPage();
    captureStandardOutput();
    delegate->applicationDidFinishLaunching();
    ASSERT_TRUE(runUntilExit());
    const std::string log = capturedStandardOutput();
    EXPECT_EQ(exits, std::vector<int>{1});
    const std::string line = "[DavivEruZiv] start stopped: the campaign record cannot be read: cannot read " +
                             campaignFile().string() + ": Input/output error\n";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    // The Chinese word for a credential must not appear: the record and the token fail in similar
    // ways, and the log has to say which of them it was.
    EXPECT_EQ(log.find("凭证"), std::string::npos) << log;
    childRan();
}

// SIGSEGV eight seconds into a recording left the folder with the video, the
// labels and a configuration that still says "recording"; restarts used to
// keep it there for ever, unreported and unlisted.
TEST_F(AppDelegateTest, ARecordingACrashLeftBehindIsReportedAndSetAsideAtLaunch) {
    save(Saved::withTask);
    // Goes through the program's own resolution of the data folder from the path make puts in the
    // config, so the planted recording lies where the launch will look.
    const fs::path dataRoot = BundleRuntimeConfig::resolveDataRoot((root.path / "data").string());
    // One identifier in three places: the folder's name, session_id in the configuration and
    // collectionID in the event reported at the end.
    const std::string collection = "col_0123456789abcdef";
    const fs::path folder = dataRoot / "sessions" / collection;
    fs::create_directories(folder);
    std::ofstream(folder / "video.mp4") << std::string(4096, 'v');
    std::ofstream(folder / "labels.csv") << "frame_id,timestamp,target_x,target_y,mode,head_bucket,is_valid,bg_type\n";
    // The name still says partial and the status still says recording, which is how a run that
    // never got to finish leaves it.
    std::ofstream(folder / "config.partial.json")
        << R"({"session_id": "col_0123456789abcdef", "status": "recording", "task": {"session_code": "S1"}})";

    auto delegate = make();
    delegate->applicationDidFinishLaunching();
    EXPECT_FALSE(fs::exists(folder));
    // A second store opened on the same folder, so this reads what the launch wrote to disk and
    // not what the delegate holds in memory.
    const std::vector<CollectionClientEvent> events = CollectionClientEventStore(dataRoot).pendingEvents();
    ASSERT_EQ(events.size(), 1u) << "the unreachable server keeps it in the outbox";
    EXPECT_EQ(events[0].collectionID, collection);
    EXPECT_EQ(events[0].outcome, CollectionClientEventOutcome::failed);
    bool kept = false;
    for (const auto& entry : fs::directory_iterator(dataRoot / "discarded_sessions")) {
        // The set-aside folder is named after the collection, a dash and a further part the test
        // does not fix, so only the beginning is compared. The video inside shows that the folder
        // was moved with its content.
        if (entry.path().filename().string().rfind(collection + "-", 0) == 0) {
            kept = fs::exists(entry.path() / "video.mp4");
        }
    }
    EXPECT_TRUE(kept) << "set aside, nothing deleted";
}

// Goes from not installed to installed with one shared reporter. The count of 1 after the second
// round therefore also proves that the first delegate did not start it.
TEST_F(AppDelegateTest, TheWindowCarriesFileAndEditAndInTheInstalledProgramDiagnostics) {
    for (const bool installed : {false, true}) {
        auto delegate = make("http://127.0.0.1:9", installed);
        delegate->applicationDidFinishLaunching();
        std::vector<std::string> titles;
        for (QAction* action : delegate->windowHost()->window()->menuBar()->actions()) {
            titles.push_back(action->text().toStdString());
        }
        if (installed) {
            EXPECT_EQ(titles, (std::vector<std::string>{"File", "Edit", "Diagnostics"}));
            ASSERT_NE(delegate->diagnostics(), nullptr);
            EXPECT_NE(delegate->updateManager(), nullptr);
            EXPECT_EQ(reporter->starts, 1);
        } else {
            EXPECT_EQ(titles, (std::vector<std::string>{"File", "Edit"}));
        }
    }
}

// Every title on the menu bar (menus and their commands) follows a switch of
// language made on the page, as the page's own texts do.
struct MenuLanguageSwitch {
    std::string name;
    AppLanguage from;
    // Object name of the button that is clicked to switch the language.
    const char* segment;
    std::vector<std::string> before;
    std::vector<std::string> after;
};

void PrintTo(const MenuLanguageSwitch& c, std::ostream* out) { *out << c.name; }

// Flattens the bar to one list: each menu's title, then its commands in order, so File with Quit
// gives "File", "Quit". Separators have no title and are left out. It goes one level deep;
// commands of a submenu would not be listed.
std::vector<std::string> menuBarTitles(const QMenuBar& bar) {
    std::vector<std::string> titles;
    for (QAction* action : bar.actions()) {
        titles.push_back(action->text().toStdString());
        if (!action->menu()) continue;
        for (QAction* item : action->menu()->actions()) {
            if (!item->isSeparator()) titles.push_back(item->text().toStdString());
        }
    }
    return titles;
}

// In the order menuBarTitles collects them, so a moved command fails as well as a wrong
// translation. The last three belong to the Diagnostics menu, which is why the test runs as the
// installed program.
const std::vector<std::string> englishMenuTitles = {
    "File", "Quit", "Edit", "Undo", "Redo", "Cut", "Copy", "Paste", "Select All",
    "Diagnostics", "Copy diagnostic information", "Diagnostic privacy"};
const std::vector<std::string> chineseMenuTitles = {"文件", "退出", "编辑", "撤销", "重做", "剪切",
                                                    "复制", "粘贴", "全选", "诊断", "复制诊断信息", "诊断隐私说明"};

class AppDelegateMenuLanguage : public AppDelegateTest, public testing::WithParamInterface<MenuLanguageSwitch> {};

TEST_P(AppDelegateMenuLanguage, TheMenuBarFollowsTheSwitch) {
    // Set before the delegate is built, so the menus are made in the starting language. It lies
    // inside the fixture's English scope and ends with the test.
    const LanguageScope start(GetParam().from);
    auto delegate = make("http://127.0.0.1:9", true);
    delegate->applicationDidFinishLaunching();
    ASSERT_TRUE(delegate->identity()->hasIdentityPage());
    QMainWindow& window = *delegate->windowHost()->window();
    EXPECT_EQ(menuBarTitles(*window.menuBar()), GetParam().before);

    auto* segment = window.findChild<QPushButton*>(GetParam().segment);
    ASSERT_NE(segment, nullptr);
    segment->click();
    // Delivers whatever the click has posted, so the titles are compared after those events have
    // been handled.
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(menuBarTitles(*window.menuBar()), GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(App, AppDelegateMenuLanguage,
                         testing::Values(MenuLanguageSwitch{"ToChinese", AppLanguage::english, "language-chinese",
                                                            englishMenuTitles, chineseMenuTitles},
                                         MenuLanguageSwitch{"ToEnglish", AppLanguage::chinese, "language-english",
                                                            chineseMenuTitles, englishMenuTitles}),
                         [](const testing::TestParamInfo<MenuLanguageSwitch>& c) { return c.param.name; });

// MARK: failures after assembly

struct Routing {
    // One failure and where it must end: the error and its stage go in together with the saved
    // state, and the landing, the text for the participant and the log line are expected out.
    std::string name;
    Stage stage;
    // A function that makes the error, not the error itself, so it is created when the test needs
    // it and not when the parameters are registered at program start.
    std::function<std::exception_ptr()> error;
    Saved saved;
    enum class Lands { page, overview, identity } lands;
    std::string text;
    // The rest of the log line after "operation failed at ": the stage, the error's type and its
    // category.
    std::string logged;
};

void PrintTo(const Routing& routing, std::ostream* out) { *out << routing.name; }

std::exception_ptr transport() { return std::make_exception_ptr(ControlPlaneError(ControlPlaneError::Transport{"x"})); }
// The message is a marker. The routing test searches the log for it, so text from the server that
// found its way there would be noticed.
std::exception_ptr serverRejection(int status) {
    return std::make_exception_ptr(ControlPlaneError(ControlPlaneError::Rejected{status, "server text"}));
}

class AppDelegateRouting : public AppDelegateTest, public testing::WithParamInterface<Routing> {};

// Launches over the saved state, brings the lifecycle to where a server request would be under
// way, reports the failure and checks the landing. The log is checked for each landing, because a
// failure shown as a mere retry is logged too.
TEST_P(AppDelegateRouting, SendsTheFailureWhereItBelongs) {
    const Routing& routing = GetParam();
    save(routing.saved);
    auto delegate = make();
    delegate->applicationDidFinishLaunching();
    ASSERT_NE(delegate->workflow(), nullptr);
    // An answer is queued only where a page is expected. The count at the end then proves that it
    // was used, and elsewhere the empty pages list shows that none was asked for.
    if (routing.lands == Routing::Lands::page) expectPage();
    // Failures come while the server is asked: a claim by e-mail from the
    // identity page, or for a card from the workspace.
    const bool onIdentityPage = delegate->lifecycle().state() == SessionLifecycle::identifying();
    // A claim without a card is the one by e-mail, a claim for s1 is the one for a card. The
    // failure has to bring the lifecycle back from this state to idle or identifying, which the
    // checks below would not show had it stayed there all along.
    delegate->lifecycle().apply(LifecycleEvent::claim(onIdentityPage ? std::nullopt
                                                                     : std::optional(SessionCode::s1)));

    captureStandardOutput();
    delegate->operationFailed(routing.error(), routing.stage);
    const std::string log = capturedStandardOutput();
    // The newline is part of the search, so nothing may follow the category on that line.
    EXPECT_NE(log.find("[DavivEruZiv] operation failed at " + routing.logged + "\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("server text"), std::string::npos) << "the error's message is never logged";

    switch (routing.lands) {
        case Routing::Lands::page: {
            ASSERT_TRUE(runUntilExit());
            EXPECT_EQ(exits, std::vector<int>{1});
            ASSERT_EQ(pages.size(), 1u);
            // Only the beginning is fixed: title, text and the start of the diagnostic line. What
            // the bracket holds is not compared.
            EXPECT_EQ(pages[0].rfind(pageTitle + "|" + routing.text + "\n\nDiagnostic: [", 0), 0u) << pages[0];
            EXPECT_EQ(delegate->lifecycle().state(), SessionLifecycle::quitting(SessionQuitMode::immediately));
            if (routing.saved != Saved::none) {
                EXPECT_TRUE(fs::exists(campaignFile())) << "nothing is deleted";
            }
            break;
        }
        case Routing::Lands::overview:
            EXPECT_TRUE(pages.empty());
            EXPECT_EQ(delegate->lifecycle().state(), SessionLifecycle::workspaceIdle());
            ASSERT_TRUE(delegate->tasks()->progressMessage().has_value());
            EXPECT_EQ(delegate->tasks()->progressMessage()->text, routing.text);
            EXPECT_EQ(delegate->tasks()->progressMessage()->tone, CampaignProgressMessage::Tone::error);
            break;
        case Routing::Lands::identity:
            EXPECT_TRUE(pages.empty());
            EXPECT_EQ(delegate->lifecycle().state(), SessionLifecycle::identifying());
            EXPECT_TRUE(delegate->identity()->hasIdentityPage());
            EXPECT_EQ(identityStatus(*delegate), routing.text);
            break;
    }
    EXPECT_EQ(MessageBox::pendingAnswerCount(), 0);
}

using Lands = Routing::Lands;

// The same error can land in three places. The transport failure at the identity stage goes to the
// overview with a task saved and to the identity page with nothing saved, and at the persistence
// stage it goes to the blocking page despite the task. Among server answers a 503 counts as
// passing, while 403 and 400 end on the page with the text of their stage.
INSTANTIATE_TEST_SUITE_P(
    App, AppDelegateRouting,
    testing::Values(
        Routing{"TaskConflict", Stage::session,
                [] { return std::make_exception_ptr(CampaignIdentityConflict(CampaignIdentityConflict::Case::task)); },
                Saved::withTask, Lands::page, taskConflictText,
                "session: CampaignIdentityConflict(task), category task_changed"},
        // Nothing here contradicts a task the server never gave.
        Routing{"TaskAbsent", Stage::session,
                [] {
                    return std::make_exception_ptr(
                        CampaignIdentityConflict(CampaignIdentityConflict::Case::taskAbsent));
                },
                Saved::none, Lands::page, taskAbsentText,
                "session: CampaignIdentityConflict(taskAbsent), category task_missing"},
        Routing{"ProfileConflict", Stage::identity,
                [] {
                    return std::make_exception_ptr(CampaignIdentityConflict(CampaignIdentityConflict::Case::profile));
                },
                Saved::withoutTask, Lands::page, profileConflictText,
                "identity: CampaignIdentityConflict(profile), category profile_changed"},
        Routing{"PersistenceEvenWhenPassing", Stage::persistence, transport, Saved::withTask, Lands::page,
                persistenceText, "persistence: ControlPlaneError, category network"},
        Routing{"PassingWithATaskSaved", Stage::identity, transport, Saved::withTask, Lands::overview,
                workspaceRetryText, "identity: ControlPlaneError, category network"},
        Routing{"PassingWithATaskSavedAt503", Stage::session, [] { return serverRejection(503); }, Saved::withTask,
                Lands::overview, workspaceRetryText, "session: ControlPlaneError, category HTTP 503 / server_rejected"},
        // The overview has no cards to show without a task.
        Routing{"PassingWithACampaignWithoutTask", Stage::consent, [] { return serverRejection(503); }, Saved::withoutTask,
                Lands::identity, identityRetryText, "consent: ControlPlaneError, category HTTP 503 / server_rejected"},
        Routing{"PassingWithNothingSaved", Stage::identity, transport, Saved::none, Lands::identity,
                identityRetryText, "identity: ControlPlaneError, category network"},
        Routing{"IdentityRefused", Stage::identity, [] { return serverRejection(403); }, Saved::none, Lands::page,
                identityFailedText, "identity: ControlPlaneError, category HTTP 403 / server_rejected"},
        Routing{"SessionRefused", Stage::session, [] { return serverRejection(400); }, Saved::withTask, Lands::page,
                sessionFailedText, "session: ControlPlaneError, category HTTP 400 / server_rejected"},
        // The server answered; the sign-in here was removed meanwhile.
        Routing{"SignedOutElsewhere", Stage::session,
                [] { return std::make_exception_ptr(CampaignRemovedElsewhereError("file(campaign.json)")); },
                Saved::withTask, Lands::page,
                "Your sign-in was removed outside this window (for example by a sign-out on another computer that "
                "shares these files), so collection stopped here. Open the App again and sign in again.",
                "session: CampaignRemovedElsewhereError, category signed_out_elsewhere"},
        Routing{"ConsentNotWritten", Stage::consent,
                [] { return std::make_exception_ptr(RuntimeError("consent gone")); }, Saved::none, Lands::page,
                consentFailedText, "consent: RuntimeError, category local_state_error"},
        Routing{"ConsentDocumentTooLong", Stage::consent,
                [] {
                    // Neither number appears in the expected text or in the log line: the
                    // participant is told what to do, and the log keeps to the category.
                    return std::make_exception_ptr(ConsentError(ConsentError::PolicyTooLong{"bytes", 5242880, 131072}));
                },
                Saved::none, Lands::page,
                "The consent document sent by the server is too long to be shown, so the collection will not start. "
                "Contact whoever arranged the collection.",
                "consent: ConsentError, category consent_document_too_long"}),
    [](const testing::TestParamInfo<Routing>& routed) { return routed.param.name; });

TEST_F(AppDelegateTest, AFailureWhileQuittingImmediatelyShowsAndLogsNothing) {
    auto delegate = make();
    delegate->applicationDidFinishLaunching();
    // Applies the state directly, without asking for a termination. Any exit or page seen
    // afterwards would thus come from the failure and not from the quit.
    delegate->lifecycle().apply(LifecycleEvent::quit(SessionQuitMode::immediately));
    captureStandardOutput();
    delegate->operationFailed(transport(), Stage::session);
    EXPECT_EQ(capturedStandardOutput(), "");
    // Gives queued work its turn before the two checks, since a page or an exit could also have
    // been put off to a later turn of the loop.
    QCoreApplication::processEvents();
    EXPECT_TRUE(exits.empty());
    EXPECT_TRUE(pages.empty());
}

// MARK: termination

TEST_F(AppDelegateTest, TerminationBeforeAssemblyIsAtOnceAndAfterItResetsEverything) {
    auto before = make(std::nullopt);
    // This delegate is not launched, so there is nothing assembled that could hold the quit back.
    EXPECT_EQ(before->applicationShouldTerminate(), AppDelegate::Reply::now);

    save(Saved::withTask);
    auto delegate = make();
    delegate->applicationDidFinishLaunching();
    EXPECT_EQ(delegate->applicationShouldTerminate(), AppDelegate::Reply::now) << "nothing pending";
    // The reply comes first and the reset second. The reset takes down the workspace and leaves
    // the lifecycle quitting, but the saved campaign stays for the next start.
    delegate->applicationWillTerminate();
    EXPECT_EQ(delegate->lifecycle().state(), SessionLifecycle::quitting(SessionQuitMode::immediately));
    EXPECT_EQ(delegate->tasks()->workspace(), nullptr);
    EXPECT_TRUE(fs::exists(campaignFile()));
}

TEST_F(AppDelegateTest, TheQuitCommandEndsARunWithNothingPendingWithZero) {
    auto delegate = make();
    delegate->applicationDidFinishLaunching();
    // The request is carried out from the event loop, so the test has to run it to see the exit.
    // Status 0 sets a quit by choice apart from the 1 of a stopped run.
    delegate->termination().request();
    ASSERT_TRUE(runUntilExit());
    EXPECT_EQ(exits, std::vector<int>{0});
    EXPECT_TRUE(delegate->termination().terminated());
}

TEST_F(AppDelegateTest, AForcedQuitOutsideARecordingQuitsAtOnceWithoutAsking) {
    save(Saved::withTask);
    auto delegate = make();
    delegate->applicationDidFinishLaunching();
    // The first signal, outside a recording: as "Quit Now", on a later turn.
    delegate->termination().force();
    // The exit needs a turn of the loop here too. The campaign file is checked afterwards because
    // even a forced quit must keep the progress.
    ASSERT_TRUE(runUntilExit());
    EXPECT_EQ(exits, std::vector<int>{0});
    EXPECT_EQ(delegate->lifecycle().state(), SessionLifecycle::quitting(SessionQuitMode::immediately));
    EXPECT_TRUE(pages.empty());
    EXPECT_TRUE(fs::exists(campaignFile()));
}

TEST_F(AppDelegateTest, ClosingTheWorkspaceWindowIsAQuitRequest) {
    save(Saved::withTask);
    auto delegate = make();
    delegate->applicationDidFinishLaunching();
    ASSERT_NE(delegate->tasks()->workspace(), nullptr);
    delegate->windowHost()->window()->close();
    // Closing only queues the request, which is why it can be seen here before the loop runs and
    // the exit follows.
    EXPECT_TRUE(delegate->termination().requestQueued());
    ASSERT_TRUE(runUntilExit());
    EXPECT_EQ(exits, std::vector<int>{0}) << "nothing waits for upload";
}

// MARK: the target window's keys

struct TargetWindowQuit {
    std::string name;
    // Decides how far the lifecycle is taken and, to match, which screen the target window shows.
    bool recording;
};

void PrintTo(const TargetWindowQuit& c, std::ostream* out) { *out << c.name; }

class AppDelegateTargetWindowQuit : public AppDelegateTest, public testing::WithParamInterface<TargetWindowQuit> {};

// The target window has no menu bar and hides the workspace: Ctrl+Q pressed
// there goes to the one quit path, which refuses during a recording (and
// quits once it has ended) and quits from the preflight. Neither time does the page take it for Q, and Q
// alone stays the page's key.
TEST_P(AppDelegateTargetWindowQuit, CtrlQReachesTheQuitPathNeverThePage) {
    const bool recording = GetParam().recording;
    save(Saved::withTask);
    auto delegate = make();
    delegate->applicationDidFinishLaunching();
    // On the application object the delegate sees key events before their receivers do, which is
    // how Ctrl+Q is caught ahead of the target view.
    QCoreApplication::instance()->installEventFilter(delegate.get());
    // Steps in the order a real capture takes them. After claim and prepared the lifecycle is at
    // the preflight; capture makes it a recording.
    delegate->lifecycle().apply(LifecycleEvent::claim(SessionCode::s1));
    delegate->lifecycle().apply(LifecycleEvent::prepared(SessionCode::s1));
    if (recording) delegate->lifecycle().apply(LifecycleEvent::capture(SessionCode::s1));

    auto* view = new TargetWindowView;
    TargetWindow window(nullptr, view);
    std::vector<std::string> pageKeys;
    view->setOnClose([&] { pageKeys.emplace_back("close"); });
    view->setOnAbort([&] { pageKeys.emplace_back("abort"); });
    CollectorDisplayState state;
    // Has to agree with the lifecycle above: the view chooses what Q means by its phase, while the
    // delegate decides on the quit by the lifecycle.
    state.screenPhase = recording ? CollectorScreenPhase::recording : CollectorScreenPhase::preflight;
    view->setState(state);
    std::vector<std::string> alerts;
    // A provision for an alert that is not expected: if one came it would be noted in alerts and
    // closed, instead of blocking the test. As it stays unused, both branches clear it.
    MessageBox::setNextAnswer([&](QMessageBox& box) -> QAbstractButton* {
        alerts.push_back(box.objectName().toStdString());
        EXPECT_TRUE(box.windowFlags().testFlag(Qt::WindowStaysOnTopHint)) << "seen above the target window";
        return box.findChild<QAbstractButton*>("capture-must-finish-ok");
    });

    // 0x11 is the control character a keyboard sends for Ctrl+Q: the code of Q, 0x51, with all but
    // the lowest five bits dropped. The event thus carries the text a real key press would.
    QKeyEvent quit(QEvent::KeyPress, Qt::Key_Q, Qt::ControlModifier, QString(QChar(0x11)));
    QCoreApplication::sendEvent(view, &quit);
    EXPECT_TRUE(pageKeys.empty()) << "Ctrl+Q is not Q";
    EXPECT_TRUE(delegate->termination().requestQueued());

    if (recording) {
        // Lets the queued request run and be refused. The lifecycle must still be capturing
        // afterwards, so the refusal leaves the recording untouched.
        QCoreApplication::processEvents();
        EXPECT_TRUE(alerts.empty()) << "nothing covers the target while it records";
        EXPECT_TRUE(exits.empty());
        EXPECT_EQ(delegate->lifecycle().state().phase(), SessionLifecycle::Phase::capturing);
        // The same key without Ctrl does reach the view and aborts, and it queues no request.
        // Together with the check above, this shows the two are kept apart in both directions.
        QKeyEvent q(QEvent::KeyPress, Qt::Key_Q, Qt::NoModifier, QStringLiteral("q"));
        QCoreApplication::sendEvent(view, &q);
        EXPECT_EQ(pageKeys, std::vector<std::string>{"abort"});
        EXPECT_FALSE(delegate->termination().requestQueued());
        // Finishing the recording and returning to the workspace is what brings the refused quit
        // back; the test makes no new request of its own.
        delegate->lifecycle().apply(LifecycleEvent::finalize(SessionCode::s1));
        delegate->lifecycle().apply(LifecycleEvent::showWorkspace());
        // The quit refused then is asked for again as any quit is; with
        // nothing waiting for upload it quits, with no alert to finish a
        // recording that is over.
        ASSERT_TRUE(runUntilExit());
        EXPECT_EQ(exits, std::vector<int>{0});
        EXPECT_TRUE(alerts.empty());
        MessageBox::clearAnswers();
    } else {
        // No question is expected on the way out of the preflight, so the provision is withdrawn
        // before the loop runs.
        MessageBox::clearAnswers();
        ASSERT_TRUE(runUntilExit());
        EXPECT_EQ(exits, std::vector<int>{0}) << "nothing waits for upload";
        EXPECT_TRUE(pageKeys.empty()) << "the preflight quits instead of cancelling";
    }
    // The delegate is about to be destroyed at the end of the test, while the application lives on
    // for the tests that follow.
    QCoreApplication::instance()->removeEventFilter(delegate.get());
}

INSTANTIATE_TEST_SUITE_P(App, AppDelegateTargetWindowQuit,
                         testing::Values(TargetWindowQuit{"Preflight", false}, TargetWindowQuit{"Recording", true}),
                         [](const testing::TestParamInfo<TargetWindowQuit>& c) { return c.param.name; });

// Ctrl+Q refused during a recording, then a signal: the quit that follows
// the recording is the only answer, never the owed quit's question beside it.
TEST_F(AppDelegateTest, ASignalAfterARefusedQuitEndsTheRunWithoutAQuestion) {
    save(Saved::withTask);
    auto delegate = make();
    delegate->applicationDidFinishLaunching();
    delegate->lifecycle().apply(LifecycleEvent::claim(SessionCode::s1));
    delegate->lifecycle().apply(LifecycleEvent::prepared(SessionCode::s1));
    delegate->lifecycle().apply(LifecycleEvent::capture(SessionCode::s1));
    std::vector<std::string> alerts;
    MessageBox::setNextAnswer([&](QMessageBox& box) -> QAbstractButton* {
        alerts.push_back(box.objectName().toStdString());
        return box.findChild<QAbstractButton*>("capture-must-finish-ok");
    });

    delegate->termination().request();
    QCoreApplication::processEvents();
    // Confirms that the refusal was remembered. Without an owed quit the signal would have nothing
    // to compete with, and the test would show nothing.
    ASSERT_TRUE(delegate->workflow()->quit().quitOwed());
    delegate->termination().force();
    QCoreApplication::processEvents();
    delegate->lifecycle().apply(LifecycleEvent::finalize(SessionCode::s1));
    delegate->lifecycle().apply(LifecycleEvent::showWorkspace());
    ASSERT_TRUE(runUntilExit());
    // Exactly one status: the owed quit and the signal's both fall due when the recording ends,
    // and only one of them may end the run.
    EXPECT_EQ(exits, std::vector<int>{0});
    EXPECT_EQ(alerts, std::vector<std::string>{});
    MessageBox::clearAnswers();
}

// A launcher clicked again while the participant has turned to another
// program: the workspace comes forward, as it does from the identity page,
// but never while a recording runs or is saved, when nothing may cover the
// target. Asked again, it does the same without another line. The
// program's own path is shown under a real X server by OneCopyProgramTests;
// the recording's state is set here.
struct AnotherStartCase {
    const char* name;
    // Applied in order after the launch has opened the workspace; an empty list leaves it idle.
    std::vector<LifecycleEvent> events;
    bool comesForward;
};

void PrintTo(const AnotherStartCase& c, std::ostream* out) { *out << c.name; }

class AppDelegateAnotherStart : public AppDelegateTest, public testing::WithParamInterface<AnotherStartCase> {};

TEST_P(AppDelegateAnotherStart, BringsTheWindowForwardUnlessARecordingRuns) {
    const AnotherStartCase& c = GetParam();
    save(Saved::withTask);
    auto delegate = make();
    delegate->applicationDidFinishLaunching();
    for (const LifecycleEvent& event : c.events) delegate->lifecycle().apply(event);
    QWidget* window = delegate->windowHost()->window();
    ASSERT_TRUE(window->isVisible());
    // A second top-level window of this process takes the part of the other program, so that the
    // active window can be read through Qt in either outcome.
    QWidget elsewhere;
    elsewhere.show();
    elsewhere.activateWindow();
    QCoreApplication::processEvents();
    // A precondition, not the result: if the window system did not hand over the focus, the check
    // for coming forward would pass without anything having happened.
    ASSERT_EQ(QApplication::activeWindow(), &elsewhere) << "the other window did not take the keyboard";

    // The capture spans both requests. Comparing its whole content with a single line at the end
    // proves that the second one printed nothing.
    captureStandardOutput();
    delegate->anotherStartAsked();
    QCoreApplication::processEvents();
    EXPECT_EQ(QApplication::activeWindow(), c.comesForward ? window : &elsewhere);

    // Asked again (a launcher held down, a script): the same, without a line.
    elsewhere.activateWindow();
    QCoreApplication::processEvents();
    ASSERT_EQ(QApplication::activeWindow(), &elsewhere) << "the other window did not take the keyboard again";
    delegate->anotherStartAsked();
    QCoreApplication::processEvents();
    EXPECT_EQ(QApplication::activeWindow(), c.comesForward ? window : &elsewhere) << "asked again";

    EXPECT_EQ(capturedStandardOutput(),
              c.comesForward ? "[DavivEruZiv] another start was refused; the window comes forward\n"
                             : "[DavivEruZiv] another start was refused; the recording stays in front\n");
}

// RecordingSaved stops after finalize, while the capture is still being saved, and counts as a
// recording. Only showWorkspace, as in the last case, lets the window come forward again.
INSTANTIATE_TEST_SUITE_P(
    App, AppDelegateAnotherStart,
    testing::Values(
        AnotherStartCase{"Workspace", {}, true},
        AnotherStartCase{"Recording",
                         {LifecycleEvent::claim(SessionCode::s1), LifecycleEvent::prepared(SessionCode::s1),
                          LifecycleEvent::capture(SessionCode::s1)},
                         false},
        AnotherStartCase{"RecordingSaved",
                         {LifecycleEvent::claim(SessionCode::s1), LifecycleEvent::prepared(SessionCode::s1),
                          LifecycleEvent::capture(SessionCode::s1), LifecycleEvent::finalize(SessionCode::s1)},
                         false},
        AnotherStartCase{"AfterTheRecording",
                         {LifecycleEvent::claim(SessionCode::s1), LifecycleEvent::prepared(SessionCode::s1),
                          LifecycleEvent::capture(SessionCode::s1), LifecycleEvent::finalize(SessionCode::s1),
                          LifecycleEvent::showWorkspace()},
                         true}),
    [](const testing::TestParamInfo<AnotherStartCase>& c) { return std::string(c.param.name); });

TEST_F(AppDelegateTest, ARunFromTheBuildTreeOffersNoUpdateControlOnTheEmailPage) {
    auto delegate = make();
    delegate->applicationDidFinishLaunching();
    ASSERT_TRUE(delegate->identity()->hasIdentityPage());
    auto* link = delegate->windowHost()->window()->findChild<QPushButton*>("identity-check-updates");
    // The button is made even where updates are not offered, and just stays hidden. Requiring it
    // to exist keeps a changed object name from passing for a hidden control.
    ASSERT_NE(link, nullptr);
    EXPECT_FALSE(link->isVisible()) << "this test program does not lie in a folder named bin";
}

}  // namespace
