/*
 * Pins the Chinese and English wording of the diagnostics menu, its alerts and the crash notice to
 * exact text. A single table goes to expectBothLanguages, where a row gives a label, the copy
 * entry, then the Chinese and the English text. Rewording an entry therefore means changing the
 * expected text here in both languages.
 */
#include <gtest/gtest.h>

#include "DavivEruZiv/Copy/CopyDiagnostics.h"
#include "LanguageScope.h"

// The privacy and crash bodies come in pairs, one for a build with an error-report service and one
// for a build without. The second of a pair must say that nothing is sent or kept, so the two must
// not be swapped or merged into one wording.
TEST(CopyDiagnostics, MenuAndAlertTexts) {
    using namespace Copy::Diagnostics;
    // Long texts are split into adjacent literals, which the compiler joins with nothing between
    // them, so an English piece has to end in its own space: "system and model " followed by
    // "versions" reads as "system and model versions".
    expectBothLanguages({
        {"menu", menuTitle, "诊断", "Diagnostics"},
        {"copy item", copyDiagnosticInformation, "复制诊断信息", "Copy diagnostic information"},
        {"privacy item", privacyItem, "诊断隐私说明", "Diagnostic privacy"},
        {"default button", okButton, "好", "OK"},
        {"close button", closeButton, "关闭", "Close"},
        {"no record", noRecordTitle, "尚无诊断记录", "No diagnostic record yet"},
        {"no record body", noRecordBody, "此版本尚未记录错误。若问题再次发生，请记下操作和时间。",
         "This version has not recorded an error. If the issue recurs, note the action and time."},
        {"privacy", privacyTitle, "仅上报故障诊断", "Error diagnostics only"},
        {"privacy body names this build's service", privacyBody,
         "本版本的错误报告服务会自动收到错误编号、App、系统和机型版本、操作阶段、请求的与支持的摄像头格式、"
         "系统错误码和脱敏后的崩溃堆栈。不会发送邮箱、姓名、采集视频、标签内容、截图或录屏。"
         "断网时暂存，恢复连接后尝试补报；不保证已送达。",
         "The error-report service of this build automatically receives error IDs, the app, system and model "
         "versions, operation stages, the requested and supported camera formats, system error codes, and scrubbed "
         "crash stacks. No email, name, collection video, label values, screenshots, or recordings are sent. "
         "Reports are cached offline and retried; delivery is not guaranteed."},
        {"privacy body of a build without a service", privacyNothingSentBody,
         "此版本未配置错误报告服务，诊断不会自动发送，也不会保存待发。不会发送邮箱、姓名、采集视频、标签内容、截图或录屏。",
         "This build has no error-report service, so no diagnostic is sent automatically or kept for sending. No email, "
         "name, collection video, label values, screenshots, or recordings are sent."},
        {"crash notice", crashNoticeTitle, "上次程序异常退出", "The app quit unexpectedly last time"},
        {"crash notice body", crashNoticeBody,
         "已记录脱敏诊断，将尝试补报。请复制编号发给负责人。此次提示不会删除数据或重置进度。",
         "A scrubbed diagnostic was recorded and will be retried. Copy the ID for the coordinator. This notice does "
         "not delete data or reset progress."},
        {"crash notice body when nothing was kept", crashNoticeNothingKeptBody,
         "此版本未配置错误报告服务，诊断未发送也未保存。请复制编号发给负责人。此次提示不会删除数据或重置进度。",
         "This build has no error-report service, so no diagnostic was sent or kept. Copy the ID for the "
         "coordinator. This notice does not delete data or reset progress."},
        {"error id", errorIDLabel, "错误编号：", "Error ID: "},
        {"hint names the window's menu bar", copyHint,
         "如需反馈，可点击页面上的“复制诊断信息”；或从窗口菜单栏“诊断 → 复制诊断信息”复制。",
         "Use Copy diagnostics on the page when available, or choose Diagnostics → Copy diagnostic information in "
         "the window's menu bar."},
    });
}
