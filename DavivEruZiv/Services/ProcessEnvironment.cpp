/*
 * Keeps one list of the environment variables the program knows, each with a short text on its
 * value and effect, and takes a snapshot of the process environment limited to that list. The list
 * is both the description and the filter, so a variable missing from it never shows up in the
 * snapshot.
 */
#include "DavivEruZiv/Services/ProcessEnvironment.h"

#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "DivorCaptureEngine/CameraDiscovery.h"
#include "DivorMacCore/Campaign/CollectionCampaignStoring.h"
#include "DivorMacCore/ControlPlane/CollectionTokenStore.h"
#include "DivorMacCore/ControlPlane/ControlPlaneURLPolicy.h"
#include "DivorMacCore/Foundation/CollectorBuildInfo.h"

namespace ProcessEnvironment {

const std::vector<Variable>& variables() {
    // Named by the constants their readers use, so that a renamed variable
    // cannot leave the list behind.
    static const std::vector<Variable> list = {
        {std::string(ControlPlaneURLPolicy::insecureOverrideEnvironmentKey), "=1",
         {"allow http:// to a loopback control plane", "and its part uploads"}},
        {CollectionTokenStore::fileOverrideEnvironmentKey, "=<path>",
         {"keep the collection token in a file", "instead of the desktop keyring (development)"}},
        {CollectionCampaignStore::fileOverrideEnvironmentKey, "=<path>",
         {"keep campaign progress in a file instead", "of the desktop keyring (development)"}},
        {CameraDiscovery::syntheticCameraVariable, "=1",
         {"add a synthetic camera that counts as", "built in (also true, yes, on); it films",
          "a short plan of its own in the", "standalone recorder"}},
        {CollectorBuildInfo::codeSHAEnvironmentKey, "=<sha>", {"the code SHA this build reports"}},
        {"HOME", "", {"the home folder: ~ in data_dir, and the", "data and settings folders' default"}},
        {"XDG_DATA_HOME", "", {"where the installed program's default data", "directory and its error reports lie"}},
        {"XDG_CONFIG_HOME", "",
         {"the settings (DavivEruZiv/DavivEruZiv.conf) and,", "beside them, .DavivEruZiv.lock: a lock that",
          "lies in the folder of every store a run", "writes while it runs, so that one",
          "application writes them"}},
        {"DISPLAY", "", {"the X display the windows open on"}},
        {"QT_QPA_PLATFORM", "", {"Qt's window system (xcb: the X display)"}},
        {"TZ", "", {"the time zone of local times"}},
    };
    return list;
}

// Walks the process's own array of "NAME=value" strings. No other thread may change the
// environment meanwhile, as that can move or free the strings being read.
Environment current() {
    Environment environment;
    const std::vector<Variable>& read = variables();
    // The array pointer itself can be null, as after clearenv(); the snapshot is then empty.
    for (char** entry = ::environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text = *entry;
        // The first equals sign ends the name, so a value may contain more of them. "DISPLAY=:0"
        // splits into DISPLAY and ":0", and an entry without any sign is skipped.
        const auto equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view name = text.substr(0, equals);
        if (std::none_of(read.begin(), read.end(), [name](const Variable& known) { return known.name == name; })) {
            continue;
        }
        // A variable set to nothing, such as "TZ=", is still handed on with an empty value, which
        // keeps it distinct from one that is not set.
        environment.emplace(name, text.substr(equals + 1));
    }
    return environment;
}

}  // namespace ProcessEnvironment
