/*
 * Checks the exact Chinese and English wording shown when the camera cannot be used. The sentence
 * depends on up to three inputs: the failure reason, whether a diagnostics copy is on offer, and
 * the diagnostic entries that came with the failure. Each test hands expectBothLanguages a table
 * whose rows hold a label, a call to text and the two expected strings. The first test passes the
 * reason alone, the second withdraws the copy, and the third adds entries that can override the
 * reason.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "DavivEruZiv/Copy/CameraFailurePresentation.h"
#include "LanguageScope.h"

// Called with the reason alone, text words its advice as if a copy were on offer, so apart from
// the permission text these sentences end by asking for the diagnostics.
TEST(CameraFailurePresentation, EveryReasonInBothLanguages) {
    using CameraFailurePresentation::text;
    // Shared by two rows: a general preparation failure tells the user no more than an unspecified
    // one, so both must read the same.
    const std::string unknownZh = "采集准备失败，尚不能确定具体原因。请复制诊断信息联系负责人。";
    const std::string unknownEn =
        "Collection preparation failed; the exact cause is not yet known. Copy diagnostics for support.";
    // Also shared by two rows, since an input that could not be created and one that was rejected
    // call for the same remedy.
    const std::string inputZh = "无法建立摄像头输入。请关闭其他使用摄像头的程序后重试；仍失败请复制诊断信息。";
    const std::string inputEn =
        "Camera input could not open. Close other camera apps and retry; if it persists, copy diagnostics.";
    // text takes no language, so a row passes a callable instead of a finished string, which lets
    // the sentence be built while the language under test is in force. The permission row asks for
    // a new login because a running session keeps the groups it started with.
    expectBothLanguages({
        {"unspecified", [] { return text(CaptureErrorReason::unspecified); }, unknownZh, unknownEn},
        {"preparation failed reads as unspecified", [] { return text(CaptureErrorReason::cameraPreparationFailed); },
         unknownZh, unknownEn},
        {"permission names the account, the video group and the new login",
         [] { return text(CaptureErrorReason::cameraPermissionDenied); },
         "摄像头权限未开启。摄像头设备只对其所有者和所属用户组（通常是 video）开放：请将当前账户加入该用户组，注销后重新登录，再重试。",
         "Camera access is denied. The camera device is open only to its owner and its group (usually video): add your account to that group, log out and log in again, then retry."},
        {"input creation", [] { return text(CaptureErrorReason::cameraInputCreationFailed); }, inputZh, inputEn},
        {"input rejected reads as input creation", [] { return text(CaptureErrorReason::cameraInputRejected); }, inputZh,
         inputEn},
        {"output", [] { return text(CaptureErrorReason::cameraOutputRejected); },
         "无法建立录像输出。预览可用不代表能够录制；请复制诊断信息联系负责人。",
         "Video output could not be created. Preview can work even when recording cannot. Copy diagnostics."},
        {"format", [] { return text(CaptureErrorReason::cameraFormatUnsupported); },
         "摄像头不支持所需录制规格（1080p 或 720p、30fps）。请复制诊断信息联系负责人。",
         "The camera cannot record at 1080p or 720p, 30fps. Copy diagnostics for the coordinator."},
        {"configuration", [] { return text(CaptureErrorReason::cameraConfigurationFailed); },
         "摄像头参数设置失败。请关闭其他使用摄像头的程序后重试；仍失败请复制诊断信息。",
         "Camera configuration failed. Close other camera apps and retry; if it persists, copy diagnostics."},
    });
}

// Without a receipt the notice has no copy button (a run from the build tree
// reports nothing), so no text may ask to copy diagnostics; the coordinator
// is named instead.
TEST(CameraFailurePresentation, WithoutACopyOnOfferNoTextAsksToCopy) {
    using CameraFailurePresentation::text;
    // Being constexpr, the value can be used inside the lambdas below although they capture
    // nothing.
    constexpr auto unavailable = CameraFailurePresentation::DiagnosticsCopy::unavailable;
    // The expected strings here match those of the test above up to the closing advice; a change
    // to the shared part of a sentence has to be made in both tests.
    const std::string unknownZh = "采集准备失败，尚不能确定具体原因。请联系负责人。";
    const std::string unknownEn = "Collection preparation failed; the exact cause is not yet known. Contact support.";
    const std::string inputZh = "无法建立摄像头输入。请关闭其他使用摄像头的程序后重试；仍失败请联系负责人。";
    const std::string inputEn =
        "Camera input could not open. Close other camera apps and retry; if it persists, contact the coordinator.";
    // The permission row expects the same strings as with a copy on offer, because its remedy is
    // the group and the new login, not a report.
    expectBothLanguages({
        {"unspecified", [] { return text(CaptureErrorReason::unspecified, unavailable); }, unknownZh, unknownEn},
        {"preparation failed reads as unspecified",
         [] { return text(CaptureErrorReason::cameraPreparationFailed, unavailable); }, unknownZh, unknownEn},
        {"permission never mentioned copying",
         [] { return text(CaptureErrorReason::cameraPermissionDenied, unavailable); },
         "摄像头权限未开启。摄像头设备只对其所有者和所属用户组（通常是 video）开放：请将当前账户加入该用户组，注销后重新登录，再重试。",
         "Camera access is denied. The camera device is open only to its owner and its group (usually video): add your account to that group, log out and log in again, then retry."},
        {"input creation", [] { return text(CaptureErrorReason::cameraInputCreationFailed, unavailable); }, inputZh,
         inputEn},
        {"input rejected reads as input creation",
         [] { return text(CaptureErrorReason::cameraInputRejected, unavailable); }, inputZh, inputEn},
        {"output", [] { return text(CaptureErrorReason::cameraOutputRejected, unavailable); },
         "无法建立录像输出。预览可用不代表能够录制；请联系负责人。",
         "Video output could not be created. Preview can work even when recording cannot. Contact the coordinator."},
        {"format", [] { return text(CaptureErrorReason::cameraFormatUnsupported, unavailable); },
         "摄像头不支持所需录制规格（1080p 或 720p、30fps）。请联系负责人。",
         "The camera cannot record at 1080p or 720p, 30fps. Contact the coordinator."},
        {"configuration", [] { return text(CaptureErrorReason::cameraConfigurationFailed, unavailable); },
         "摄像头参数设置失败。请关闭其他使用摄像头的程序后重试；仍失败请联系负责人。",
         "Camera configuration failed. Close other camera apps and retry; if it persists, contact the coordinator."},
    });
}

// EBUSY underneath any step (the format, the buffers, the stream) means
// another program streams from the camera: the notice says so, with the same
// advice, instead of an unknown cause; a receipt's camera entries say it as
// the failure's own diagnostics do.
TEST(CameraFailurePresentation, ACameraAnotherProgramHoldsIsSaidToBeInUse) {
    using CameraFailurePresentation::text;
    constexpr auto offered = CameraFailurePresentation::DiagnosticsCopy::offered;
    constexpr auto unavailable = CameraFailurePresentation::DiagnosticsCopy::unavailable;
    // Static storage lets the lambdas name the map without capturing it. Code 16 is EBUSY on
    // Linux.
    static const std::map<std::string, std::string> busy = {{"system_domain", "generic"}, {"system_code", "16"}};
    // The same code under the domain "system" and beside an unrelated "requested" entry: both
    // domain spellings must be recognised, and extra entries must not hide the match.
    static const std::map<std::string, std::string> receiptBusy = {
        {"requested", "1920x1080@30"}, {"system_domain", "system"}, {"system_code", "16"}};
    const std::string copyZh = "另一个程序正在使用摄像头。请关闭其他使用摄像头的程序后重试；仍失败请复制诊断信息。";
    const std::string copyEn =
        "Another program is using the camera. Close other camera apps and retry; if it persists, copy diagnostics.";
    // The first three rows give three different reasons yet expect one sentence, so the busy
    // entries outrank the reason. The fourth shows that the choice between copying and contacting
    // the coordinator still applies to that sentence.
    expectBothLanguages({
        {"buffers refused", [] { return text(CaptureErrorReason::cameraPreparationFailed, offered, busy); }, copyZh,
         copyEn},
        {"format refused", [] { return text(CaptureErrorReason::cameraConfigurationFailed, offered, busy); }, copyZh,
         copyEn},
        {"node refused", [] { return text(CaptureErrorReason::cameraInputCreationFailed, offered, receiptBusy); },
         copyZh, copyEn},
        {"without a copy on offer",
         [] { return text(CaptureErrorReason::cameraPreparationFailed, unavailable, busy); },
         "另一个程序正在使用摄像头。请关闭其他使用摄像头的程序后重试；仍失败请联系负责人。",
         "Another program is using the camera. Close other camera apps and retry; if it persists, contact the "
         "coordinator."},
        {"another code keeps the step's text",
         [] {
             // Code 5 is EIO, not EBUSY. The domain is the same as in the busy map, so this row
             // proves that the code decides, and that unmatched entries fall back to the text of
             // the reason.
             return text(CaptureErrorReason::cameraPreparationFailed, offered,
                         {{"system_domain", "generic"}, {"system_code", "5"}});
         },
         "采集准备失败，尚不能确定具体原因。请复制诊断信息联系负责人。",
         "Collection preparation failed; the exact cause is not yet known. Copy diagnostics for support."},
    });
}
