#pragma once
// Starts the participant application on an X server of the test's own, with
// every folder it keeps state in under `prefix`, waits through the X server
// (xdotool's --sync) until a window of the given title is on screen, counts
// what the program has read by then, does what the test asks while the
// window is there, and ends it. The wait ends as soon as the program has
// answered: the window came, the program ended without it, or, where the
// window must be the first, another window came first. Its bound only turns a
// start that never gets there into a failure.
#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "BytesReadByProcess.h"
#include "CapturedProgram.h"
#include "XClientCommand.h"

struct WindowedRun {
    CapturedRun run;
    bool windowShown = false;
    // The titles of the program's windows on screen when the wait saw them.
    std::vector<std::string> windowsSeen;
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

// What a test prints when the window did not come.
inline std::ostream& operator<<(std::ostream& out, const WindowedRun& windowed) {
    out << "windows seen:";
    if (windowed.windowsSeen.empty()) out << " none";
    for (const std::string& title : windowed.windowsSeen) out << " \"" << title << "\"";
    return out << "; " << windowed.run;
}

enum class WindowOrder {
    // Other windows may come before it.
    any,
    // It must be the program's first window: another one is a wrong answer.
    first,
};

inline WindowedRun runUntilWindow(const std::filesystem::path& prefix, const std::string& display,
                                  const std::string& title, const std::vector<std::string>& extraArguments = {},
                                  const std::string& program = DIVOR_PROGRAM,
                                  const std::map<std::string, std::optional<std::string>>& extraEnvironment = {},
                                  WindowOrder order = WindowOrder::any, const std::function<void()>& whileShown = {}) {
    std::filesystem::create_directories(prefix / "runtime");
    std::filesystem::permissions(prefix / "runtime", std::filesystem::perms::owner_all);
    // Nothing listens there; the first pages ask nothing of it before the
    // participant does. The data folder is the test's own, as its lock is:
    // the default beside the working folder would be every test's.
    std::vector<std::string> arguments = {"--control-plane", "http://127.0.0.1:9", "--data-dir",
                                          (prefix / "dataset").string()};
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    WindowedRun result;
    ProgramLaunch launch{
        .arguments = arguments,
        .environment = participantEnvironment(prefix, display),
        .program = program,
        .workingDirectory = prefix,
    };
    for (const auto& [name, value] : extraEnvironment) launch.environment[name] = value;
    // The program's first window, or one of the title: xdotool writes the
    // windows it found once there is one.
    std::optional<XClientCommand> search;
    launch.watch = [&](pid_t child) -> std::optional<ProgramWatch> {
        std::vector<std::string> command = {"xdotool", "search", "--sync", "--onlyvisible"};
        if (order == WindowOrder::first) {
            command.insert(command.end(), {"--pid", std::to_string(child)});
        } else {
            command.insert(command.end(), {"--name", title});
        }
        search.emplace(display, command);
        return ProgramWatch{search->outputFd(), [&, child] {
                                result.bytesRead = bytesReadByProcess(child);
                                for (const std::string& window : search->lines()) {
                                    XClientCommand name(display, {"xdotool", "getwindowname", window});
                                    for (const std::string& line : name.lines()) {
                                        result.windowsSeen.push_back(line);
                                        if (order == WindowOrder::first ? line == title : true) {
                                            result.windowShown = true;
                                        }
                                    }
                                }
                                if (result.windowShown && whileShown) whileShown();
                                return true;
                            }};
    };
    launch.endingSignal = SIGTERM;
    result.run = runCaptured(launch);
    return result;
}
