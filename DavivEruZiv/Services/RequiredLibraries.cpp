#include "DavivEruZiv/Services/RequiredLibraries.h"

#include "DavivEruZiv/Copy/CopyLaunch.h"
#include "DavivEruZiv/Services/RuntimeError.h"
#include "DivorMacCore/Foundation/CurlLibrary.h"
#include "DivorMacCore/Foundation/FFmpegLibraries.h"

namespace RequiredLibraries {

Openers liveOpeners() { return {.video = &FFmpegLibraries::openAll, .server = &CurlLibrary::open}; }

std::optional<Missing> firstMissing(Needs needs, const Openers& openers) {
    if (needs.video) {
        try {
            openers.video();
        } catch (const FFmpegLibraries::LoadError& error) {
            return Missing{FFmpegLibraries::fileName(error.library()), FFmpegLibraries::packageName(error.library()),
                           error.what()};
        }
    }
    if (needs.server) {
        try {
            openers.server();
        } catch (const CurlLibrary::LoadError& error) {
            return Missing{CurlLibrary::fileName(), CurlLibrary::packageName(), error.what()};
        }
    }
    return std::nullopt;
}

std::string commandLineText(const Missing& missing) {
    return missing.reason + "; the library comes with the package " + missing.packageName + ": reinstall it (" +
           Copy::Launch::reinstallCommand(missing.packageName) + ")";
}

void require(Needs needs, const Openers& openers) {
    if (const std::optional<Missing> missing = firstMissing(needs, openers)) {
        throw RuntimeError(commandLineText(*missing));
    }
}

}  // namespace RequiredLibraries
