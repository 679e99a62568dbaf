#pragma once
// Whether this machine lets a test lay files over others (a stated user
// database over /etc, a folder bound to another path) in a mount namespace
// of its own: a machine fact, probed with unshare and /bin/true alone, so that
// nothing of the program under test can make a test skip. The namespace's
// mounts propagate nowhere, so nothing reaches the machine's own tree.
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CapturedProgram.h"

namespace PrivateMountNamespace {

// The command that runs what follows it in such a namespace.
inline const std::vector<std::string> command = {"/usr/bin/unshare", "--mount", "--propagation", "private", "--"};

// Why a test cannot have one here, or nothing when it can.
inline std::optional<std::string> unavailable() {
    if (::geteuid() != 0) return "only a superuser can make a mount namespace";
    std::vector<std::string> arguments(command.begin() + 1, command.end());
    arguments.push_back("/bin/true");
    const CapturedRun probe = runCaptured(ProgramLaunch{.arguments = arguments, .program = command.front()});
    if (probe.exitCode != 0) return "this superuser cannot make a mount namespace here: " + probe.errorOutput;
    return std::nullopt;
}

// The launch run in such a namespace once each first path is bound over its
// second. A bind that fails ends the run with 125 before the program starts,
// which no program of ours returns, so a test can tell it apart.
inline ProgramLaunch withBinds(
    ProgramLaunch launch, const std::vector<std::pair<std::filesystem::path, std::filesystem::path>>& binds) {
    std::string script;
    for (std::size_t index = 0; index < binds.size(); ++index) {
        script += "mount --bind \"${" + std::to_string(2 * index + 1) + "}\" \"${" + std::to_string(2 * index + 2) +
                  "}\" || exit 125; ";
    }
    script += "shift " + std::to_string(2 * binds.size()) + "; exec \"$@\"";
    std::vector<std::string> arguments(command.begin() + 1, command.end());
    arguments.insert(arguments.end(), {"/bin/sh", "-c", script, "sh"});
    for (const auto& [from, over] : binds) arguments.insert(arguments.end(), {from.string(), over.string()});
    arguments.push_back(launch.program);
    arguments.insert(arguments.end(), launch.arguments.begin(), launch.arguments.end());
    launch.arguments = std::move(arguments);
    launch.program = command.front();
    return launch;
}

}  // namespace PrivateMountNamespace
