#include "DivorCaptureEngine/FFmpegMessages.h"

extern "C" {
#include <libavutil/log.h>
}

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "DivorMacCore/Foundation/Log.h"

namespace {

// Past this many kinds, the rest are counted as one.
constexpr std::size_t mostKinds = 64;
// The most of a message a line carries, as FFmpeg's own line buffer does.
constexpr std::size_t longestLine = 1024;
// How much of a kind's first line its count repeats.
constexpr std::size_t namedInCount = 120;

struct Kind {
    std::string firstLine;
    std::uint64_t count = 0;
};

// FFmpeg's log has one handler for the whole process, and so has this.
struct Messages {
    std::mutex mutex;
    std::map<std::string, Kind> kinds;
    std::string pending;      // a line whose newline has not come yet
    std::string pendingKind;  // the kind of the piece that began it
    int printPrefix = 1;
};

Messages& messages() {
    static Messages shared;
    return shared;
}

std::string kindOf(void* context, const char* format) {
    std::string kind;
    if (context != nullptr) {
        const AVClass* component = *static_cast<AVClass**>(context);
        if (component != nullptr && component->item_name != nullptr) kind = component->item_name(context);
    }
    kind += '\n';
    kind += format != nullptr ? format : "";
    return kind;
}

// With the lock held: counts a whole line and logs the first of its kind.
void note(Messages& shared, const std::string& kindKey, std::string_view line) {
    std::string key = kindKey;
    if (!shared.kinds.contains(key) && shared.kinds.size() >= mostKinds) key = "\nother";
    Kind& kind = shared.kinds[key];
    if (kind.count++ != 0) return;
    kind.firstLine = Log::escaped(line.substr(0, longestLine));
    if (key == "\nother") kind.firstLine = "FFmpeg messages of other kinds";
    Log::app("FFmpeg: " + kind.firstLine + "; more of this kind are counted");
}

}  // namespace

namespace FFmpegMessages {

void route() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(handle); });
}

void handle(void* context, int level, const char* format, va_list arguments) {
    if (level > AV_LOG_WARNING) return;
    Messages& shared = messages();
    const std::lock_guard lock(shared.mutex);
    char piece[longestLine];
    va_list copy;
    va_copy(copy, arguments);
    av_log_format_line2(context, level, format, copy, piece, sizeof piece, &shared.printPrefix);
    va_end(copy);
    if (shared.pending.empty()) shared.pendingKind = kindOf(context, format);
    const auto append = [&](std::string_view text) {
        const std::size_t room = longestLine - std::min(shared.pending.size(), longestLine);
        shared.pending.append(text.substr(0, room));
    };
    std::string_view text(piece);
    for (auto end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
        append(text.substr(0, end));
        std::string_view line(shared.pending);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) note(shared, shared.pendingKind, line);
        shared.pending.clear();
        text.remove_prefix(end + 1);
    }
    append(text);
}

void report() {
    Messages& shared = messages();
    std::string summary;
    {
        const std::lock_guard lock(shared.mutex);
        for (const auto& [key, kind] : shared.kinds) {
            summary += summary.empty() ? "" : "; ";
            summary += std::to_string(kind.count) + " like \"" + kind.firstLine.substr(0, namedInCount) + "\"";
        }
        shared.kinds.clear();
    }
    if (!summary.empty()) Log::app("FFmpeg messages since the last count: " + summary);
}

}  // namespace FFmpegMessages
