/*
 * Pins the exact Chinese and English wording that RecorderCopy produces for the recording page,
 * the preflight, session results, start failures and a language change, plus the English-only
 * device selection errors. Small builders make a state or outcome, a RecorderCopy function turns
 * it into text, and the result is compared with literals. The language is never an argument: it is
 * ambient, so a test either holds a LanguageScope while it calls or hands expectBothLanguages a
 * callable to run. The default QLocale is a second piece of process-wide state, which one test
 * changes and then resets.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <QLocale>

#include "DavivEruZiv/Copy/RecorderCopy.h"
#include "LanguageScope.h"

namespace {

// Taking the variant's wrapper by value lets a table row write detail({D::Camera{...}}), with the
// braces building the PreflightDetail around one alternative.
std::string detail(PreflightDetail item) { return RecorderCopy::detail(item); }

// The default path stands for a session whose folder exists. Tests that need a session that never
// got one pass "Not created" instead, a value that changes the text whatever the status is.
SessionOutcome sessionOutcome(SessionStatus status, bool trainingReady, std::string path = "/data/sessions/s1") {
    SessionOutcome result;
    result.status = status;
    result.trainingReady = trainingReady;
    result.sessionPath = std::move(path);
    return result;
}

// The count is checked with EXPECT because the ASSERT macros can only be used in functions
// returning void. Execution therefore goes on after a failure, and the empty check keeps front()
// from being called on an empty vector.
std::string onlyLine(const SessionOutcome& o) {
    const auto lines = RecorderCopy::lines(o);
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? "" : lines.front();
}

// Raw values as they are before any wording is applied, chosen so that each conversion shows. The
// status is a text that no expectation contains, 29.97 must round to 30.0, 12.04 to 12.0, and a
// whole 0 must still print as 0.0. Tests copy this state and change only the field they are about.
CollectorDisplayState recordingState() {
    CollectorDisplayState state;
    state.screenPhase = CollectorScreenPhase::recording;
    state.status = "engine status";
    state.mode = "pursuit";
    state.trajectoryPhase = "pursuit_countdown";
    state.roundNumber = 2;
    state.totalRounds = 3;
    state.actualFPS = 29.97;
    state.deviceName = "Integrated Camera";
    state.elapsedSeconds = 12.04;
    state.remainingSeconds = 0;
    return state;
}

// Shared by three rows: a failed session, a complete one that is not training-ready, and a capture
// that finished with a failure. A change of wording here must hold for all three.
const std::string notCompleted = "This session was not completed. Follow the instructions shown and try again.";
const std::string notCompletedZh = "本组采集没有完成。请查看提示后重试。";

}  // namespace

TEST(RecorderCopyDisplay, RecordingPageTextsAndTelemetry) {
    {
        // The block ends this scope before the Chinese one below begins, so the two languages
        // never nest.
        LanguageScope en(AppLanguage::english);
        const auto state = RecorderCopy::display(recordingState());
        EXPECT_EQ(state.title, "Zoruzo Gaze Collection");
        EXPECT_EQ(state.recordingIndicator, "● REC");
        EXPECT_EQ(state.stopInstruction, "Q/Esc cancel session");
        EXPECT_EQ(state.getReadyText, "Get ready… Look at the targets when they appear.");
        EXPECT_EQ(state.status, "Recording");
        EXPECT_EQ(state.roundHeading, "PURSUIT — Round 2/3");
        // English keeps the raw mode and phase names here, while the round heading above shows the
        // mode in capitals. In Chinese both names are translated, and the phase piece by piece:
        // pursuit_countdown becomes the word for pursuit, the same underscore, then the word for
        // countdown.
        EXPECT_EQ(state.telemetryLines,
                  (std::vector<std::string>{"Status: Recording", "FPS: 30.0   Device: Integrated Camera",
                                            "Mode: pursuit   Phase: pursuit_countdown",
                                            "Elapsed: 12.0s   Remaining: 0.0s"}));
        EXPECT_EQ(state.deviceName, "Integrated Camera");
    }
    {
        LanguageScope zh(AppLanguage::chinese);
        const auto state = RecorderCopy::display(recordingState());
        EXPECT_EQ(state.title, "Zoruzo 注视数据采集");
        EXPECT_EQ(state.recordingIndicator, "● 录制");
        EXPECT_EQ(state.stopInstruction, "Q/Esc 取消本组");
        EXPECT_EQ(state.getReadyText, "请准备好；目标出现后持续注视目标。");
        EXPECT_EQ(state.status, "采集中");
        EXPECT_EQ(state.roundHeading, "平滑追踪 — 第 2/3 轮");
        EXPECT_EQ(state.telemetryLines,
                  (std::vector<std::string>{"状态: 采集中", "FPS: 30.0   设备: Integrated Camera",
                                            "模式: 平滑追踪   阶段: 平滑追踪_倒计时", "已用: 12.0s   剩余: 0.0s"}));
    }
}

// The counterpart of the recording page test, where "engine status" gave way to "Recording". In
// the other phases the incoming status must survive.
TEST(RecorderCopyDisplay, StatusIsReplacedOnlyWhileRecording) {
    LanguageScope en(AppLanguage::english);
    for (const auto phase : {CollectorScreenPhase::preflight, CollectorScreenPhase::finishing, CollectorScreenPhase::result}) {
        // Names the phase in a failure message, since the three passes share the same
        // expectations.
        SCOPED_TRACE(std::string(rawValue(phase)));
        CollectorDisplayState state = recordingState();
        state.screenPhase = phase;
        state.status = "Ready";
        const auto shown = RecorderCopy::display(state);
        EXPECT_EQ(shown.status, "Ready");
        // The first telemetry line repeats the status, so it has to follow the same rule as the
        // status field.
        EXPECT_EQ(shown.telemetryLines.front(), "Status: Ready");
    }
}

// The two states differ only in trajectoryPhase, and their headings are compared with each other
// rather than with a literal. The check therefore holds for either language and does not depend on
// how the heading is worded.
TEST(RecorderCopyDisplay, CountdownEndingDoesNotChangeTheRoundHeading) {
    for (const AppLanguage language : {AppLanguage::chinese, AppLanguage::english}) {
        LanguageScope scope(language);
        CollectorDisplayState withEnding = recordingState();
        withEnding.trajectoryPhase = "grid_countdown";
        CollectorDisplayState without = recordingState();
        without.trajectoryPhase = "grid";
        EXPECT_EQ(RecorderCopy::display(withEnding).roundHeading, RecorderCopy::display(without).roundHeading);
    }
}

// Feeds already worded output back in as input. Chinese is used because its words differ from the
// raw values, so a second pass that translated or extended them again would show in the telemetry
// or the heading.
TEST(RecorderCopyDisplay, ApplyingTwiceChangesNothingFurther) {
    LanguageScope zh(AppLanguage::chinese);
    const auto once = RecorderCopy::display(recordingState());
    const auto twice = RecorderCopy::display(once);
    EXPECT_EQ(twice.telemetryLines, once.telemetryLines);
    EXPECT_EQ(twice.roundHeading, once.roundHeading);
}

TEST(RecorderCopyPreflight, DetailLines) {
    // Under this locale, Qt's locale-aware number formatting groups thousands, as in 3,762. The
    // expected texts have no separators, so the rows also prove that counts, pixel sizes and seeds
    // are printed ungrouped.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    using D = PreflightDetail;
    // Each row holds a name, a callable, the Chinese text and the English text. Only the duration
    // is rounded: 125.4 s becomes 125 s and shows as 2:05, while the frame count stays the given
    // 3762, not 125 × 30 = 3750. At 59.5 s the rounding must carry into the minute, giving 1:00
    // and not 0:60. Disk sizes use decimal units, so 12,300,000,000 bytes is 12.3 GB. The seed is
    // the largest unsigned 64-bit value, which a signed conversion would print as -1.
    expectBothLanguages({
        {"plan rounds to whole seconds", [] { return detail({D::Plan{"grid", 125.4, 30, 3762}}); },
         "模式: 网格 | 时长: 2:05 | 计划帧数 @30fps: 3762", "Mode: grid | Duration: 2:05 | Planned @30fps: 3762"},
        {"half a second rounds up", [] { return detail({D::Plan{"full", 59.5, 60, 3570}}); },
         "模式: 完整采集 | 时长: 1:00 | 计划帧数 @60fps: 3570", "Mode: full | Duration: 1:00 | Planned @60fps: 3570"},
        {"built-in display", [] { return detail({D::Display{0, "eDP-1", 2880, 1800, true}}); },
         "显示器: [0] eDP-1 2880x1800 像素（内置）", "Display: [0] eDP-1 2880x1800 backing pixels (built-in)"},
        {"other display", [] { return detail({D::Display{1, "HDMI-1", 1920, 1080, false}}); },
         "显示器: [1] HDMI-1 1920x1080 像素", "Display: [1] HDMI-1 1920x1080 backing pixels"},
        {"external camera has no suffix", [] { return detail({D::Camera{2, "USB Camera", CameraKind::external}}); },
         "摄像头: [2] USB Camera", "Camera: [2] USB Camera"},
        {"built-in camera", [] { return detail({D::Camera{0, "Integrated Camera", CameraKind::builtIn}}); },
         "摄像头: [0] Integrated Camera（内置）", "Camera: [0] Integrated Camera (built-in)"},
        {"negotiated", [] { return detail({D::NegotiatedCamera{1280, 720, 30}}); }, "实际摄像头参数: 1280x720 @ 30fps",
         "Negotiated camera: 1280x720 @ 30fps"},
        {"a camera off its rate", [] { return detail({D::MeasuredCameraRate{13.6, 30, 1.5}}); },
         "实测摄像头帧率: 13.6 fps | 要求: 30 ± 1.5 fps", "Measured camera rate: 13.6 fps | Required: 30 ± 1.5 fps"},
        {"a camera whose frames come late", [] { return detail({D::CameraLateness{2.5, 2.0}}); },
         "摄像头画面延迟: 2.5 s | 要求: 不超过 2.0 s", "Camera frame delay: 2.5 s | Required: at most 2.0 s"},
        {"capture with a full seed", [] { return detail({D::Capture{"left", 18446744073709551615ull}}); },
         "头部位置: 左侧 | 随机种子: 18446744073709551615", "Head bucket: left | Seed: 18446744073709551615"},
        {"output", [] { return detail({D::Output{"/data/sessions/20260101"}}); }, "本机目录: /data/sessions/20260101",
         "Output: /data/sessions/20260101"},
        {"disk", [] { return detail({D::Disk{12'300'000'000, 500'000'000}}); }, "磁盘: 12.3 GB 可用 | 500.0 MB 需要",
         "Disk: 12.3 GB free | 500.0 MB required"},
        {"pursuit", [] { return detail({D::Pursuit{7, "wide", "fast"}}); }, "平滑追踪: v7 | 宽范围 | 快速",
         "Pursuit: v7 | wide | fast"},
        {"mirrored preview", [] { return detail({D::MirroredPreview{}}); }, "预览已镜像；左右均以你本人为准。",
         "The preview is mirrored; left and right mean your own."},
    });
    // The default locale outlives the test, so without this line later tests in the same process
    // would run under the US one.
    QLocale::setDefault(QLocale::c());
}

TEST(RecorderCopyPreflight, StatusPerPhase) {
    // The flag in front stays false and the details stay empty for every row, even the ready one,
    // so the text can only come from the phase.
    const auto status = [](PreflightPhase phase) { return RecorderCopy::status(PreflightInfo{false, phase, {}}); };
    expectBothLanguages({
        {"waiting", [&] { return status(PreflightPhase::waitingForCamera); }, "等待摄像头", "Waiting for camera"},
        {"disk", [&] { return status(PreflightPhase::insufficientDisk); }, "磁盘空间不足", "Insufficient disk space"},
        {"ready", [&] { return status(PreflightPhase::ready); }, "已就绪", "Ready"},
        {"camera rate", [&] { return status(PreflightPhase::cameraRateOutsideTolerance); }, "摄像头帧率不符合要求",
         "Camera frame rate out of range"},
        {"late camera frames", [&] { return status(PreflightPhase::cameraFramesLate); }, "摄像头画面延迟过大",
         "Camera frames arrive too late"},
    });
}

// The order of the decisions matters. A path of "Not created" comes first: the aborted session in
// the top row gets the camera text, not the cancelled one. After that the status decides, and a
// complete session is promised an upload only if it is also training-ready.
TEST(RecorderCopyResult, OneLinePerOutcome) {
    expectBothLanguages({
        {"no folder wins over the status",
         [] { return onlyLine(sessionOutcome(SessionStatus::aborted, false, "Not created")); },
         "无法启动摄像头采集。请检查摄像头权限和连接后重新打开 App。",
         "Camera collection could not start. Check camera permission and connection, then reopen the App."},
        {"training-ready", [] { return onlyLine(sessionOutcome(SessionStatus::complete, true)); },
         "本组采集已完成，正在准备上传。", "This session is complete and is being prepared for upload."},
        {"complete but not training-ready", [] { return onlyLine(sessionOutcome(SessionStatus::complete, false)); },
         notCompletedZh, notCompleted},
        {"aborted", [] { return onlyLine(sessionOutcome(SessionStatus::aborted, false)); },
         "本组采集已取消，不会上传，也不会计入采集进度。",
         "This session was cancelled. It will not be uploaded or added to your progress."},
        {"failed", [] { return onlyLine(sessionOutcome(SessionStatus::failed, false)); }, notCompletedZh, notCompleted},
    });
}

// Each cause its own text, whose way on fits a recorder started by a
// command; a folder the cause concerns is named on a line of its own.
TEST(RecorderCopyResult, EachStartFailureSaysItsCauseAndWhatToDoInATerminalsWords) {
    using Cause = RecorderCopy::StartFailure;
    // Builds the callable for one row. Causes that concern no folder leave the second argument
    // empty.
    const auto text = [](Cause cause, std::string folder = {}) {
        // Captures by value, because the parameters of the outer lambda are gone by the time the
        // inner one runs. The wording is also fetched only inside the call, so it follows the
        // language in force at that moment.
        return [cause, folder] {
            std::string joined;
            // Ending every line with a break makes the division into lines part of the comparison.
            // A folder merged into the sentence before it would fail.
            for (const std::string& line : RecorderCopy::startFailure(cause, folder)) joined += line + "\n";
            return joined;
        };
    };
    // The full path of the session folder, whereas the unwritable row below passes the data folder
    // itself, since there no session folder could be made.
    const std::string taken = "/data/sessions/session_20261216_204007";
    expectBothLanguages({
        {"camera", text(Cause::camera), "无法启动摄像头采集。请检查摄像头权限和连接，然后重新运行录制命令。\n",
         "Camera collection could not start. Check camera permission and connection, then run the recorder's command "
         "again.\n"},
        {"display", text(Cause::display), "无法使用所选显示器。请检查显示器连接，然后重新运行录制命令。\n",
         "The chosen display cannot be used. Check the display's connection, then run the recorder's command again.\n"},
        {"preflight not ready", text(Cause::preflightNotReady),
         "预检尚未就绪，采集没有开始。请重新运行录制命令，显示“已就绪”后再按空格键。\n",
         "Recording did not start: the preflight was not ready. Run the recorder's command again; press Space once it "
         "says Ready.\n"},
        {"session folder taken", text(Cause::sessionFolderTaken, taken),
         "采集文件夹名称已被占用，可能有另一个录制程序在使用此数据目录：\n" + taken +
             "\n请重新运行录制命令；同时运行的录制程序请各用一个 --data-dir。\n",
         "The session folder's name is taken, likely by another recorder on this data folder:\n" + taken +
             "\nRun the recorder's command again; recorders that run at the same time each need their own "
             "--data-dir.\n"},
        {"data folder unwritable", text(Cause::dataFolderUnwritable, "/data"),
         "无法在数据目录中创建采集文件夹：\n/data\n请确认该目录可写入，或用 --data-dir 另选目录，然后重新运行录制命令。\n",
         "The session folder could not be made in the data folder:\n/data\nCheck that it can be written, or choose "
         "another with --data-dir, then run the recorder's command again.\n"},
        {"unknown", text(Cause::unknown), "采集无法开始。原因已写入程序输出，请查看后重新运行录制命令。\n",
         "Recording could not start. The program's output says why; check it, then run the recorder's command "
         "again.\n"},
    });
}

// The failure carries a raw device message, and the expected text is the general one for a session
// that was not completed, with no trace of ENODEV or the device path.
TEST(RecorderCopyResult, FinishReasonsNeverShowTheFailureText) {
    expectBothLanguages({
        {"stopped", [] { return RecorderCopy::finishReason(CaptureFinishReason::stoppedByUser()); },
         "本组已取消，不会上传", "Session cancelled; it will not be uploaded"},
        {"complete", [] { return RecorderCopy::finishReason(CaptureFinishReason::sequenceComplete()); },
         "采集序列已完成", "Sequence complete"},
        {"failure", [] { return RecorderCopy::finishReason(CaptureFinishReason::failure("ENODEV /dev/video0")); },
         notCompletedZh, notCompleted},
    });
}

TEST(RecorderCopyLanguageChange, PagesRetextedInTheNewLanguage) {
    LanguageScope zh(AppLanguage::chinese);

    // A finishing page still showing English. Its texts are made anew for the phase, not
    // translated line by line: the two old detail lines become one, and the finish reason
    // "Sequence complete" is dropped.
    CollectorDisplayState finishing;
    finishing.screenPhase = CollectorScreenPhase::finishing;
    finishing.status = "Finalizing and validating";
    finishing.detailLines = {"Sequence complete", "Counting video samples and labels from disk…"};
    const auto finishingShown = RecorderCopy::retextedAfterLanguageChange(finishing);
    EXPECT_EQ(finishingShown.status, "正在完成并校验");
    EXPECT_EQ(finishingShown.detailLines, std::vector<std::string>{"正在从本机核对视频帧与标签…"});
    EXPECT_EQ(finishingShown.instruction, "请稍候");

    // Status text and detail lines are left unset, so whatever appears must come from the outcome.
    // The path "Not created" selects the never-started wording even though the session status is
    // failed.
    CollectorDisplayState neverStarted;
    neverStarted.screenPhase = CollectorScreenPhase::result;
    neverStarted.sessionOutcome = sessionOutcome(SessionStatus::failed, false, "Not created");
    const auto neverStartedShown = RecorderCopy::retextedAfterLanguageChange(neverStarted);
    EXPECT_EQ(neverStartedShown.status, "采集未能开始") << "nothing was recorded, so nothing failed to validate";
    EXPECT_EQ(neverStartedShown.detailLines,
              std::vector<std::string>{"无法启动摄像头采集。请检查摄像头权限和连接后重新打开 App。"});
    EXPECT_EQ(neverStartedShown.instruction, "Enter / Q / Esc 关闭");

    // With no outcome there is nothing to rebuild the result from, so the status and details are
    // kept as they were and only the closing instruction is replaced.
    CollectorDisplayState withoutOutcome;
    withoutOutcome.screenPhase = CollectorScreenPhase::result;
    withoutOutcome.status = "COMPLETE";
    withoutOutcome.detailLines = {"kept"};
    const auto withoutOutcomeShown = RecorderCopy::retextedAfterLanguageChange(withoutOutcome);
    EXPECT_EQ(withoutOutcomeShown.status, "COMPLETE");
    EXPECT_EQ(withoutOutcomeShown.detailLines, std::vector<std::string>{"kept"});
    EXPECT_EQ(withoutOutcomeShown.instruction, "Enter / Q / Esc 关闭");

    // These two phases must come back untouched: the English texts stay although the language in
    // force is Chinese.
    for (const auto phase : {CollectorScreenPhase::preflight, CollectorScreenPhase::recording}) {
        CollectorDisplayState state;
        state.screenPhase = phase;
        state.status = "Ready";
        state.detailLines = {"Mode: grid"};
        state.instruction = "Press Space to start | Q/Esc cancel";
        const auto shown = RecorderCopy::retextedAfterLanguageChange(state);
        EXPECT_EQ(shown.status, state.status);
        EXPECT_EQ(shown.detailLines, state.detailLines);
        EXPECT_EQ(shown.instruction, state.instruction);
    }
}

// The Chinese scope is what gives the check its force, since under English a translated message
// would go unnoticed.
TEST(DeviceSelectionErrorText, EnglishWhateverTheLanguage) {
    LanguageScope zh(AppLanguage::chinese);
    struct Case {
        DeviceSelectionError error;
        std::string text;
    };
    // An error without an index says that no device was found at all, while one with an index
    // names it and points to the listing option. Camera 0 guards the border between the two: zero
    // is a real index and must not be treated as absent.
    const Case cases[] = {
        {DeviceSelectionError::monitorNotFound(std::nullopt), "No active monitor found."},
        {DeviceSelectionError::monitorNotFound(99), "Monitor 99 not found. Run with --list-monitors."},
        {DeviceSelectionError::cameraNotFound(std::nullopt), "No camera found."},
        {DeviceSelectionError::cameraNotFound(0), "Camera 0 not found. Run with --list-cameras."},
        {DeviceSelectionError::explicitCameraRequired(),
         "Only phone or desk-view cameras were found. Choose one explicitly with --camera <index>."},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(c.error), c.text);
}
