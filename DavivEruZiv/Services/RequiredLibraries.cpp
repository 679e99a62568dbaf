/*
 * Turns a failed library load into a value naming the file, its package and the reason, and that
 * value into one line for a terminal. A start check runs from require through firstMissing, which
 * calls the openers and leaves the translation to missingIn. An error met later can go to
 * missingIn directly.
 */
#include "DavivEruZiv/Services/RequiredLibraries.h"

#include "DavivEruZiv/Copy/CopyLaunch.h"
#include "DavivEruZiv/Services/RuntimeError.h"
#include "DivorMacCore/Foundation/CurlLibrary.h"
#include "DivorMacCore/Foundation/FFmpegLibraries.h"

namespace RequiredLibraries {

Openers liveOpeners() { return {.video = &FFmpegLibraries::openAll, .server = &CurlLibrary::open}; }

std::optional<Missing> missingIn(const std::exception& error) {
    if (const auto* video = dynamic_cast<const FFmpegLibraries::LoadError*>(&error)) {
        return Missing{FFmpegLibraries::fileName(video->library()), FFmpegLibraries::packageName(video->library()),
                       video->what(), video->function()};
    }
    if (const auto* server = dynamic_cast<const CurlLibrary::LoadError*>(&error)) {
        return Missing{CurlLibrary::fileName(), CurlLibrary::packageName(), server->what(), server->function()};
    }
    return std::nullopt;
}

std::optional<Missing> firstMissing(Needs needs, const Openers& openers) {
    // Without this need the opener is not called, so an empty one does no harm here.
    if (needs.video) {
        try {
            // Only this library's LoadError counts as missing; any other exception passes through
            // to the caller.
            openers.video();
        } catch (const FFmpegLibraries::LoadError& error) {
            return missingIn(error);
        }
    }
    if (needs.server) {
        try {
            openers.server();
        } catch (const CurlLibrary::LoadError& error) {
            return missingIn(error);
        }
    }
    return std::nullopt;
}

std::string commandLineText(const Missing& missing) {
    return missing.reason + "; the library comes with the package " + missing.packageName + ": reinstall it (" +
           Copy::Launch::reinstallCommand(missing.packageName) + ")";
}

void require(Needs needs, const Openers& openers) {
    // With nothing needed, or everything opened, this returns without a word.
    if (const std::optional<Missing> missing = firstMissing(needs, openers)) {
        throw RuntimeError(commandLineText(*missing));
    }
}

}  // namespace RequiredLibraries
