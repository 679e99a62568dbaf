// The participant application started again by the same user while it runs
// (a launcher clicked twice, a command typed beside it), on an X server of
// the test's own: the second start ends with its one line and a code of its
// own, having changed no file of the participant's, and the first copy's
// window stays as it was. Once the first copy has ended, the next start runs.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "CapturedProgram.h"
#include "DavivEruZiv/CommandLine/StartUp.h"
#include "DavivEruZiv/Onboarding/IdentityPageCopy.h"
#include "DivorCaptureEngine/tests/XvfbServer.h"
#include "DivorMacCore/tests/TestFolder.h"
#include "LanguageScope.h"
#include "ProgramUntilWindow.h"

namespace {

namespace fs = std::filesystem;

// Every entry under `root` with what would show a change: its kind, size,
// modification time and, for a file, its bytes.
std::map<std::string, std::string> listing(const fs::path& root) {
    std::map<std::string, std::string> entries;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        const fs::file_status status = entry.symlink_status();
        std::ostringstream seen;
        seen << static_cast<int>(status.type()) << " " << static_cast<int>(status.permissions()) << " "
             << fs::last_write_time(entry.path()).time_since_epoch().count();
        if (fs::is_regular_file(status)) {
            std::ifstream in(entry.path(), std::ios::binary);
            seen << " " << in.rdbuf();
        }
        entries[fs::relative(entry.path(), root).string()] = seen.str();
    }
    return entries;
}

std::string differences(const std::map<std::string, std::string>& before,
                        const std::map<std::string, std::string>& after) {
    std::string said;
    for (const auto& [name, seen] : before) {
        const auto now = after.find(name);
        if (now == after.end()) said += "removed " + name + "\n";
        else if (now->second != seen) said += "changed " + name + "\n";
    }
    for (const auto& [name, seen] : after) {
        if (!before.contains(name)) said += "added " + name + "\n";
    }
    return said;
}

// A start that ended by itself, or one that went on to run as a copy of its
// own and was ended.
struct BoundedRun {
    CapturedRun run;
    bool endedAlone = false;
};

// Runs the start until its answer: its end, or a first line other than
// `refusal`, which only a copy that went on to start prints; that one is
// ended at once.
BoundedRun runUntilAnswered(ProgramLaunch launch, const std::string& refusal) {
    launch.answered = [&refusal](const std::string& output) {
        const auto firstEnd = output.find('\n');
        return firstEnd != std::string::npos && output.substr(0, firstEnd) != refusal;
    };
    BoundedRun result;
    result.run = runCaptured(launch);
    result.endedAlone = result.run.ending == "ended by itself";
    return result;
}

int visibleWindowsNamed(const std::string& display, const std::string& title) {
    const std::string command =
        "DISPLAY=" + display + " xdotool search --onlyvisible --name '" + title + "' 2>/dev/null";
    FILE* found = ::popen(command.c_str(), "r");
    if (found == nullptr) return -1;
    int windows = 0;
    char line[64];
    while (std::fgets(line, sizeof line, found) != nullptr) ++windows;
    ::pclose(found);
    return windows;
}

// A start beside the running application: its arguments ("{prefix}" stands
// for the participant's folder) and the one line it ends with.
struct SecondStartCase {
    const char* name;
    std::vector<std::string> arguments;
    std::string line;
};

void PrintTo(const SecondStartCase& c, std::ostream* out) { *out << c.name; }

const std::string prefixed = "[DavivEruZiv] ";

const std::vector<SecondStartCase> secondStarts = {
    {"Application", {"--control-plane", "http://127.0.0.1:9"}, prefixed + StartUp::applicationAlreadyRuns},
    {"Onboard",
     {"--onboard", "--email", "p@example.org", "--control-plane", "http://127.0.0.1:9"},
     prefixed + StartUp::commandRefusedBesideApplication("--onboard")},
    {"UploadSession",
     {"--upload-session", "{prefix}/data/sessions/col_1", "--control-plane", "http://127.0.0.1:9", "--accept-consent"},
     prefixed + StartUp::commandRefusedBesideApplication("--upload-session")},
    {"SimulatedLaunch",
     {"--simulate-launch", "--data-dir", "{prefix}/data", "--control-plane", "http://127.0.0.1:9"},
     prefixed + StartUp::commandRefusedBesideApplication("--simulate-launch")},
};

class SecondStartBesideTheApplication : public testing::TestWithParam<SecondStartCase> {};

TEST_P(SecondStartBesideTheApplication, EndsWithItsLineChangingNoFileAndTheNextStartAfterTheFirstRuns) {
    const SecondStartCase& c = GetParam();
    const LanguageScope english(AppLanguage::english);
    XvfbServer xvfb;
    ASSERT_FALSE(xvfb.displayName().empty()) << "Xvfb could not be started here";
    requireInstalledProgram("xdotool");
    const TestFolder prefix;
    const std::string title = Copy::IdentityPage::windowTitle();
    std::vector<std::string> arguments;
    for (std::string argument : c.arguments) {
        if (const auto at = argument.find("{prefix}"); at != std::string::npos) {
            argument.replace(at, 8, prefix.path.string());
        }
        arguments.push_back(argument);
    }

    BoundedRun second;
    std::string changed;
    int windowsBeside = -1;
    const WindowedRun first = runUntilWindow(prefix.path, xvfb.displayName(), title, {}, DIVOR_PROGRAM, {}, WindowOrder::any, [&] {
        const auto before = listing(prefix.path);
        second = runUntilAnswered(ProgramLaunch{.arguments = arguments,
                                                .environment = participantEnvironment(prefix.path, xvfb.displayName()),
                                                .workingDirectory = prefix.path},
                                  c.line);
        changed = differences(before, listing(prefix.path));
        windowsBeside = visibleWindowsNamed(xvfb.displayName(), title);
    });
    ASSERT_TRUE(first.windowShown) << first.run.output;

    ASSERT_TRUE(second.endedAlone) << "the second start went on as a copy of its own; it said:\n" << second.run.output;
    EXPECT_EQ(second.run.lines(), std::vector<std::string>{c.line}) << second.run.output;
    EXPECT_EQ(second.run.exitCode, 3) << second.run.output;
    EXPECT_EQ(second.run.errorOutput, "");
    EXPECT_EQ(changed, "") << "files of the participant's changed";
    EXPECT_EQ(windowsBeside, 1) << "the first copy's window, and only it";
    EXPECT_EQ(first.run.exitCode, 0) << first.run.output;

    // The first copy's lock went with it.
    const WindowedRun third = runUntilWindow(prefix.path, xvfb.displayName(), title);
    EXPECT_TRUE(third.windowShown) << third.run.output;
    EXPECT_EQ(third.run.exitCode, 0) << third.run.output;
}

INSTANTIATE_TEST_SUITE_P(Starts, SecondStartBesideTheApplication, testing::ValuesIn(secondStarts),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

}  // namespace
