/*
 * Supplies the fixed texts of the diagnostics menu, alerts and crash notice, and relabels an error
 * receipt for display. Nearly all of it goes through pick with a Chinese and an English wording
 * that must be edited together. Some texts come in pairs for builds with and without an
 * error-report service; nothing here checks which build is running, so the caller has to choose
 * the true one. Only receiptForReading works on input.
 */
#include "DavivEruZiv/Copy/CopyDiagnostics.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "DavivEruZiv/Copy/Copy.h"

namespace Copy::Diagnostics {

std::string menuTitle() { return pick("诊断", "Diagnostics"); }

std::string copyDiagnosticInformation() { return pick("复制诊断信息", "Copy diagnostic information"); }

std::string privacyItem() { return pick("诊断隐私说明", "Diagnostic privacy"); }

std::string okButton() { return pick("好", "OK"); }

std::string closeButton() { return pick("关闭", "Close"); }

std::string noRecordTitle() { return pick("尚无诊断记录", "No diagnostic record yet"); }

std::string noRecordBody() {
    return pick("此版本尚未记录错误。若问题再次发生，请记下操作和时间。",
                "This version has not recorded an error. If the issue recurs, note the action and time.");
}

std::string privacyTitle() { return pick("仅上报故障诊断", "Error diagnostics only"); }

std::string privacyBody() {
    return pick("本版本的错误报告服务会自动收到错误编号、App、系统和机型版本、操作阶段、请求的与支持的摄像头格式、"
                "系统错误码和脱敏后的崩溃堆栈。不会发送邮箱、姓名、采集视频、标签内容、截图或录屏。"
                "断网时暂存，恢复连接后尝试补报；不保证已送达。",
                "The error-report service of this build automatically receives error IDs, the app, system and model "
                "versions, operation stages, the requested and supported camera formats, system error codes, and "
                "scrubbed crash stacks. No email, name, collection video, label values, screenshots, or recordings "
                "are sent. Reports are cached offline and retried; delivery is not guaranteed.");
}

std::string privacyNothingSentBody() {
    return pick("此版本未配置错误报告服务，诊断不会自动发送，也不会保存待发。"
                "不会发送邮箱、姓名、采集视频、标签内容、截图或录屏。",
                "This build has no error-report service, so no diagnostic is sent automatically or kept for sending. "
                "No email, name, collection video, label values, screenshots, or recordings are sent.");
}

std::string crashNoticeTitle() { return pick("上次程序异常退出", "The app quit unexpectedly last time"); }

std::string crashNoticeBody() {
    return pick("已记录脱敏诊断，将尝试补报。请复制编号发给负责人。此次提示不会删除数据或重置进度。",
                "A scrubbed diagnostic was recorded and will be retried. Copy the ID for the coordinator. This notice "
                "does not delete data or reset progress.");
}

std::string crashNoticeNothingKeptBody() {
    return pick("此版本未配置错误报告服务，诊断未发送也未保存。请复制编号发给负责人。此次提示不会删除数据或重置进度。",
                "This build has no error-report service, so no diagnostic was sent or kept. Copy the ID for the "
                "coordinator. This notice does not delete data or reset progress.");
}

// The label brings its own separator, a full-width colon in Chinese and a colon with a blank in
// English, so the identifier can be appended directly.
std::string errorIDLabel() { return pick("错误编号：", "Error ID: "); }

// The quoted menu path repeats menuTitle and copyDiagnosticInformation word for word. Rename
// either and this hint points to a menu entry that no longer exists.
std::string copyHint() {
    // The Diagnostics menu sits in the window's own menu bar here.
    return pick("如需反馈，可点击页面上的“复制诊断信息”；或从窗口菜单栏“诊断 → 复制诊断信息”复制。",
                "Use Copy diagnostics on the page when available, or choose Diagnostics → Copy diagnostic "
                "information in the window's menu bar.");
}

// Goes through the text line by line and swaps a known English label at the start of a line for
// its Chinese one. "Stage: upload" becomes "阶段：upload", while a line without a known label is
// copied as it is. The argument is not modified, so the caller still has the English text for
// copying.
std::string receiptForReading(const std::string& copyText) {
    if (!Copy::isChinese()) return copyText;
    // The blank after each colon is part of the match and is removed with the label. A line
    // holding "Stage:" with no blank stays in English.
    static constexpr std::pair<std::string_view, std::string_view> labels[] = {
        {"Event ID: ", "事件编号："}, {"Stage: ", "阶段："}, {"Category: ", "类别："}, {"Time: ", "时间："}};
    std::string shown;
    std::size_t start = 0;
    while (start <= copyText.size()) {
        // For the last line find returns npos, which min brings down to the text's size. Without
        // that, the length and the end test below would be wrong.
        const std::size_t end = std::min(copyText.find('\n', start), copyText.size());
        std::string_view line(copyText.data() + start, end - start);
        for (const auto& [english, chinese] : labels) {
            if (line.starts_with(english)) {
                shown += chinese;
                line.remove_prefix(english.size());
                // A line is relabelled at most once, so a value that itself begins with a label
                // keeps its wording.
                break;
            }
        }
        shown += line;
        // Leaving before the newline is added keeps the line breaks exactly as they were. "a\nb"
        // gets one break and no extra one at the end; for "a\n" a last pass handles an empty line,
        // and empty input gives an empty result.
        if (end == copyText.size()) break;
        shown += '\n';
        start = end + 1;
    }
    return shown;
}

}  // namespace Copy::Diagnostics
