#include "DivorMacCore/Foundation/FFmpegLibraries.h"
#include "DivorMacCore/Foundation/FFmpegForwarding.h"

#include <dlfcn.h>

#include <bit>
#include <cstdarg>
#include <mutex>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/buffer.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/macros.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "DivorMacCore/Foundation/FFmpegFunctionList.h"

namespace {

using FFmpegLibraries::Library;
using FFmpegLibraries::LoadError;

using LogCallback = void (*)(void*, int, const char*, va_list);

// The message handler the program sets at start-up, before FFmpeg is loaded:
// it is held here and handed to FFmpeg as its utility library opens, before
// any FFmpeg function runs and could speak.
struct PendingLogCallback {
    std::mutex mutex;
    LogCallback callback = nullptr;
    bool libraryOpen = false;
};

PendingLogCallback& pendingLogCallback() {
    static PendingLogCallback pending;
    return pending;
}

void* realFunction(void* handle, Library library, const char* name) {
    dlerror();
    void* address = dlsym(handle, name);
    if (address == nullptr) {
        const char* reason = dlerror();
        throw LoadError(library, std::string("FFmpeg's ") + FFmpegLibraries::fileName(library) + " has no function " +
                                     name + ": " + (reason != nullptr ? reason : "no address"),
                        name);
    }
    return address;
}

void setRealLogCallback(void* utilities, LogCallback callback) {
    std::bit_cast<decltype(&::av_log_set_callback)>(
        realFunction(utilities, Library::avutil, "av_log_set_callback"))(callback);
}

void* openLibrary(Library library) {
    // Not RTLD_GLOBAL: FFmpeg's libraries find each other through their own
    // dependencies, and nothing loaded later binds to them by accident.
    void* handle = dlopen(FFmpegLibraries::fileName(library), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = dlerror();
        throw LoadError(library, std::string("Cannot load FFmpeg's ") + FFmpegLibraries::fileName(library) + ": " +
                                     (reason != nullptr ? reason : "unknown reason"));
    }
    return handle;
}

void* openUtilities() {
    void* handle = openLibrary(Library::avutil);
    PendingLogCallback& pending = pendingLogCallback();
    const std::lock_guard lock(pending.mutex);
    if (pending.callback != nullptr) setRealLogCallback(handle, pending.callback);
    pending.libraryOpen = true;
    return handle;
}

// Each library opens once; a failed open throws and is tried again at the
// next call. The utility library opens first, so that the message handler is
// in place before the codecs or formats load it as their dependency.
void* opened(Library library) {
    static void* const utilities = openUtilities();
    switch (library) {
    case Library::avutil:
        return utilities;
    case Library::avcodec: {
        static void* const codecs = openLibrary(Library::avcodec);
        return codecs;
    }
    case Library::avformat: {
        static void* const formats = openLibrary(Library::avformat);
        return formats;
    }
    case Library::swscale: {
        static void* const scaling = openLibrary(Library::swscale);
        return scaling;
    }
    }
    throw LoadError(library, "Unknown FFmpeg library");
}

}  // namespace

namespace FFmpegLibraries {

const char* fileName(Library library) {
    switch (library) {
    case Library::avutil:
        return "libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR);
    case Library::avcodec:
        return "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR);
    case Library::avformat:
        return "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR);
    case Library::swscale:
        return "libswscale.so." AV_STRINGIFY(LIBSWSCALE_VERSION_MAJOR);
    }
    return "an unknown FFmpeg library";
}

// Debian names a library's package after its soname and major version.
const char* packageName(Library library) {
    switch (library) {
    case Library::avutil:
        return "libavutil" AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR);
    case Library::avcodec:
        return "libavcodec" AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR);
    case Library::avformat:
        return "libavformat" AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR);
    case Library::swscale:
        return "libswscale" AV_STRINGIFY(LIBSWSCALE_VERSION_MAJOR);
    }
    return "an unknown FFmpeg package";
}

std::span<const Function> functions() {
#define DIVOR_FFMPEG_FUNCTION_NAME(library, result, name, parameters, arguments) Function{Library::library, #name},
    // av_log is the program's own, over av_vlog; the message handler is set
    // through av_log_set_callback, found in the utility library by name.
    static constexpr Function all[] = {
        DIVOR_FFMPEG_FUNCTIONS(DIVOR_FFMPEG_FUNCTION_NAME) Function{Library::avutil, "av_log_set_callback"}};
#undef DIVOR_FFMPEG_FUNCTION_NAME
    return all;
}

void openAll() {
    for (const Library library : {Library::avutil, Library::swscale, Library::avcodec, Library::avformat}) {
        opened(library);
    }
    for (const Function& each : functions()) function(each.library, each.name);
}

void* function(Library library, const char* name) {
    return realFunction(opened(library), library, name);
}

}  // namespace FFmpegLibraries

DIVOR_FFMPEG_FUNCTIONS(DIVOR_FFMPEG_FORWARD)

extern "C" void av_log(void* context, int level, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    av_vlog(context, level, format, arguments);
    va_end(arguments);
}

// Setting the handler does not load FFmpeg: until FFmpeg is loaded it has
// nothing to say.
extern "C" void av_log_set_callback(LogCallback callback) {
    PendingLogCallback& pending = pendingLogCallback();
    const std::lock_guard lock(pending.mutex);
    pending.callback = callback;
    if (pending.libraryOpen) setRealLogCallback(opened(Library::avutil), callback);
}
