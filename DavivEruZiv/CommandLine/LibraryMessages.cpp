#include "DavivEruZiv/CommandLine/LibraryMessages.h"

#include <glib.h>

#include <QString>
#include <QtGlobal>
#include <cstdarg>
#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

#include "DivorMacCore/Foundation/Log.h"

namespace {

void qtMessage(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtDebugMsg || type == QtInfoMsg) return;
    LibraryMessages::print(message.toStdString());
}

// FFmpeg hands a line over in pieces, from whichever thread encodes; a line is
// printed once its newline has come.
void ffmpegMessage(void* context, int level, const char* format, va_list arguments) {
    if (level > AV_LOG_WARNING) return;
    static std::mutex mutex;
    static std::string pending;
    static int printPrefix = 1;
    const std::lock_guard lock(mutex);
    char piece[1024];
    va_list copy;
    va_copy(copy, arguments);
    av_log_format_line2(context, level, format, copy, piece, sizeof piece, &printPrefix);
    va_end(copy);
    pending += piece;
    const auto end = pending.rfind('\n');
    if (end == std::string::npos) return;
    LibraryMessages::print(std::string_view(pending).substr(0, end));
    pending.erase(0, end + 1);
}

constexpr auto glibShownLevels =
    static_cast<GLogLevelFlags>(G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING);

void glibMessage(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
    if ((level & glibShownLevels) == 0 || message == nullptr) return;
    LibraryMessages::print(domain != nullptr ? std::string(domain) + ": " + message : std::string(message));
}

// Messages logged with fields (g_log_structured) come here rather than to the
// default handler.
GLogWriterOutput glibStructuredMessage(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
    if ((level & glibShownLevels) == 0) return G_LOG_WRITER_HANDLED;
    std::string domain;
    std::string message;
    for (gsize index = 0; index < count; ++index) {
        const GLogField& field = fields[index];
        if (field.value == nullptr) continue;
        const auto* value = static_cast<const char*>(field.value);
        const std::string text =
            field.length < 0 ? std::string(value) : std::string(value, static_cast<std::size_t>(field.length));
        if (std::string_view(field.key) == "GLIB_DOMAIN") domain = text;
        if (std::string_view(field.key) == "MESSAGE") message = text;
    }
    LibraryMessages::print(domain.empty() ? message : domain + ": " + message);
    return G_LOG_WRITER_HANDLED;
}

}  // namespace

namespace LibraryMessages {

void routeToStandardOutput() {
    qInstallMessageHandler(qtMessage);
    av_log_set_callback(ffmpegMessage);
    g_log_set_default_handler(glibMessage, nullptr);
    g_log_set_writer_func(glibStructuredMessage, nullptr, nullptr);
}

void print(std::string_view message) {
    std::size_t start = 0;
    while (start <= message.size()) {
        auto end = message.find('\n', start);
        if (end == std::string_view::npos) end = message.size();
        std::string_view line = message.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) Log::app(Log::escaped(line));
        start = end + 1;
    }
}

}  // namespace LibraryMessages
