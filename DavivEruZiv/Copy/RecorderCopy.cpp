/*
 * Words the recorder's screens: the live display, the preflight status and details, the closing
 * result and the reasons a recording did not start. Functions take plain state or variant values
 * and return finished strings in the current interface language, with display and
 * retextedAfterLanguageChange working on their own copy of the state and handing it back. Variants
 * are opened with std::visit and an Overloaded set of lambdas, one for each alternative, so an
 * alternative without wording fails to compile. The errors in describe, at the end, are in English
 * only.
 */
#include "DavivEruZiv/Copy/RecorderCopy.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <type_traits>

#include <QLocale>
#include <QString>

#include "DivorMacCore/Foundation/Overloaded.h"

#include "DavivEruZiv/Copy/Copy.h"
#include "DavivEruZiv/Copy/CopyCollection.h"

namespace RecorderCopy {
namespace {

// Separates the parts of one preflight detail line.
constexpr const char* bar = " | ";

// One decimal, always with a point: the process locale that Qt installs must
// not turn telemetry into "29,9".
std::string oneDecimal(double value) {
    // to_chars ignores the locale and reports failure when the digits do not fit. A number too
    // long for these 64 characters is therefore shown as "nan" and not cut short.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 1);
    if (result.ec != std::errc()) return "nan";
    // to_chars writes no terminating zero, so the end of the text has to come from result.ptr.
    return std::string(buffer, result.ptr);
}

// Uses the same colon and space after the Chinese label as after the English one, so values can be
// appended directly.
std::string label(std::string_view chinese, std::string_view english) { return Copy::pick(chinese, english) + ": "; }

std::string minutesAndSeconds(double seconds) {
    // Half a second rounds up, as a person reads a clock.
    const long long whole = std::llround(seconds);
    char buffer[48];
    // Rounding to whole seconds before splitting keeps the seconds below 60: 119.6 becomes 120 and
    // reads 2:00, never 1:60. Minutes are not carried into hours, so 3725 seconds read 62:05.
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld", whole / 60, whole % 60);
    return buffer;
}

std::string byteCount(std::int64_t bytes) {
    // SI units step by 1000, so 1,500,000 bytes are 1.5 MB. Unlike oneDecimal, this follows Qt's
    // default locale, and the decimal sign may be a comma.
    return QLocale().formattedDataSize(bytes, 1, QLocale::DataSizeSIFormat).toStdString();
}

std::string removingCountdownSuffix(std::string phase) {
    constexpr std::string_view suffix = "_countdown";
    // Removes each occurrence, not only one at the end. The search resumes at the same position
    // because the erase has moved the remaining text there.
    for (auto at = phase.find(suffix); at != std::string::npos; at = phase.find(suffix, at)) phase.erase(at, suffix.size());
    return phase;
}

}  // namespace

std::string finishingStatus() { return Copy::pick("正在完成并校验", "Finalizing and validating"); }
std::string finishingDetail() { return Copy::pick("正在从本机核对视频帧与标签…", "Counting video samples and labels from disk…"); }
std::string pleaseWait() { return Copy::pick("请稍候", "Please wait"); }
std::string resultInstruction() { return Copy::pick("Enter / Q / Esc 关闭", "Enter / Q / Esc close"); }

// Fills in the worded fields of a state whose measurements are already set. The state is taken by
// value, so the caller's copy keeps its old texts until it stores the result.
CollectorDisplayState display(CollectorDisplayState state) {
    state.title = Copy::pick("Zoruzo 注视数据采集", "Zoruzo Gaze Collection");
    state.recordingIndicator = Copy::pick("● 录制", "● REC");
    state.stopInstruction = Copy::pick("Q/Esc 取消本组", "Q/Esc cancel session");
    state.getReadyText = Copy::pick("请准备好；目标出现后持续注视目标。", "Get ready… Look at the targets when they appear.");
    // Only the recording phase gets its status here; in other phases the status that came in is
    // kept. This has to run before telemetryLines is built, since the first of those lines copies
    // the status.
    if (state.screenPhase == CollectorScreenPhase::recording) state.status = Copy::pick("采集中", "Recording");
    // The heading drops the countdown suffix so that a round's countdown and the round itself
    // share one heading. The telemetry below passes the phase name on whole and can still tell
    // them apart.
    state.roundHeading =
        Copy::Collection::roundLine(removingCountdownSuffix(state.trajectoryPhase), state.roundNumber, state.totalRounds);
    // The list is replaced, not extended, so calling display again on its own result does not pile
    // up lines.
    state.telemetryLines = {
        label("状态", "Status") + state.status,
        "FPS: " + oneDecimal(state.actualFPS) + "   " + label("设备", "Device") + state.deviceName,
        label("模式", "Mode") + Copy::Collection::modeName(state.mode) + "   " + label("阶段", "Phase") +
            Copy::Collection::phaseName(state.trajectoryPhase),
        label("已用", "Elapsed") + oneDecimal(state.elapsedSeconds) + "s   " + label("剩余", "Remaining") +
            oneDecimal(state.remainingSeconds) + "s",
    };
    return state;
}

// Finishing and result screens hold texts that were worded earlier, so those are worded again in
// the new language. Preflight and recording states come back unchanged: their texts have to be
// rebuilt by other calls, such as display, status and detail.
CollectorDisplayState retextedAfterLanguageChange(CollectorDisplayState state) {
    switch (state.screenPhase) {
        case CollectorScreenPhase::preflight:
        case CollectorScreenPhase::recording:
            break;
        case CollectorScreenPhase::finishing:
            state.status = finishingStatus();
            state.detailLines = {finishingDetail()};
            state.instruction = pleaseWait();
            break;
        case CollectorScreenPhase::result:
            // Without a stored outcome there is nothing to derive the status and detail lines
            // from, so they keep their earlier wording and only the instruction changes language.
            if (state.sessionOutcome) {
                state.status = resultStatus(*state.sessionOutcome);
                state.detailLines = lines(*state.sessionOutcome);
            }
            state.instruction = resultInstruction();
            break;
    }
    return state;
}

std::string status(const PreflightInfo& info) {
    switch (info.phase) {
        case PreflightPhase::waitingForCamera: return Copy::pick("等待摄像头", "Waiting for camera");
        case PreflightPhase::insufficientDisk: return Copy::pick("磁盘空间不足", "Insufficient disk space");
        case PreflightPhase::cameraRateOutsideTolerance:
            return Copy::pick("摄像头帧率不符合要求", "Camera frame rate out of range");
        case PreflightPhase::cameraFramesLate: return Copy::pick("摄像头画面延迟过大", "Camera frames arrive too late");
        // Ready leaves the switch for the shared return below. With no default label, a compiler
        // that checks enum switches can point out a phase added later without a text.
        case PreflightPhase::ready: break;
    }
    return Copy::pick("已就绪", "Ready");
}

std::string detail(const PreflightDetail& item) {
    // The lambdas have to agree on one return type, as std::visit requires. They do so because
    // each expression yields a std::string, so a new one must not return a bare literal.
    return std::visit(
        Overloaded{
            [](const PreflightDetail::Plan& plan) {
                // The frame count is printed as the plan gives it and is not worked out here. A
                // plan of 90 seconds at 30 fps with 2700 frames ends in "Duration: 1:30 | Planned
                // @30fps: 2700".
                return label("模式", "Mode") + Copy::Collection::modeName(plan.mode) + bar + label("时长", "Duration") +
                       minutesAndSeconds(plan.duration) + bar + Copy::pick("计划帧数", "Planned") + " @" +
                       std::to_string(plan.fps) + "fps: " + std::to_string(plan.frames);
            },
            [](const PreflightDetail::Display& display) {
                return label("显示器", "Display") + "[" + std::to_string(display.index) + "] " + display.name + " " +
                       std::to_string(display.width) + "x" + std::to_string(display.height) + " " +
                       Copy::pick("像素", "backing pixels") + (display.builtIn ? Copy::pick("（内置）", " (built-in)") : "");
            },
            [](const PreflightDetail::Camera& camera) {
                return label("摄像头", "Camera") + "[" + std::to_string(camera.index) + "] " + camera.name +
                       cameraSuffix(camera.kind);
            },
            [](const PreflightDetail::NegotiatedCamera& negotiated) {
                return label("实际摄像头参数", "Negotiated camera") + std::to_string(negotiated.width) + "x" +
                       std::to_string(negotiated.height) + " @ " + std::to_string(negotiated.fps) + "fps";
            },
            [](const PreflightDetail::MeasuredCameraRate& measured) {
                // The measured rate and the tolerance show one decimal while the target is a whole
                // number, for example "29.9 fps | Required: 30 ± 0.5 fps".
                return label("实测摄像头帧率", "Measured camera rate") + oneDecimal(measured.fps) + " fps" + bar +
                       label("要求", "Required") + std::to_string(measured.targetFPS) + " \u00B1 " +
                       oneDecimal(measured.toleranceFPS) + " fps";
            },
            [](const PreflightDetail::CameraLateness& lateness) {
                // Both times are rounded to a tenth of a second for display, so a delay of 0.26 s
                // reads 0.3 s.
                return label("摄像头画面延迟", "Camera frame delay") + oneDecimal(lateness.seconds) + " s" + bar +
                       label("要求", "Required") + Copy::pick("不超过 ", "at most ") +
                       oneDecimal(lateness.limitSeconds) + " s";
            },
            [](const PreflightDetail::Capture& capture) {
                return label("头部位置", "Head bucket") + Copy::Collection::headBucketName(capture.headBucket) + bar +
                       label("随机种子", "Seed") + std::to_string(capture.seed);
            },
            [](const PreflightDetail::Output& output) { return label("本机目录", "Output") + output.folder; },
            [](const PreflightDetail::Disk& disk) {
                // The words follow the amounts here, free space first and required space second,
                // with one label in front of both.
                return label("磁盘", "Disk") + byteCount(disk.free) + " " + Copy::pick("可用", "free") + bar +
                       byteCount(disk.required) + " " + Copy::pick("需要", "required");
            },
            [](const PreflightDetail::Pursuit& pursuit) {
                return label("平滑追踪", "Pursuit") + "v" + std::to_string(pursuit.variant) + bar +
                       Copy::Collection::extentName(pursuit.extent) + bar + Copy::Collection::paceName(pursuit.pace);
            },
            [](const PreflightDetail::MirroredPreview&) {
                // This alternative's contents are not used: its presence alone calls for the
                // sentence.
                return Copy::pick("预览已镜像；左右均以你本人为准。", "The preview is mirrored; left and right mean your own.");
            },
        },
        item.value);
}

std::string cameraSuffix(CameraKind kind) {
    // The English suffixes start with a space because detail appends them directly to the camera's
    // name. An external camera is the plain case and gets an empty suffix.
    switch (kind) {
        case CameraKind::builtIn: return Copy::pick("（内置）", " (built-in)");
        case CameraKind::continuity: return Copy::pick("（手机摄像头）", " (phone camera)");
        case CameraKind::deskView: return Copy::pick("（桌上视角）", " (desk-view)");
        case CameraKind::external: break;
    }
    return "";
}

std::string finishReason(const CaptureFinishReason& reason) {
    return std::visit(
        Overloaded{
            [](const CaptureFinishReason::StoppedByUser&) {
                return Copy::pick("本组已取消，不会上传", "Session cancelled; it will not be uploaded");
            },
            [](const CaptureFinishReason::SequenceComplete&) { return Copy::pick("采集序列已完成", "Sequence complete"); },
            [](const CaptureFinishReason::Failure&) {
                // The failure's own contents are not shown. The sentence is the same as the last
                // one in lines, so both places need the same change if it is reworded.
                return Copy::pick("本组采集没有完成。请查看提示后重试。",
                                  "This session was not completed. Follow the instructions shown and try again.");
            },
        },
        reason.value);
}

std::string startFailureStatus() { return Copy::pick("采集未能开始", "NOT STARTED"); }

std::string resultStatus(const SessionOutcome& outcome) {
    // No folder: nothing was recorded, so nothing failed to validate.
    if (outcome.sessionPath == "Not created") return startFailureStatus();
    return Copy::Collection::resultStatus(outcome.status);
}

// Each element of the result is one line on the screen. The folder is used only by the two folder
// causes, which put it on a line of its own between the problem and the remedy; the other causes
// ignore it.
std::vector<std::string> startFailure(StartFailure cause, const std::string& folder) {
    switch (cause) {
        case StartFailure::camera:
            return {Copy::pick("无法启动摄像头采集。请检查摄像头权限和连接，然后重新运行录制命令。",
                               "Camera collection could not start. Check camera permission and connection, then run "
                               "the recorder's command again.")};
        case StartFailure::display:
            return {Copy::pick("无法使用所选显示器。请检查显示器连接，然后重新运行录制命令。",
                               "The chosen display cannot be used. Check the display's connection, then run the "
                               "recorder's command again.")};
        case StartFailure::preflightNotReady:
            return {Copy::pick("预检尚未就绪，采集没有开始。请重新运行录制命令，显示“已就绪”后再按空格键。",
                               "Recording did not start: the preflight was not ready. Run the recorder's command "
                               "again; press Space once it says Ready.")};
        case StartFailure::sessionFolderTaken:
            return {Copy::pick("采集文件夹名称已被占用，可能有另一个录制程序在使用此数据目录：",
                               "The session folder's name is taken, likely by another recorder on this data folder:"),
                    folder,
                    Copy::pick("请重新运行录制命令；同时运行的录制程序请各用一个 --data-dir。",
                               "Run the recorder's command again; recorders that run at the same time each need "
                               "their own --data-dir.")};
        case StartFailure::dataFolderUnwritable:
            return {Copy::pick("无法在数据目录中创建采集文件夹：", "The session folder could not be made in the data folder:"),
                    folder,
                    Copy::pick("请确认该目录可写入，或用 --data-dir 另选目录，然后重新运行录制命令。",
                               "Check that it can be written, or choose another with --data-dir, then run the "
                               "recorder's command again.")};
        // Goes to the general message after the switch, which sends the reader to the program's
        // output because no particular remedy is known.
        case StartFailure::unknown:
            break;
    }
    return {Copy::pick("采集无法开始。原因已写入程序输出，请查看后重新运行录制命令。",
                       "Recording could not start. The program's output says why; check it, then run the recorder's "
                       "command again.")};
}

std::vector<std::string> lines(const SessionOutcome& outcome) {
    // No folder: the camera or the display went away before the recording.
    if (outcome.sessionPath == "Not created") {
        return {Copy::pick("无法启动摄像头采集。请检查摄像头权限和连接后重新打开 App。",
                           "Camera collection could not start. Check camera permission and connection, then reopen "
                           "the App.")};
    }
    // Completion alone is not enough to announce an upload: the recording must also be ready for
    // training. A complete session with trainingReady false falls through to the final "not
    // completed" text.
    if (outcome.status == SessionStatus::complete && outcome.trainingReady) {
        return {Copy::pick("本组采集已完成，正在准备上传。", "This session is complete and is being prepared for upload.")};
    }
    // Cancelled sessions get their own text, so that a person who stopped on purpose is not told
    // to try again.
    if (outcome.status == SessionStatus::aborted) {
        return {Copy::pick("本组采集已取消，不会上传，也不会计入采集进度。",
                           "This session was cancelled. It will not be uploaded or added to your progress.")};
    }
    return {Copy::pick("本组采集没有完成。请查看提示后重试。",
                       "This session was not completed. Follow the instructions shown and try again.")};
}

}  // namespace RecorderCopy

// The explicit std::string return types matter: the lambdas return both literals and built
// strings, which would otherwise give differing types that neither a single lambda nor std::visit
// accepts.
std::string describe(const DeviceSelectionError& error) {
    return std::visit(
        Overloaded{
            [](const DeviceSelectionError::MonitorNotFound& monitor) -> std::string {
                // Tests whether an index was given, not whether it is zero. With none given the
                // search found nothing at all; with index 0 the text names monitor 0 and points to
                // the option that lists the monitors. The camera case works the same way.
                if (!monitor.index) return "No active monitor found.";
                return "Monitor " + std::to_string(*monitor.index) + " not found. Run with --list-monitors.";
            },
            [](const DeviceSelectionError::CameraNotFound& camera) -> std::string {
                if (!camera.index) return "No camera found.";
                return "Camera " + std::to_string(*camera.index) + " not found. Run with --list-cameras.";
            },
            [](const DeviceSelectionError::ExplicitCameraRequired&) -> std::string {
                return "Only phone or desk-view cameras were found. Choose one explicitly with --camera <index>.";
            },
        },
        error.detail);
}
