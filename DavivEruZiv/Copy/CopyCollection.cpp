/*
 * Renders raw protocol words as display text in the selected language. The name functions look up
 * a whole value in a fixed table, while `phaseName` swaps words inside a longer text, and the line
 * functions join such results with labels and counts. A value that no table knows passes through
 * unchanged, so it still shows as its raw word.
 */
#include "DavivEruZiv/Copy/CopyCollection.h"

#include <array>
#include <utility>

#include <QString>

#include "DavivEruZiv/Copy/Copy.h"

namespace Copy::Collection {
namespace {

using Names = std::pair<std::string_view, std::string_view>;

// The match is exact and case-sensitive, and the table is read only in Chinese.
template <std::size_t N>
std::string lookUp(const std::array<Names, N>& table, std::string_view value) {
    if (Copy::isChinese()) {
        for (const auto& [raw, chinese] : table) {
            if (raw == value) return std::string(chinese);
        }
    }
    return std::string(value);
}

constexpr std::array<Names, 5> modeNames{{
    {"full", "完整采集"}, {"grid", "网格"}, {"random", "随机点"}, {"pursuit", "平滑追踪"}, {"countdown", "倒计时"}}};
// The order matters: each word is replaced in the text the previous step left.
constexpr std::array<Names, 4> phaseWords{{
    {"grid", "网格"}, {"random", "随机点"}, {"pursuit", "平滑追踪"}, {"countdown", "倒计时"}}};
constexpr std::array<Names, 5> headBucketNames{{
    {"center", "中央"}, {"left", "左侧"}, {"right", "右侧"}, {"top", "上方"}, {"bottom", "下方"}}};
constexpr std::array<Names, 3> extentNames{{{"compact", "紧凑范围"}, {"standard", "标准范围"}, {"wide", "宽范围"}}};
constexpr std::array<Names, 3> paceNames{{{"slow", "慢速"}, {"normal", "正常速度"}, {"fast", "快速"}}};

// The search resumes behind the inserted text, so the loop ends even if the replacement contains
// the word. `word` must not be empty, since an empty one is found at every position.
std::string replaceAll(std::string text, std::string_view word, std::string_view replacement) {
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + replacement.size())) {
        text.replace(at, word.size(), replacement);
    }
    return text;
}

}  // namespace

std::string modeName(std::string_view mode) { return lookUp(modeNames, mode); }
std::string headBucketName(std::string_view headBucket) { return lookUp(headBucketNames, headBucket); }
std::string extentName(std::string_view extent) { return lookUp(extentNames, extent); }
std::string paceName(std::string_view pace) { return lookUp(paceNames, pace); }

std::string phaseName(std::string_view phase) {
    std::string text(phase);
    if (!Copy::isChinese()) return text;
    // "grid_random" becomes "网格_random" and then "网格_随机点".
    for (const auto& [word, chinese] : phaseWords) text = replaceAll(std::move(text), word, chinese);
    return text;
}

std::string modeLine(std::string_view mode) {
    if (Copy::isChinese()) return "模式：" + modeName(mode);
    return "Mode: " + std::string(mode);
}

std::string roundLine(std::string_view mode, long long round, long long total) {
    const std::string counts = std::to_string(round) + "/" + std::to_string(total);
    if (Copy::isChinese()) return phaseName(mode) + " — 第 " + counts + " 轮";
    // QString does the upper-casing so that letters beyond ASCII are converted too: "grid", 2 and
    // 5 give "GRID — Round 2/5".
    const QString upper = QString::fromUtf8(mode.data(), static_cast<qsizetype>(mode.size())).toUpper();
    return upper.toStdString() + " — Round " + counts;
}

std::string resultStatus(SessionStatus status) {
    switch (status) {
        case SessionStatus::complete: return Copy::pick("已完成", "COMPLETE");
        case SessionStatus::aborted: return Copy::pick("本组已取消", "SESSION CANCELLED");
        case SessionStatus::failed: break;
    }
    // A status the switch does not name also ends here, so it is not shown as a success.
    return Copy::pick("校验失败", "FAILED");
}

}  // namespace Copy::Collection
