#pragma once
// Starts the participant application on an X server of the test's own, with
// every folder it keeps state in under `prefix`, waits through the X server
// (xdotool's --sync) until a window of the given title is on screen, counts
// what the program has read by then, does what the test asks while the
// window is there, and ends it. Nothing waits on time: the
// bound of 240 s only turns a start that never gets there into a failure.
#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "BytesReadByProcess.h"
#include "CapturedProgram.h"

struct WindowedRun {
    CapturedRun run;
    bool windowShown = false;
    // What the program had read when the window was there.
    std::optional<std::uint64_t> bytesRead;
};

// The environment of a participant whose every folder lies under `prefix`.
inline std::map<std::string, std::optional<std::string>> participantEnvironment(const std::filesystem::path& prefix,
                                                                               const std::string& display) {
    return {{"DISPLAY", display},
            {"QT_QPA_PLATFORM", std::nullopt},
            {"LANG", "C.UTF-8"},
            {"LC_ALL", "C.UTF-8"},
            {"HOME", (prefix / "home").string()},
            {"XDG_CONFIG_HOME", (prefix / "config").string()},
            {"XDG_DATA_HOME", (prefix / "data").string()},
            {"XDG_RUNTIME_DIR", (prefix / "runtime").string()},
            {"ZORUZO_DIVOR_ALLOW_INSECURE_HTTP", "1"},
            {"ZORUZO_DIVOR_TOKEN_FILE", (prefix / "token.json").string()},
            {"ZORUZO_DIVOR_CAMPAIGN_FILE", (prefix / "campaign.json").string()}};
}

inline WindowedRun runUntilWindow(const std::filesystem::path& prefix, const std::string& display,
                                  const std::string& title, const std::vector<std::string>& extraArguments = {},
                                  const std::string& program = DIVOR_PROGRAM,
                                  const std::map<std::string, std::optional<std::string>>& extraEnvironment = {},
                                  const std::function<void()>& whileShown = {}) {
    std::filesystem::create_directories(prefix / "runtime");
    std::filesystem::permissions(prefix / "runtime", std::filesystem::perms::owner_all);
    // Nothing listens there; the first pages ask nothing of it before the
    // participant does.
    std::vector<std::string> arguments = {"--control-plane", "http://127.0.0.1:9"};
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    WindowedRun result;
    ProgramLaunch launch{
        .arguments = arguments,
        .environment = participantEnvironment(prefix, display),
        .program = program,
        .workingDirectory = prefix,
    };
    for (const auto& [name, value] : extraEnvironment) launch.environment[name] = value;
    launch.whileRunning = [&](pid_t child) {
        const std::string wait = "DISPLAY=" + display + " timeout 240 xdotool search --sync --onlyvisible --name '" +
                                 title + "' >/dev/null 2>&1";
        result.windowShown = std::system(wait.c_str()) == 0;
        result.bytesRead = bytesReadByProcess(child);
        if (result.windowShown && whileShown) whileShown();
        ::kill(child, result.windowShown ? SIGTERM : SIGKILL);
    };
    result.run = runCaptured(launch);
    return result;
}
