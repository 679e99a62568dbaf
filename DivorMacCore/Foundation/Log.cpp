#include "DivorMacCore/Foundation/Log.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace Log {

void line(std::string_view prefix, std::string_view message) {
    static std::mutex mutex;
    std::string text;
    text.reserve(prefix.size() + message.size() + 1);
    text.append(prefix).append(message).push_back('\n');
    const std::lock_guard lock(mutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void app(std::string_view message) { line(appPrefix, message); }

}  // namespace Log
