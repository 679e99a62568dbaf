// The diagnostics runtime on the offscreen platform with a fake error
// reporter: the menu, lifecycle tags and breadcrumbs, the latest receipt in
// the user defaults, and the crash notice, which waits for a safe moment and
// comes once per crash across runs. Alerts are answered through the
// MessageBox seam; queued work is delivered by hand, never waited for.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QClipboard>
#include <QDialog>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QSettings>

#include "DavivEruZiv/Services/LifecycleStore.h"
#include "DavivEruZiv/Copy/CopyDiagnostics.h"
#include "DavivEruZiv/Copy/CopySetup.h"
#include "DavivEruZiv/Diagnostics/CaptureDiagnosticFailure.h"
#include "DavivEruZiv/Diagnostics/DivorDiagnosticPrivacy.h"
#include "DavivEruZiv/Diagnostics/DivorDiagnosticsRuntime.h"
#include "DavivEruZiv/Windows/ApplicationMenus.h"
#include "DavivEruZiv/Windows/MessageBox.h"
#include "DivorMacCore/tests/TestFolder.h"
#include "FakeErrorReporter.h"
#include "GuiTestApplication.h"
#include "LanguageScope.h"

namespace {

using json = nlohmann::json;

// The running build is 1.4.0 (57), while the crash event below comes from 1.3.9 (56), so a crash
// receipt that took its version from the running build would fail the comparisons.
const CollectorBuildInfo buildInfo{"com.tandrel.DavozuVuzuVevar", "1.4.0", "57", "unknown"};
const std::string crashID = "0123456789abcdef0123456789abcdef";

// Sends the events already posted to this thread without entering an event loop. A test therefore
// decides exactly when queued work runs, and nothing depends on elapsed time.
void deliverQueuedWork() { QCoreApplication::sendPostedEvents(); }

ErrorReportEvent crashEvent(const std::string& id) {
    ErrorReportEvent event;
    event.eventID = id;
    event.level = "fatal";
    event.release = "com.tandrel.DavozuVuzuVevar@1.3.9+56";
    event.dist = "56";
    event.timestamp = ErrorReportTime(std::chrono::seconds(1'772'357'400));
    event.user = ErrorReportUser{.email = "ana@example.org"};
    event.exceptions = {ErrorReportException{.type = "SIGSEGV", .value = "at /home/ana"}};
    return event;
}

// Looks the button up by object name, so the same answer works in both languages. findChild gives
// null when the box has no button of that name.
QAbstractButton* findButton(QMessageBox& box, const char* name) { return box.findChild<QAbstractButton*>(name); }

// The members are initialised in the order they are declared, so folder must stay above defaults,
// whose file path is built from it. Locals of a test, such as its runtime, are destroyed before
// these members, so lifecycle and defaults outlive each runtime made in a test body.
class DiagnosticsRuntime : public testing::Test {
protected:
    // The settings go to an INI file in the test's own folder, so the user's real settings stay
    // out of it and several runtimes in one test can share what was stored.
    DiagnosticsRuntime() : defaults((folder.path / "DavivEruZiv.conf").c_str(), QSettings::IniFormat) {
        guiTestApplication();
        // The answers are static state of MessageBox, shared by the whole process. They are
        // cleared before and after each test so that one left over cannot answer an alert of the
        // next test.
        MessageBox::clearAnswers();
        // The clipboard needs the application object, so this comes after guiTestApplication().
        // The known text lets a test prove that nothing was copied.
        QGuiApplication::clipboard()->setText("untouched");
    }
    ~DiagnosticsRuntime() override { MessageBox::clearAnswers(); }

    // Constructs and starts a runtime on the given reporter. Passing fake copies the shared
    // pointer, so a test can still read what was recorded after the runtime is gone. Set
    // crashOfLastRun and sending on the fake before calling this, as the tests here do.
    std::unique_ptr<DivorDiagnosticsRuntime> started(std::shared_ptr<FakeErrorReporter> reporter,
                                                     QMenuBar* menuBar = nullptr) {
        auto runtime = std::make_unique<DivorDiagnosticsRuntime>(buildInfo, lifecycle, defaults, std::move(reporter));
        runtime->start(ErrorReporterOptions{}, menuBar);
        return runtime;
    }

    // Any alert that runs now fails the test instead of waiting for a person.
    static void refuseAlerts() {
        MessageBox::setNextAnswer([](QMessageBox& box) -> QAbstractButton* {
            ADD_FAILURE() << "unexpected alert " << box.objectName().toStdString();
            return box.buttons().value(0);
        });
    }
    // An alert that ran would have used up the queued answer and left a count of 0. Clearing
    // afterwards lets the test queue a real answer next.
    static void expectNoAlertRan() {
        EXPECT_EQ(MessageBox::pendingAnswerCount(), 1);
        MessageBox::clearAnswers();
    }

    // Takes the store to capturing by the same events a session goes through, one after another
    // and all for session s1, instead of setting the phase directly.
    void driveToCapturing() {
        lifecycle.apply(LifecycleEvent::showWorkspace());
        lifecycle.apply(LifecycleEvent::claim(SessionCode::s1));
        lifecycle.apply(LifecycleEvent::prepared(SessionCode::s1));
        lifecycle.apply(LifecycleEvent::capture(SessionCode::s1));
    }

    LanguageScope english{AppLanguage::english};
    TestFolder folder;
    QSettings defaults;
    LifecycleStore lifecycle;
    std::shared_ptr<FakeErrorReporter> fake = std::make_shared<FakeErrorReporter>();
};

// The Edit menu is installed first, so Diagnostics has to come second in the bar. Neither item may
// have a shortcut.
TEST_F(DiagnosticsRuntime, StartsTheReporterOnceAndTheMenuFollowsEdit) {
    QMainWindow window;
    ApplicationMenus::installStandardEditing(window);
    const auto runtime = started(fake, window.menuBar());

    EXPECT_EQ(fake->starts, 1);
    // The test passes default options, yet the reporter must receive a lastRunStatus callback.
    EXPECT_TRUE(fake->options.lastRunStatus);
    // A runtime can be started only once: a second call throws std::logic_error.
    EXPECT_THROW(runtime->start(ErrorReporterOptions{}, nullptr), std::logic_error);
    const auto menus = window.menuBar()->actions();
    ASSERT_EQ(menus.size(), 2);
    EXPECT_EQ(menus[0]->text(), "Edit");
    EXPECT_EQ(menus[1]->text(), "Diagnostics");
    const auto items = menus[1]->menu()->actions();
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items[0]->text(), "Copy diagnostic information");
    EXPECT_EQ(items[1]->text(), "Diagnostic privacy");
    EXPECT_TRUE(items[0]->shortcut().isEmpty() && items[1]->shortcut().isEmpty());
}

// The titles are fixed when the runtime starts. Switching to English afterwards leaves them
// Chinese, unlike the alert texts, which are chosen when the alert is shown.
TEST_F(DiagnosticsRuntime, TheMenuIsTitledInTheLanguageOfItsInstallation) {
    QMainWindow window;
    const LanguageScope chinese(AppLanguage::chinese);
    const auto runtime = started(fake, window.menuBar());
    const LanguageScope later(AppLanguage::english);
    const auto menu = window.menuBar()->actions().value(0);
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->text(), "诊断");
    EXPECT_EQ(menu->menu()->actions()[0]->text(), "复制诊断信息");
    EXPECT_EQ(menu->menu()->actions()[1]->text(), "诊断隐私说明");
}

// A lifecycle event sets the lifecycle_phase tag and a marked stage sets diagnostic_stage, and
// each also leaves one breadcrumb. Two breadcrumbs in all means that starting left none. Both
// arrive without queued work being delivered.
TEST_F(DiagnosticsRuntime, FollowsTheLifecycleAndMarkedStages) {
    auto runtime = started(fake);
    lifecycle.apply(LifecycleEvent::showIdentity());
    runtime->mark(DiagnosticStage::cameraPreparation);

    EXPECT_EQ(fake->tags, (std::map<std::string, std::string>{{"lifecycle_phase", "identifying"},
                                                              {"diagnostic_stage", "camera_preparation"}}));
    ASSERT_EQ(fake->breadcrumbs.size(), 2u);
    EXPECT_EQ(fake->breadcrumbs[0].category, "divor.lifecycle");
    EXPECT_EQ(fake->breadcrumbs[0].level, "info");
    EXPECT_EQ(fake->breadcrumbs[0].data, (json{{"phase", "identifying"}}));
    EXPECT_EQ(fake->breadcrumbs[1].category, "divor.operation");
    EXPECT_EQ(fake->breadcrumbs[1].level, "info");
    EXPECT_EQ(fake->breadcrumbs[1].data, (json{{"stage", "camera_preparation"}}));
    // What the runtime tags and leaves behind passes the privacy filter.
    for (const auto& breadcrumb : fake->breadcrumbs) {
        // The filter returns an optional breadcrumb. Equal data shows that it neither dropped the
        // breadcrumb nor removed a key or value the runtime relies on.
        EXPECT_EQ(DivorDiagnosticPrivacy::scrubBreadcrumb(breadcrumb)->data, breadcrumb.data);
    }

    // Once the runtime is destroyed, the store must no longer reach the reporter. The queue is
    // delivered as well, to catch an update that was only postponed; the tag keeps its old phase.
    runtime.reset();
    lifecycle.apply(LifecycleEvent::requestConsent());
    deliverQueuedWork();
    EXPECT_EQ(fake->tags.at("lifecycle_phase"), "identifying");
}

// The inner block ends the first runtime, so the second can know the receipt only from the shared
// settings. It is never started, which shows that restoring happens during construction.
TEST_F(DiagnosticsRuntime, ReportsReachTheReporterAndTheLatestReceiptOutlivesTheRun) {
    std::optional<DiagnosticReceipt> receipt;
    {
        auto runtime = started(fake);
        receipt = runtime->reporter().report(CaptureDiagnosticFailure(CollectionFailureReason::systemBusy),
                                             DiagnosticStage::recording);
        ASSERT_TRUE(receipt);
        ASSERT_EQ(fake->captured.size(), 1u);
        EXPECT_EQ(fake->captured[0].eventID, receipt->eventID);
    }
    DivorDiagnosticsRuntime next(buildInfo, lifecycle, defaults, std::make_shared<FakeErrorReporter>());
    const auto restored = next.reporter().storedLatest();
    ASSERT_TRUE(restored);
    // Stored as seconds in a double: the same receipt to well below a millisecond.
    EXPECT_EQ(restored->copyText(), receipt->copyText());
    // A double holding about 1.8 billion seconds has steps of 2^-22 s, roughly 0.24 microseconds.
    // The restored time may therefore differ slightly, so it is compared within a limit and not
    // for equality.
    EXPECT_LT(std::chrono::abs(restored->timestamp - receipt->timestamp), std::chrono::milliseconds(1));

    // This is valid JSON, but eventID is a number where a string is expected. Such a stored value
    // must count as no receipt, and must not make the constructor throw.
    defaults.setValue(DivorDiagnosticsRuntime::latestReceiptKey, QByteArray("{\"eventID\": 7}"));
    DivorDiagnosticsRuntime unreadable(buildInfo, lifecycle, defaults, std::make_shared<FakeErrorReporter>());
    EXPECT_FALSE(unreadable.reporter().storedLatest());
}

// With nothing recorded, copying explains itself in an alert with a single button and leaves the
// clipboard alone.
TEST_F(DiagnosticsRuntime, CopyWithoutAnyRecordSaysSo) {
    auto runtime = started(fake);
    QString message;
    QString informative;
    MessageBox::setNextAnswer([&](QMessageBox& box) {
        message = box.text();
        informative = box.informativeText();
        EXPECT_EQ(box.buttons().size(), 1);
        return findButton(box, "diagnostics-ok");
    });
    runtime->copyDiagnosticInformation();
    // A count of 0 shows that the alert ran and took the answer before the call returned, which is
    // also why the lambda may capture locals by reference.
    EXPECT_EQ(MessageBox::pendingAnswerCount(), 0);
    EXPECT_EQ(message, "No diagnostic record yet");
    EXPECT_EQ(informative, "This version has not recorded an error. If the issue recurs, note the action and time.");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "untouched");
}

// The same failure at the same stage, reported twice in a row, is sent once, and the first receipt
// stays the one to copy. The copied identifier thus belongs to the event the reporter captured. A
// successful copy shows no alert.
TEST_F(DiagnosticsRuntime, CopyPutsTheFirstReceiptOfARepeatOnTheClipboard) {
    auto runtime = started(fake);
    const CaptureDiagnosticFailure busy(CollectionFailureReason::systemBusy);
    const auto first = runtime->reporter().report(busy, DiagnosticStage::recording);
    runtime->reporter().report(busy, DiagnosticStage::recording);
    refuseAlerts();
    runtime->copyDiagnosticInformation();
    expectNoAlertRan();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), first->copyText());
    EXPECT_EQ(fake->captured.size(), 1u);
}

// One runtime serves both languages, so the text must be picked on each call of showPrivacy() and
// not once at start.
TEST_F(DiagnosticsRuntime, PrivacyTextsInBothLanguages) {
    auto runtime = started(fake);
    for (const auto language : {AppLanguage::chinese, AppLanguage::english}) {
        const LanguageScope scope(language);
        QString message;
        QString informative;
        MessageBox::setNextAnswer([&](QMessageBox& box) {
            message = box.text();
            informative = box.informativeText();
            return findButton(box, "diagnostics-ok");
        });
        runtime->showPrivacy();
        if (language == AppLanguage::chinese) {
            EXPECT_EQ(message, "仅上报故障诊断");
            EXPECT_TRUE(informative.endsWith("不会发送邮箱、姓名、采集视频、标签内容、截图或录屏。"
                                             "断网时暂存，恢复连接后尝试补报；不保证已送达。"));
        } else {
            EXPECT_EQ(message, "Error diagnostics only");
            EXPECT_TRUE(informative.startsWith("The error-report service of this build automatically receives"));
            EXPECT_TRUE(informative.endsWith(
                " No email, name, collection video, label values, screenshots, or recordings are sent. Reports are "
                "cached offline and retried; delivery is not guaranteed."));
        }
    }
}

// Follows one crash through two delays. The notice is held back while the session is capturing and
// after it is finalized, then again in the workspace phase while a modal dialog is open. One
// refusing answer stays queued across both delays, so an alert in either of them fails the test.
TEST_F(DiagnosticsRuntime, ACrashDuringARecordingIsNoticedOnlyOnceItIsSafe) {
    driveToCapturing();
    fake->crashOfLastRun = crashEvent(crashID);
    refuseAlerts();
    auto runtime = started(fake);
    deliverQueuedWork();

    // Remembered at once, shown later.
    ASSERT_TRUE(runtime->pendingCrash());
    EXPECT_EQ(runtime->pendingCrash()->eventID, crashID);
    EXPECT_EQ(runtime->pendingCrash()->category, "native_crash");
    EXPECT_EQ(runtime->pendingCrash()->version, "1.3.9");
    EXPECT_EQ(runtime->reporter().storedLatest(), runtime->pendingCrash());
    lifecycle.apply(LifecycleEvent::finalize(SessionCode::s1));
    deliverQueuedWork();

    // A safe phase, but another window is modal.
    QDialog modal;
    modal.setModal(true);
    modal.show();
    lifecycle.apply(LifecycleEvent::showWorkspace());
    deliverQueuedWork();
    expectNoAlertRan();
    EXPECT_TRUE(runtime->pendingCrash());
    modal.hide();

    std::string shownText;
    MessageBox::setNextAnswer([&](QMessageBox& box) {
        EXPECT_EQ(box.text(), "The app quit unexpectedly last time");
        shownText = box.informativeText().toStdString();
        return findButton(box, "diagnostics-crash-copy");
    });
    // Called directly once the dialog is hidden, so the notice appears within this call and no
    // queued work is needed.
    runtime->showCrashNoticeIfSafe();

    EXPECT_EQ(MessageBox::pendingAnswerCount(), 0);
    // Read from the store because pendingCrash() is empty once the notice has been answered.
    const DiagnosticReceipt receipt = *runtime->reporter().storedLatest();
    EXPECT_EQ(shownText, "A scrubbed diagnostic was recorded and will be retried. Copy the ID for the coordinator. "
                         "This notice does not delete data or reset progress.\n\n" +
                             receipt.copyText());
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), receipt.copyText());
    EXPECT_FALSE(runtime->pendingCrash());
    // This identifier in the settings is what lets a later run recognise the crash as already
    // noticed.
    EXPECT_EQ(defaults.value(DivorDiagnosticsRuntime::noticedCrashKey).toString().toStdString(), crashID);
}

// Each call of noticeAt stands for one run: a new reporter and runtime over the same settings. The
// same identifier gives 1, then 0, and a different one gives 1 again.
TEST_F(DiagnosticsRuntime, ACrashIsNoticedOncePerIdentifierAcrossRuns) {
    const auto noticeAt = [this](const std::string& id, const char* answer) {
        fake = std::make_shared<FakeErrorReporter>();
        fake->crashOfLastRun = crashEvent(id);
        auto runtime = started(fake);
        int shown = 0;
        MessageBox::setNextAnswer([&shown, answer](QMessageBox& box) {
            ++shown;
            return findButton(box, answer);
        });
        deliverQueuedWork();
        // Holds in both cases: after the notice was answered, and when the crash was already known
        // and never became pending.
        EXPECT_FALSE(runtime->pendingCrash());
        // In a run without a notice the answer is still queued and refers to the local counter, so
        // it must go before the function returns.
        MessageBox::clearAnswers();
        return shown;
    };
    lifecycle.apply(LifecycleEvent::showIdentity());

    EXPECT_EQ(noticeAt(crashID, "diagnostics-crash-close"), 1);
    // Closing leaves the clipboard as it was.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "untouched");
    EXPECT_EQ(noticeAt(crashID, "diagnostics-crash-close"), 0);
    EXPECT_EQ(noticeAt("fedcba9876543210fedcba9876543210", "diagnostics-crash-close"), 1);
}

// Even when the report itself was not kept, the receipt is stored on this machine, so there is
// still an identifier to copy.
TEST_F(DiagnosticsRuntime, WithoutAServiceTheCrashNoticeSaysNothingWasKept) {
    const LanguageScope chinese(AppLanguage::chinese);
    fake->sending = false;
    fake->crashOfLastRun = crashEvent(crashID);
    lifecycle.apply(LifecycleEvent::showIdentity());
    std::string shownText;
    MessageBox::setNextAnswer([&](QMessageBox& box) {
        shownText = box.informativeText().toStdString();
        return findButton(box, "diagnostics-crash-close");
    });
    auto runtime = started(fake);
    deliverQueuedWork();

    EXPECT_EQ(MessageBox::pendingAnswerCount(), 0);
    const DiagnosticReceipt receipt = *runtime->reporter().storedLatest();
    EXPECT_EQ(shownText, "此版本未配置错误报告服务，诊断未发送也未保存。请复制编号发给负责人。此次提示不会删除数据或重置进度。\n\n" +
                             receipt.copyText());
}

// The notice shows the receipt; its closing note, which speaks of a
// delivery, comes only where the crash report was kept to be sent.
struct CrashNoticeCase {
    std::string name;
    bool sending;
    AppLanguage language;
    std::string body;
    std::string note;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const CrashNoticeCase& c, std::ostream* out) { *out << c.name; }

class CrashNoticeTexts : public DiagnosticsRuntime, public testing::WithParamInterface<CrashNoticeCase> {};

// The copy button puts the receipt on the clipboard with its note, but without the body that
// introduces it in the alert.
TEST_P(CrashNoticeTexts, TheReceiptsNoteOnlyWhereTheReportWasKept) {
    const CrashNoticeCase& c = GetParam();
    const LanguageScope scope(c.language);
    fake->sending = c.sending;
    fake->crashOfLastRun = crashEvent(crashID);
    lifecycle.apply(LifecycleEvent::showIdentity());
    std::string shownText;
    MessageBox::setNextAnswer([&](QMessageBox& box) {
        shownText = box.informativeText().toStdString();
        return findButton(box, "diagnostics-crash-copy");
    });
    auto runtime = started(fake);
    deliverQueuedWork();

    EXPECT_EQ(MessageBox::pendingAnswerCount(), 0);
    // Written out in full and not taken from copyText(), so the format itself is checked. The
    // event time 1772357400 is 09:30:00 UTC on 1 March 2026, and release and dist give "1.3.9
    // (56)".
    const std::string receipt = "Davozu Vuzu Vevar 1.3.9 (56)\nEvent ID: " + crashID +
                                "\nStage: crash\nCategory: native_crash\nTime: 2026-03-01T09:30:00Z" + c.note;
    EXPECT_EQ(shownText, c.body + "\n\n" + receipt);
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), receipt);
}

// The last argument names each case after its name field, as in
// TheReceiptsNoteOnlyWhereTheReportWasKept/ServiceChinese. GoogleTest requires these names to be
// unique and to hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    DiagnosticsRuntime, CrashNoticeTexts,
    testing::Values(
        CrashNoticeCase{"ServiceChinese", true, AppLanguage::chinese,
                        "已记录脱敏诊断，将尝试补报。请复制编号发给负责人。此次提示不会删除数据或重置进度。",
                        "\n诊断已在本机记录，送达状态以开发者后台为准。"},
        CrashNoticeCase{"ServiceEnglish", true, AppLanguage::english,
                        "A scrubbed diagnostic was recorded and will be retried. Copy the ID for the coordinator. This "
                        "notice does not delete data or reset progress.",
                        "\nRecorded locally; delivery must be verified in the developer dashboard."},
        CrashNoticeCase{"NoServiceChinese", false, AppLanguage::chinese,
                        "此版本未配置错误报告服务，诊断未发送也未保存。请复制编号发给负责人。此次提示不会删除数据或重置进度。",
                        ""},
        CrashNoticeCase{"NoServiceEnglish", false, AppLanguage::english,
                        "This build has no error-report service, so no diagnostic was sent or kept. Copy the ID for "
                        "the coordinator. This notice does not delete data or reset progress.",
                        ""}),
    [](const testing::TestParamInfo<CrashNoticeCase>& c) { return c.param.name; });

// The privacy text says what this build sends: the service's own three
// sentences where there is one; without one, that nothing is sent by itself
// or kept for sending, and no promise of a retry.
struct PrivacyCase {
    std::string name;
    bool sending;
    AppLanguage language;
    std::string title;
    std::string text;
};

void PrintTo(const PrivacyCase& c, std::ostream* out) { *out << c.name; }

class PrivacyTexts : public DiagnosticsRuntime, public testing::WithParamInterface<PrivacyCase> {};

// Compares the complete text, where the test over both languages checks only its beginning and
// end, so any change of wording has to be repeated in the cases below.
TEST_P(PrivacyTexts, SayWhatThisBuildSends) {
    const PrivacyCase& c = GetParam();
    const LanguageScope scope(c.language);
    fake->sending = c.sending;
    auto runtime = started(fake);
    std::string title;
    std::string text;
    MessageBox::setNextAnswer([&](QMessageBox& box) {
        title = box.text().toStdString();
        text = box.informativeText().toStdString();
        return findButton(box, "diagnostics-ok");
    });
    runtime->showPrivacy();
    EXPECT_EQ(MessageBox::pendingAnswerCount(), 0);
    EXPECT_EQ(title, c.title);
    EXPECT_EQ(text, c.text);
}

INSTANTIATE_TEST_SUITE_P(
    DiagnosticsRuntime, PrivacyTexts,
    testing::Values(
        PrivacyCase{"ServiceChinese", true, AppLanguage::chinese, "仅上报故障诊断",
                    "本版本的错误报告服务会自动收到错误编号、App、系统和机型版本、操作阶段、请求的与支持的摄像头格式、"
                    "系统错误码和脱敏后的崩溃堆栈。不会发送邮箱、姓名、采集视频、标签内容、截图或录屏。"
                    "断网时暂存，恢复连接后尝试补报；不保证已送达。"},
        PrivacyCase{"ServiceEnglish", true, AppLanguage::english, "Error diagnostics only",
                    "The error-report service of this build automatically receives error IDs, the app, system and "
                    "model versions, operation stages, the requested and supported camera formats, system error "
                    "codes, and scrubbed crash stacks. No email, name, collection video, label values, screenshots, "
                    "or recordings are sent. Reports are cached offline and retried; delivery is not guaranteed."},
        PrivacyCase{"NoServiceChinese", false, AppLanguage::chinese, "仅上报故障诊断",
                    "此版本未配置错误报告服务，诊断不会自动发送，也不会保存待发。"
                    "不会发送邮箱、姓名、采集视频、标签内容、截图或录屏。"},
        PrivacyCase{"NoServiceEnglish", false, AppLanguage::english, "Error diagnostics only",
                    "This build has no error-report service, so no diagnostic is sent automatically or kept for "
                    "sending. No email, name, collection video, label values, screenshots, or recordings are sent."}),
    [](const testing::TestParamInfo<PrivacyCase>& c) { return c.param.name; });

// The identity phase is one in which other tests do get a notice, so its absence here comes from
// there being no crash, not from the phase.
TEST_F(DiagnosticsRuntime, NoCrashNoNotice) {
    refuseAlerts();
    auto runtime = started(fake);
    lifecycle.apply(LifecycleEvent::showIdentity());
    deliverQueuedWork();
    expectNoAlertRan();
    EXPECT_FALSE(runtime->pendingCrash());
}

// Checked while the runtime is still alive, so it is close() and not the destructor that closes
// the reporter.
TEST_F(DiagnosticsRuntime, CloseClosesTheReporter) {
    auto runtime = started(fake);
    runtime->close();
    EXPECT_EQ(fake->closes, 1);
}

// Without a receipt the message comes back unchanged. With one, only the added lines follow the
// language: the Chinese message passed in stays Chinese in the English result too.
TEST(DiagnosticsExplanation, AddsTheErrorIdentifierAndWhereToCopy) {
    DiagnosticReceipt receipt;
    receipt.eventID = "8f14e45fceea167a5a36dedd4bea2543";
    expectBothLanguages({
        {"without a receipt", [] { return DivorDiagnosticsRuntime::explanation("Failed.", std::nullopt); }, "Failed.",
         "Failed."},
        {"with a receipt", [&receipt] { return DivorDiagnosticsRuntime::explanation("出错了。", receipt); },
         "出错了。\n\n错误编号：8f14e45fceea167a5a36dedd4bea2543\n如需反馈，可点击页面上的“复制诊断信息”；"
         "或从窗口菜单栏“诊断 → 复制诊断信息”复制。",
         "出错了。\n\nError ID: 8f14e45fceea167a5a36dedd4bea2543\nUse Copy diagnostics on the page when available, "
         "or choose Diagnostics → Copy diagnostic information in the window's menu bar."},
    });
}

TEST(DiagnosticsExplanation, TheHintIsThePreviewPlaceholdersSecondLine) {
    for (const auto language : {AppLanguage::chinese, AppLanguage::english}) {
        const LanguageScope scope(language);
        const std::string placeholder = Copy::Setup::previewUnavailable();
        // Everything after the first line break must equal the hint. Without a line break, find()
        // gives npos, and npos + 1 wraps to 0, so the whole placeholder would be compared and the
        // test would fail unless it were the hint itself.
        EXPECT_EQ(placeholder.substr(placeholder.find('\n') + 1), Copy::Diagnostics::copyHint());
    }
}

// options() takes the environment as a map, so the test needs no real variables. The first build
// has every value set, the second only what a development build has.
TEST(DiagnosticsOptions, WhatTheReporterIsStartedWith) {
    const CollectorBuildInfo release{"com.example.Renamed", "1.4.0", "57", "0123456789abcdef0123456789abcdef01234567"};
    const auto options = DivorDiagnosticsRuntime::options(
        release, "https://errors.example.org/api/1/store/?key=k",
        {{"XDG_DATA_HOME", "/data/home/"}, {"HOME", "/home/ana"}, {"ZORUZO_DIVOR_ALLOW_INSECURE_HTTP", "1"}});
    EXPECT_EQ(options.endpoint, "https://errors.example.org/api/1/store/?key=k");
    EXPECT_TRUE(options.allowInsecureLoopback);
    // XDG_DATA_HOME wins over HOME, and its trailing slash must not produce a double one.
    EXPECT_EQ(options.outbox, "/data/home/DavivEruZiv/error-reports");
    // The release keeps the fixed application identifier although this build is called
    // com.example.Renamed, so a renamed build still reports under the same release name.
    EXPECT_EQ(options.release, "com.tandrel.DavozuVuzuVevar@1.4.0+57");
    EXPECT_EQ(options.dist, "57");
    EXPECT_EQ(options.environment, "production");
    EXPECT_TRUE(options.crashHandler);
    EXPECT_EQ(options.maximumBreadcrumbs, 24u);
    EXPECT_EQ(options.maximumCachedEvents, 30u);
    EXPECT_EQ(options.shutdownTime, std::chrono::seconds(1));
    EXPECT_EQ(options.initialTags, (std::map<std::string, std::string>{{"source_sha", release.codeSHA},
                                                                      {"lifecycle_phase", "launching"}}));
    EXPECT_TRUE(options.contexts.count("os") == 1 && options.contexts.count("device") == 1);
    // The names are looked up by position, so adding or moving a phase or stage changes these
    // counts or the two positions checked next.
    EXPECT_EQ(options.phaseNames.size(), 11u);
    EXPECT_EQ(options.stageNames.size(), 12u);
    EXPECT_EQ(options.phaseNames[6], "capturing");
    EXPECT_EQ(options.stageNames[7], "recording");

    // The hooks are the privacy filter's.
    ErrorReportEvent event;
    event.user = ErrorReportUser{.email = "ana@example.org"};
    // The event carries an email address, so a hook that passed events through unfiltered would
    // show up as a difference here, provided the filter removes it.
    EXPECT_EQ(options.beforeSend(event), DivorDiagnosticPrivacy::scrub(event));
    ErrorReportBreadcrumb navigation;
    navigation.category = "navigation";
    // An empty result means the breadcrumb is dropped; the category alone is set here.
    EXPECT_FALSE(options.beforeBreadcrumb(navigation));

    // The fallbacks: without XDG_DATA_HOME the outbox goes under .local/share in HOME, without the
    // variable loopback over plain HTTP stays off, and a code SHA of "unknown" adds no source_sha
    // tag.
    const auto development = DivorDiagnosticsRuntime::options(
        {"com.tandrel.DavozuVuzuVevar", "0.1.0", "4", "unknown"}, "", {{"HOME", "/home/ana"}});
    EXPECT_FALSE(development.allowInsecureLoopback);
    EXPECT_EQ(development.outbox, "/home/ana/.local/share/DavivEruZiv/error-reports");
    EXPECT_EQ(development.initialTags, (std::map<std::string, std::string>{{"lifecycle_phase", "launching"}}));
}

}  // namespace
