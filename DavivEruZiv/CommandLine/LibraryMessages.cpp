#include "DavivEruZiv/CommandLine/LibraryMessages.h"

#include <glib.h>

#include <QString>
#include <QtGlobal>

#include <chrono>
#include <cstdio>

#include "DavivEruZiv/Coordination/TerminationSignals.h"
#include "DivorCaptureEngine/FFmpegMessages.h"
#include "DivorMacCore/Foundation/Log.h"

namespace {

// A library that says its message is fatal aborts the process right after:
// the line goes out first, unless the reader stopped for this long.
void lastWords() { Log::drain(std::chrono::seconds(2)); }

void qtMessage(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtDebugMsg || type == QtInfoMsg) return;
    LibraryMessages::print(message.toStdString());
    if (type == QtFatalMsg) lastWords();
}

constexpr auto glibShownLevels =
    static_cast<GLogLevelFlags>(G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING);

void glibMessage(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
    if ((level & glibShownLevels) == 0 || message == nullptr) return;
    LibraryMessages::print(domain != nullptr ? std::string(domain) + ": " + message : std::string(message));
    if ((level & (G_LOG_FLAG_FATAL | G_LOG_LEVEL_ERROR)) != 0) lastWords();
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
    if ((level & (G_LOG_FLAG_FATAL | G_LOG_LEVEL_ERROR)) != 0) lastWords();
    return G_LOG_WRITER_HANDLED;
}

}  // namespace

namespace LibraryMessages {

void routeToStandardOutput(std::chrono::milliseconds endWait, bool outputClosedAtStart) {
    // Before fd 2 leads to the log: a death at any moment keeps its words.
    TerminationSignals::keepLastWords();
    // Before any line: the log's writer takes the real standard output.
    Log::holdStandardDescriptors(outputClosedAtStart);
    Log::drainAtExit(endWait);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    qInstallMessageHandler(qtMessage);
    FFmpegMessages::route();
    g_log_set_default_handler(glibMessage, nullptr);
    g_log_set_writer_func(glibStructuredMessage, nullptr, nullptr);
}

void print(std::string_view message) { Log::libraryMessage(message); }

}  // namespace LibraryMessages
