/*
 * Feeds hand-built workspace states to the status and presentation rules and compares the words,
 * colours and flags that come back, without opening a window. Small builders fill in a state from
 * a fixed S3 card, a mode, a form gate and an optional upload presentation. One table pairs such
 * states with the footer expected of them, and a parameterized test runs each row in Chinese and
 * English. The plain tests after it cover what the table leaves out: a state without a form, the
 * trimming of messages, the text of an empty preview and the hint on a disabled form.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include <optional>
#include <string>
#include <vector>

#include "DavivEruZiv/DesignKit/Palette.h"
#include "DavivEruZiv/Workspace/WorkspacePresentation.h"
#include "DavivEruZiv/Workspace/WorkspaceStatusRules.h"
#include "DivorMacCore/tests/CampaignFixtures.h"
#include "LanguageScope.h"

namespace {

// Holds one expected text in both languages, Chinese first. Table rows fill it by position, so
// swapping the two strings would still compile and fail only when the test runs.
struct Bi {
    std::string zh;
    std::string en;
    // Returns a reference into this object, so the Bi must outlive the use of the result. A
    // language other than Chinese gives the English text.
    const std::string& in(AppLanguage language) const { return language == AppLanguage::chinese ? zh : en; }
};

// Only the code, the day group and the position are set. The titles stay as value initialisation
// leaves them, so no expected text in these tests may rely on a title.
SessionCard cardS3() {
    SessionCard card{};
    card.code = SessionCode::s3;
    card.dayGroup = SessionDayGroup::day1;
    card.orderIndex = 2;
    return card;
}

const SessionCardState completedState =
    SessionCardState::completed(CampaignFixtures::completion("S3", "col_a", 1, CampaignFixtures::day(9)));
// The lock names S1 as the earlier card, and that code must come back in the expected reason
// "Finish S1 first."
const SessionCardState lockedState = SessionCardState::locked(SessionCardLock::earlierCard(SessionCode::s1));
const SessionCardState availableState = SessionCardState::available();

// A gate holds the blocking reason first and then the status line with its colour. No reason means
// that the form does not hold up the start.
const WorkspaceFormGate completeForm{std::nullopt, {"form: complete", Palette::ok()}};
// Reason and status carry the same marker text here. It is the same in both languages too, so a
// table row that expects it shows that the rules pass on the gate's own words instead of composing
// new ones.
const WorkspaceFormGate incompleteForm{"form: 2 labels remain", {"form: 2 labels remain", Palette::sub()}};

// Without arguments this is an upload state that says nothing: no message, no problem, not
// exiting. The tests tell it apart from having no presentation at all, which is std::nullopt.
CampaignProgressPresentation uploads(std::optional<CampaignProgressMessage> message = {},
                                     std::optional<UploadProblem> problem = {}, bool exiting = false) {
    CampaignProgressPresentation p;
    p.message = std::move(message);
    p.uploadProblem = problem;
    p.isExitingAfterUpload = exiting;
    return p;
}

CampaignProgressMessage error(std::string text) {
    return {std::move(text), CampaignProgressMessage::Tone::error, std::nullopt};
}

// The members are filled by position: card, mode, busy, decided, upload, form. The form is always
// the complete one, so a test of an overview without a form has to reset it afterwards.
WorkspaceStatusState overview(const SessionCardState& cardState, bool busy = false,
                              std::optional<CampaignProgressPresentation> upload = {}) {
    return {cardS3(), WorkspaceMode::overview(cardState), busy, false, std::move(upload), completeForm};
}

// Here the form is a parameter, because preparation takes its reason and status from it. Passing
// std::nullopt gives the state before the form exists. Busy is always false.
WorkspaceStatusState preparation(std::optional<WorkspaceFormGate> form, bool decided = false,
                                 std::optional<CampaignProgressPresentation> upload = {}) {
    return {cardS3(), WorkspaceMode::preparation(), false, decided, std::move(upload), std::move(form)};
}

const Bi previewNote{"开始前将打开摄像头预览，并填写本组采集标签。",
                     "The camera preview and session labels open before collection starts."};
const Bi quitNote{"数据已保存在本机，可以立即上传。", "The data is saved on this computer and is ready to upload."};
const Bi snapshotNote{"填写内容会与本次 session_id 一起形成采集快照。",
                      "Your answers are saved with this session_id as a collection snapshot."};
// Expected twice in each exiting row, as the blocking reason and as the status line.
const Bi quittingText{"上传完成后将自动退出", "The App will quit after uploading finishes"};
// Stands for three things in the busy row: the blocking reason, the title of the primary button
// and the status line.
const Bi preparingText{"正在准备本组…", "Preparing session…"};
const Bi prepareText{"准备 S3", "Prepare S3"};

// One state and everything the footer must show for it. An empty reason is an expectation too:
// blockingReason() must then return nothing.
struct FooterCase {
    std::string name;
    WorkspaceStatusState state;
    std::optional<Bi> reason;
    WorkspaceFooterFace::Kind kind;
    Bi primary;
    bool primaryEnabled;
    bool secondaryVisible;
    bool secondaryEnabled;
    Bi status;
    QColor statusColor;
    Bi note;
};

// GoogleTest finds this by the argument's type, so it has to stay in the same namespace as
// FooterCase. A failed case is then reported by its name instead of by the bytes of the struct.
void PrintTo(const FooterCase& c, std::ostream* out) { *out << c.name; }

using FooterKind = WorkspaceFooterFace::Kind;

// The rows copy the constants above while static objects are being initialised, which goes from
// top to bottom within a source file. The states, gates and notes must therefore stay defined
// above this table.
const std::vector<FooterCase> footerCases = {
    {"AvailableIdleOffersPreparation", overview(availableState), std::nullopt, FooterKind::overview, prepareText, true, false, true,
     {"本组已开放，可以进入采集准备。", "This session is available. You can proceed to preparation."}, Palette::ok(),
     previewNote},
    {"AvailableBusyIsPreparing", overview(availableState, true), preparingText, FooterKind::overview, preparingText, false, false, false,
     preparingText, Palette::sub(), previewNote},
    // Under the notice of a failed preparation the footer must not say all is well.
    {"AvailableAfterAFailedAttemptOffersItAgain", overview(availableState, false, uploads(error("Camera failed"))),
     std::nullopt, FooterKind::overview, {"重新准备 S3", "Prepare S3 again"}, true, false, true,
     {"上次采集准备未成功。请先处理上方提示的问题，再重新准备。",
      "The last preparation did not succeed. Fix the problem above, then prepare again."},
     Palette::sub(), previewNote},
    {"AnUploadProblemIsNoFailedAttempt",
     overview(availableState, false, uploads(error("Upload failed"), UploadProblem::network())), std::nullopt,
     FooterKind::overview, prepareText, true, false, true,
     {"本组已开放，可以进入采集准备。", "This session is available. You can proceed to preparation."}, Palette::ok(),
     previewNote},
    {"ABlankErrorIsNoFailedAttempt", overview(availableState, false, uploads(error(" \n\u3000\n "))), std::nullopt,
     FooterKind::overview, prepareText, true, false, true,
     {"本组已开放，可以进入采集准备。", "This session is available. You can proceed to preparation."}, Palette::ok(),
     previewNote},
    {"LockedNamesTheLock", overview(lockedState), Bi{"需要先完成 S1。", "Finish S1 first."}, FooterKind::overview,
     {"尚未开放", "Not available yet"}, false, false, true, {"需要先完成 S1。", "Finish S1 first."}, Palette::sub(),
     previewNote},
    {"CompletedSaysAllDone", overview(completedState), Bi{"全部任务已完成。", "All tasks are complete."}, FooterKind::overview,
     {"全部任务已完成", "All tasks complete"}, false, false, true, {"全部任务已完成。", "All tasks are complete."},
     Palette::sub(),
     {"采集任务已完成；如仍有数据待上传，客户端会在后台继续处理。",
      "Collection is complete. Any remaining data will continue uploading in the background."}},
    {"ExitingInTheOverviewHidesCollectLater", overview(availableState, false, uploads({}, {}, true)), quittingText,
     FooterKind::exitingAfterUpload, {"上传完成后退出", "Quit after upload"}, false, false, true, quittingText, Palette::sub(),
     quitNote},
    {"ExitingInPreparationShowsCollectLater", preparation(completeForm, false, uploads({}, {}, true)), quittingText,
     FooterKind::exitingAfterUpload, {"上传完成后退出", "Quit after upload"}, false, true, true, quittingText, Palette::sub(),
     quitNote},
    {"PreparationWithACompleteFormStarts", preparation(completeForm), std::nullopt, FooterKind::preparation,
     {"开始本组采集", "Start this session"}, true, true, true, {"form: complete", "form: complete"}, Palette::ok(),
     snapshotNote},
    {"PreparationWithAnIncompleteFormWaits", preparation(incompleteForm),
     Bi{"form: 2 labels remain", "form: 2 labels remain"}, FooterKind::preparation, {"开始本组采集", "Start this session"},
     false, true, true, {"form: 2 labels remain", "form: 2 labels remain"}, Palette::sub(), snapshotNote},
    {"PreparationAfterStartIsDecided", preparation(completeForm, true), std::nullopt, FooterKind::preparation,
     {"开始本组采集", "Start this session"}, false, true, false, {"form: complete", "form: complete"}, Palette::ok(),
     snapshotNote},
};

class WorkspaceFooterFaces : public testing::TestWithParam<FooterCase> {};

// Calls both rules on the same state in each language, so that the blocking reason and the footer
// are checked against each other's row and cannot drift apart.
TEST_P(WorkspaceFooterFaces, Case) {
    const FooterCase& c = GetParam();
    for (const AppLanguage language : {AppLanguage::chinese, AppLanguage::english}) {
        SCOPED_TRACE(language == AppLanguage::chinese ? "zh" : "en");
        // The rules are called inside the scope because they choose the language when they are
        // called. A result kept from the other turn of the loop would hold the wrong words.
        LanguageScope scope(language);
        const auto reason = WorkspaceStatusRules::blockingReason(c.state);
        if (c.reason) {
            // Compares the optional itself with the string. An absent reason is then an ordinary
            // mismatch, and nothing is dereferenced.
            EXPECT_EQ(reason, c.reason->in(language));
        } else {
            // The streamed text is evaluated only when the expectation fails, and that is just
            // when a reason exists to be dereferenced.
            EXPECT_FALSE(reason) << *reason;
        }
        const auto face = WorkspaceStatusRules::footer(c.state);
        // ASSERT instead of EXPECT, because the lines below dereference the face. A failure leaves
        // the whole test, so the second language is then not tried.
        ASSERT_TRUE(face);
        EXPECT_EQ(face->kind, c.kind);
        EXPECT_EQ(face->primaryTitle, c.primary.in(language));
        EXPECT_EQ(face->primaryEnabled, c.primaryEnabled);
        // The title is expected in every row, even where the button is hidden, so hiding it must
        // not clear its text.
        EXPECT_EQ(face->secondaryTitle, language == AppLanguage::chinese ? "条件不具备，稍后再采" : "Collect later");
        EXPECT_EQ(face->secondaryVisible, c.secondaryVisible);
        EXPECT_EQ(face->secondaryEnabled, c.secondaryEnabled);
        EXPECT_EQ(face->status.text, c.status.in(language));
        EXPECT_EQ(face->status.color, c.statusColor);
        EXPECT_EQ(face->note, c.note.in(language));
    }
}

// GoogleTest accepts only letters, digits and underscores in these names and wants each to be
// unique, which is why the rows are named without spaces.
INSTANTIATE_TEST_SUITE_P(Workspace, WorkspaceFooterFaces, testing::ValuesIn(footerCases),
                         [](const testing::TestParamInfo<FooterCase>& c) { return c.param.name; });

}  // namespace

// Without a form gate there is nothing to show in a footer, yet preparation must still say why it
// cannot start. It then falls back to asking for the confirmation.
TEST(WorkspaceStatusRules, BeforeThePageExistsThereIsNoFooterButStillAReason) {
    const WorkspaceStatusState unbuilt = preparation(std::nullopt);
    EXPECT_FALSE(WorkspaceStatusRules::footer(unbuilt));
    // The state is captured by value and the rule is called inside the lambda, so the text is made
    // anew in each language.
    expectBothLanguages({{"tick the confirmation", [unbuilt] { return *WorkspaceStatusRules::blockingReason(unbuilt); },
                          "请先勾选上面的确认项。", "Tick the confirmation above first."}});
    WorkspaceStatusState overviewUnbuilt = overview(availableState);
    overviewUnbuilt.form.reset();
    EXPECT_FALSE(WorkspaceStatusRules::footer(overviewUnbuilt));
    // An available card in the overview does not wait for the form, so here an absent form gives
    // no reason, unlike in preparation above.
    EXPECT_FALSE(WorkspaceStatusRules::blockingReason(overviewUnbuilt));
}

TEST(WorkspaceStatusRules, TheNormalizedMessageIsTrimmedAndBlankIsNone) {
    EXPECT_FALSE(WorkspaceStatusRules::normalizedStatusMessage(std::nullopt));
    EXPECT_FALSE(WorkspaceStatusRules::normalizedStatusMessage(uploads()));
    EXPECT_FALSE(WorkspaceStatusRules::normalizedStatusMessage(uploads(error(" \n\t "))));
    DiagnosticReceipt receipt{"e1", DiagnosticStage::upload, "network", "1", "2", {}, std::nullopt};
    // Only the ends are trimmed: "\n Saved.\nNext \n" becomes "Saved.\nNext" with its inner line
    // break kept. Tone and receipt must come through unchanged.
    const auto trimmed = WorkspaceStatusRules::normalizedStatusMessage(
        uploads(CampaignProgressMessage{"\n Saved.\nNext \n", CampaignProgressMessage::Tone::error, receipt}));
    ASSERT_TRUE(trimmed);
    EXPECT_EQ(*trimmed, (CampaignProgressMessage{"Saved.\nNext", CampaignProgressMessage::Tone::error, receipt}));
}

TEST(WorkspacePresentation, EmptyPreviewMessages) {
    // Two lines: what happened, then where to copy the diagnostics. Without the Diagnostics menu
    // only the first line is expected, as the cases further down show.
    const std::string unavailableZh =
        "暂时无法显示预览。准备本组时会再次打开摄像头。\n如需反馈，可点击页面上的“复制诊断信息”；或从窗口菜单栏“诊断 → 复制诊断信息”复制。";
    const std::string unavailableEn =
        "The preview is unavailable. Preparing the session opens the camera again.\nUse Copy diagnostics on the page when "
        "available, or choose Diagnostics → Copy diagnostic information in the window's menu bar.";
    using WorkspacePresentation::emptyPreviewMessage;
    // The arguments after the mode are whether the App is exiting after an upload and whether the
    // window has the Diagnostics menu. A camera failure may follow. Exiting is tried with an
    // available card, whose own text would otherwise be the unavailable one.
    expectBothLanguages({
        {"exiting wins over any mode",
         [] { return emptyPreviewMessage(WorkspaceMode::overview(availableState), true, true); },
         "等待上传期间，摄像头已关闭。", "The camera is off while waiting for uploads."},
        {"preparation", [] { return emptyPreviewMessage(WorkspaceMode::preparation(), false, true); }, unavailableZh,
         unavailableEn},
        {"completed", [] { return emptyPreviewMessage(WorkspaceMode::overview(completedState), false, true); },
         "本轮采集已完成，摄像头已关闭。", "Collection is complete. The camera is off."},
        {"locked", [] { return emptyPreviewMessage(WorkspaceMode::overview(lockedState), false, true); },
         "本组尚未开放，摄像头暂时关闭。开放后会自动显示预览。",
         "The camera is off until this session opens. Its preview will then start automatically."},
        {"available", [] { return emptyPreviewMessage(WorkspaceMode::overview(availableState), false, true); },
         unavailableZh, unavailableEn},
        // A window without the Diagnostics menu (a run from the build tree,
        // the preview) is not sent looking for it.
        {"preparation without the menu",
         [] { return emptyPreviewMessage(WorkspaceMode::preparation(), false, false); },
         "暂时无法显示预览。准备本组时会再次打开摄像头。", "The preview is unavailable. Preparing the session opens the camera again."},
        // A camera the participant may not open: the page says what mends
        // it, with or without the menu, and promises no session.
        {"available with a camera that may not be opened",
         [] {
             // Both detail fields are left empty, so the reason alone has to select this text.
             return emptyPreviewMessage(WorkspaceMode::overview(availableState), false, true,
                                        WorkspacePreviewCamera::Failure{CaptureErrorReason::cameraPermissionDenied, {}, {}});
         },
         "摄像头权限未开启。摄像头设备只对其所有者和所属用户组（通常是 video）开放：请将当前账户加入该用户组，注销后重新登录，再重试。",
         "Camera access is denied. The camera device is open only to its owner and its group (usually video): add "
         "your account to that group, log out and log in again, then retry."},
        // A camera another program holds: preparing it would meet the same
        // program, so the page says so instead of promising the session.
        {"available with a camera another program holds",
         [] {
             // The reason says only that the camera input could not be created. The details mark
             // the device as busy: the domain "generic" with EBUSY as its code, written as a
             // decimal string from the platform's own constant.
             return emptyPreviewMessage(WorkspaceMode::overview(availableState), false, true,
                                        WorkspacePreviewCamera::Failure{CaptureErrorReason::cameraInputCreationFailed,
                                                                        {},
                                                                        {{"system_domain", "generic"},
                                                                         {"system_code", std::to_string(EBUSY)}}});
         },
         "另一个程序正在使用摄像头。请关闭其他使用摄像头的程序后重试；仍失败请复制诊断信息。",
         "Another program is using the camera. Close other camera apps and retry; if it persists, copy diagnostics."},
        {"a camera another program holds without the menu",
         [] {
             // The same failure as above with the menu flag off. Only the last advice changes,
             // from copying diagnostics to asking the coordinator.
             return emptyPreviewMessage(WorkspaceMode::overview(availableState), false, false,
                                        WorkspacePreviewCamera::Failure{CaptureErrorReason::cameraInputCreationFailed,
                                                                        {},
                                                                        {{"system_domain", "generic"},
                                                                         {"system_code", std::to_string(EBUSY)}}});
         },
         "另一个程序正在使用摄像头。请关闭其他使用摄像头的程序后重试；仍失败请联系负责人。",
         "Another program is using the camera. Close other camera apps and retry; if it persists, contact the "
         "coordinator."},
        {"available without the menu",
         [] { return emptyPreviewMessage(WorkspaceMode::overview(availableState), false, false); },
         "暂时无法显示预览。准备本组时会再次打开摄像头。", "The preview is unavailable. Preparing the session opens the camera again."},
    });
}

TEST(WorkspacePresentation, DisabledFormHints) {
    using WorkspacePresentation::formDisabledHint;
    const SessionCard card = cardS3();
    // In preparation and not busy the fields can be edited, so there is no hint. Every case below
    // dereferences the result because a disabled form must have one.
    EXPECT_FALSE(formDisabledHint(card, WorkspaceMode::preparation(), false));
    expectBothLanguages({
        {"busy wins", [card] { return *formDisabledHint(card, WorkspaceMode::preparation(), true); }, "正在准备本组…",
         "Preparing session…"},
        {"completed", [card] { return *formDisabledHint(card, WorkspaceMode::overview(completedState), false); },
         "本轮采集已完成。已保存的记录不会在此处修改。", "This campaign is complete. Saved records cannot be edited here."},
        {"locked", [card] { return *formDisabledHint(card, WorkspaceMode::overview(lockedState), false); },
         "本组尚未开放。开放后进入采集准备，即可填写这些项目。",
         "This session is not open yet. These fields become editable when you enter preparation."},
        {"available", [card] { return *formDisabledHint(card, WorkspaceMode::overview(availableState), false); },
         "点击下方“准备 S3”后，按摄像头预览填写本组实际情况。",
         "Choose Prepare S3 below, then describe the actual conditions using the camera preview."},
        // The button then says "Prepare S3 again", and no preview shows.
        {"available after a failed preparation",
         [card] { return *formDisabledHint(card, WorkspaceMode::overview(availableState), false, true); },
         "请先处理上方提示的问题，再点击下方“重新准备 S3”填写这些项目。",
         "Fix the problem above, then choose Prepare S3 again below to fill these fields."},
    });
}
