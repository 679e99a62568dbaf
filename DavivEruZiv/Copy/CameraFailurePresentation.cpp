/*
 * Turns a capture error reason into the sentence the participant reads, in the language
 * `Copy::pick` finds selected at the moment of the call. `text` first asks `cameraInUseElsewhere`
 * whether the diagnostics carry a busy error, and a yes replaces the wording of any reason except
 * a refused permission. Otherwise the switch chooses by reason, and the reasons that break out of
 * it share the general text at the end. Nothing is kept between calls.
 */
#include "DavivEruZiv/Copy/CameraFailurePresentation.h"

#include <cerrno>

#include "DavivEruZiv/Copy/Copy.h"

namespace CameraFailurePresentation {

// Both entries must be present; with either one missing the cause counts as unknown and the answer
// is false. The code is compared as text, so it has to be written the way `std::to_string` writes
// the number: where EBUSY is 16, "16" matches and "016" does not.
bool cameraInUseElsewhere(const std::map<std::string, std::string>& diagnostics) {
    const auto domain = diagnostics.find("system_domain");
    const auto code = diagnostics.find("system_code");
    if (domain == diagnostics.end() || code == diagnostics.end()) return false;
    // The number counts only under the names of the standard library's generic and system error
    // categories, because the same number under another domain can stand for a different error.
    return (domain->second == "generic" || domain->second == "system") && code->second == std::to_string(EBUSY);
}

std::string text(CaptureErrorReason reason, DiagnosticsCopy copy, const std::map<std::string, std::string>& diagnostics) {
    const bool copyable = copy == DiagnosticsCopy::offered;
    // A refused permission is never EBUSY; every other step may meet a camera
    // that another program streams from.
    if (reason != CaptureErrorReason::cameraPermissionDenied && cameraInUseElsewhere(diagnostics)) {
        if (!copyable) {
            return Copy::pick("另一个程序正在使用摄像头。请关闭其他使用摄像头的程序后重试；仍失败请联系负责人。",
                              "Another program is using the camera. Close other camera apps and retry; if it "
                              "persists, contact the coordinator.");
        }
        return Copy::pick("另一个程序正在使用摄像头。请关闭其他使用摄像头的程序后重试；仍失败请复制诊断信息。",
                          "Another program is using the camera. Close other camera apps and retry; if it persists, "
                          "copy diagnostics.");
    }
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // out a reason added later. Until it has a case of its own, such a reason gets the general
    // text after the switch.
    switch (reason) {
        case CaptureErrorReason::unspecified:
        case CaptureErrorReason::cameraPreparationFailed: break;
        case CaptureErrorReason::cameraPermissionDenied:
            // Access to a camera here is access to its device node.
            // A group joined counts only from the next login.
            return Copy::pick("摄像头权限未开启。摄像头设备只对其所有者和所属用户组（通常是 video）开放：请将当前账户加入该"
                              "用户组，注销后重新登录，再重试。",
                              "Camera access is denied. The camera device is open only to its owner and its group "
                              "(usually video): add your account to that group, log out and log in again, then "
                              "retry.");
        // Both reasons leave the participant with the same remedy, hence one text. A busy camera
        // shown by the diagnostics has already returned above, so closing other apps is advice
        // here, not a finding.
        case CaptureErrorReason::cameraInputCreationFailed:
        case CaptureErrorReason::cameraInputRejected:
            if (!copyable) {
                return Copy::pick("无法建立摄像头输入。请关闭其他使用摄像头的程序后重试；仍失败请联系负责人。",
                                  "Camera input could not open. Close other camera apps and retry; if it persists, "
                                  "contact the coordinator.");
            }
            return Copy::pick("无法建立摄像头输入。请关闭其他使用摄像头的程序后重试；仍失败请复制诊断信息。",
                              "Camera input could not open. Close other camera apps and retry; if it persists, copy "
                              "diagnostics.");
        // Unlike the input and configuration texts, this one suggests no retry and sends the
        // participant straight to the coordinator or the diagnostics. It mentions the preview
        // because a working picture would otherwise seem to contradict the message.
        case CaptureErrorReason::cameraOutputRejected:
            if (!copyable) {
                return Copy::pick("无法建立录像输出。预览可用不代表能够录制；请联系负责人。",
                                  "Video output could not be created. Preview can work even when recording cannot. "
                                  "Contact the coordinator.");
            }
            return Copy::pick("无法建立录像输出。预览可用不代表能够录制；请复制诊断信息联系负责人。",
                              "Video output could not be created. Preview can work even when recording cannot. Copy "
                              "diagnostics.");
        case CaptureErrorReason::cameraFormatUnsupported:
            if (!copyable) {
                return Copy::pick("摄像头不支持所需录制规格（1080p 或 720p、30fps）。请联系负责人。",
                                  "The camera cannot record at 1080p or 720p, 30fps. Contact the coordinator.");
            }
            return Copy::pick("摄像头不支持所需录制规格（1080p 或 720p、30fps）。请复制诊断信息联系负责人。",
                              "The camera cannot record at 1080p or 720p, 30fps. Copy diagnostics for the "
                              "coordinator.");
        case CaptureErrorReason::cameraConfigurationFailed:
            if (!copyable) {
                return Copy::pick("摄像头参数设置失败。请关闭其他使用摄像头的程序后重试；仍失败请联系负责人。",
                                  "Camera configuration failed. Close other camera apps and retry; if it persists, "
                                  "contact the coordinator.");
            }
            return Copy::pick("摄像头参数设置失败。请关闭其他使用摄像头的程序后重试；仍失败请复制诊断信息。",
                              "Camera configuration failed. Close other camera apps and retry; if it persists, copy "
                              "diagnostics.");
    }
    // Reached by the two reasons that break above and by a value the switch does not name, so that
    // the function returns a text on every path.
    if (!copyable) {
        return Copy::pick("采集准备失败，尚不能确定具体原因。请联系负责人。",
                          "Collection preparation failed; the exact cause is not yet known. Contact support.");
    }
    return Copy::pick("采集准备失败，尚不能确定具体原因。请复制诊断信息联系负责人。",
                      "Collection preparation failed; the exact cause is not yet known. Copy diagnostics for support.");
}

}  // namespace CameraFailurePresentation
