// The participant application started again by the same user while it runs
// (a launcher clicked twice, a command typed beside it, a start from su, ssh,
// cron or another computer sharing the home, each with a runtime folder of
// its own or none, or with settings, home, data folder, token or campaign of
// its own but another store in common), on an X server of the test's own:
// the second start ends with its one line and a code of its own, having
// changed no file of the participant's, and the first copy's window is the
// only one; a start that shares no store runs. Once the first
// copy has ended, the next start runs. A second start of the application
// brings the first one's window forward. A file system that cannot lock
// files refuses every start that needs the lock.
#include <gtest/gtest.h>

#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "CapturedProgram.h"
#include "DavivEruZiv/CommandLine/StartUp.h"
#include "DavivEruZiv/Onboarding/IdentityPageCopy.h"
#include "DavivEruZiv/Services/UserInstanceLock.h"
#include "DivorCaptureEngine/tests/XvfbServer.h"
#include "DivorMacCore/tests/RefusingFileSystem.h"
#include "DivorMacCore/tests/TestFolder.h"
#include "LanguageScope.h"
#include "ProgramUntilWindow.h"
#include "XClientCommand.h"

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
// for the participant's folder), the variables it has other than the first
// copy's (none: unset), and the one line it ends with; none where it shares
// no store the first copy writes and goes on to run.
struct SecondStartCase {
    const char* name;
    std::vector<std::string> arguments;
    std::optional<std::string> line;
    std::map<std::string, std::optional<std::string>> changed = {};
};

const std::string prefixed = "[DavivEruZiv] ";

const std::string applicationRuns = prefixed + StartUp::applicationAlreadyRuns;

const std::vector<std::string> secondApplication = {"--control-plane", "http://127.0.0.1:9", "--data-dir",
                                              "{prefix}/dataset"};

// Every store of a start of its own under {prefix}/other: the settings, the
// home, the data home, the token and the campaign.
std::map<std::string, std::optional<std::string>> allOwnStoresBut(const std::string& shared) {
    std::map<std::string, std::optional<std::string>> own = {
        {"XDG_CONFIG_HOME", "{prefix}/other/config"},
        {"HOME", "{prefix}/other/home"},
        {"XDG_DATA_HOME", "{prefix}/other/data"},
        {"ZORUZO_DIVOR_TOKEN_FILE", "{prefix}/other/token/token.json"},
        {"ZORUZO_DIVOR_CAMPAIGN_FILE", "{prefix}/other/campaign/campaign.json"}};
    own.erase(shared);
    return own;
}

std::vector<std::string> withMore(std::vector<std::string> arguments, const std::vector<std::string>& more) {
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
}

const std::string secondOwnDataFolder = "{prefix}/other/dataset";

const std::vector<SecondStartCase> secondStarts = {
    {"Application", secondApplication, applicationRuns},
    // As su, cron or a launcher outside a login session start it.
    {"ApplicationWithoutARuntimeFolder", secondApplication, applicationRuns, {{"XDG_RUNTIME_DIR", std::nullopt}}},
    {"ApplicationWithARelativeRuntimeFolder", secondApplication, applicationRuns, {{"XDG_RUNTIME_DIR", "runtime"}}},
    // As ssh, or a second computer over the same home, start it.
    {"ApplicationWithAnotherRuntimeFolder",
     secondApplication,
     applicationRuns,
     {{"XDG_RUNTIME_DIR", "{prefix}/other-runtime"}}},
    // Each differs in one place a store is found by and shares the rest.
    {"ApplicationWithItsOwnSettingsFolder", secondApplication, applicationRuns, {{"XDG_CONFIG_HOME", "{prefix}/other/config"}}},
    {"ApplicationWithItsOwnDataHome", secondApplication, applicationRuns, {{"XDG_DATA_HOME", "{prefix}/other/data"}}},
    {"ApplicationWithItsOwnHome", secondApplication, applicationRuns, {{"HOME", "{prefix}/other/home"}}},
    {"ApplicationWithItsOwnDataFolder", withMore(secondApplication, {"--data-dir", secondOwnDataFolder}), applicationRuns},
    {"ApplicationWithItsOwnTokenFile",
     secondApplication,
     applicationRuns,
     {{"ZORUZO_DIVOR_TOKEN_FILE", "{prefix}/other/token/token.json"}}},
    {"ApplicationWithItsOwnCampaignFile",
     secondApplication,
     applicationRuns,
     {{"ZORUZO_DIVOR_CAMPAIGN_FILE", "{prefix}/other/campaign/campaign.json"}}},
    // Each shares one store alone.
    {"ApplicationSharingTheDataFolderAlone", secondApplication, applicationRuns, allOwnStoresBut("")},
    {"ApplicationSharingTheTokenAlone",
     withMore(secondApplication, {"--data-dir", secondOwnDataFolder}),
     applicationRuns,
     allOwnStoresBut("ZORUZO_DIVOR_TOKEN_FILE")},
    {"ApplicationSharingTheCampaignAlone",
     withMore(secondApplication, {"--data-dir", secondOwnDataFolder}),
     applicationRuns,
     allOwnStoresBut("ZORUZO_DIVOR_CAMPAIGN_FILE")},
    {"OnboardWithoutARuntimeFolder",
     {"--onboard", "--email", "p@example.org", "--control-plane", "http://127.0.0.1:9"},
     prefixed + StartUp::commandRefusedBesideApplication("--onboard"),
     {{"XDG_RUNTIME_DIR", std::nullopt}}},
    {"Onboard",
     {"--onboard", "--email", "p@example.org", "--control-plane", "http://127.0.0.1:9"},
     prefixed + StartUp::commandRefusedBesideApplication("--onboard")},
    {"OnboardSharingTheTokenAlone",
     {"--onboard", "--email", "p@example.org", "--control-plane", "http://127.0.0.1:9"},
     prefixed + StartUp::commandRefusedBesideApplication("--onboard"),
     allOwnStoresBut("ZORUZO_DIVOR_TOKEN_FILE")},
    {"UploadSessionWithAnotherRuntimeFolder",
     {"--upload-session", "{prefix}/dataset/sessions/col_1", "--control-plane", "http://127.0.0.1:9",
      "--accept-consent"},
     prefixed + StartUp::commandRefusedBesideApplication("--upload-session"),
     {{"XDG_RUNTIME_DIR", "{prefix}/other-runtime"}}},
    {"UploadSessionSharingTheDataFolderAlone",
     {"--upload-session", "{prefix}/dataset/sessions/col_1", "--control-plane", "http://127.0.0.1:9",
      "--accept-consent"},
     prefixed + StartUp::commandRefusedBesideApplication("--upload-session"),
     allOwnStoresBut("")},
    {"SimulatedLaunchWithARelativeRuntimeFolder",
     {"--simulate-launch", "--data-dir", "{prefix}/data", "--control-plane", "http://127.0.0.1:9"},
     prefixed + StartUp::commandRefusedBesideApplication("--simulate-launch"),
     {{"XDG_RUNTIME_DIR", "runtime"}}},
    // The lock reaches no further than the stores.
    {"ApplicationSharingNoStore", withMore(secondApplication, {"--data-dir", secondOwnDataFolder}), std::nullopt, allOwnStoresBut("")},
    {"OnboardSharingNoStore",
     {"--onboard", "--email", "p@example.org", "--control-plane", "http://127.0.0.1:9"},
     std::nullopt,
     allOwnStoresBut("")},
};

// What one second start did beside the running application.
struct SecondStartSeen {
    BoundedRun run;
    std::string changed;
    int windowsBeside = -1;
};

// The second starts all run beside one first copy, each on its own: a start
// that must end does so before the next, one that runs is ended at its
// first line.
TEST(SecondStartsBesideTheApplication, EndWithTheirLineChangingNoFileWhereAStoreIsSharedAndRunWhereNone) {
    const LanguageScope english(AppLanguage::english);
    XvfbServer xvfb;
    ASSERT_FALSE(xvfb.displayName().empty()) << "Xvfb could not be started here";
    requireInstalledProgram("xdotool");
    const TestFolder prefix;
    const std::string title = Copy::IdentityPage::windowTitle();
    const auto placed = [&prefix](std::string text) {
        if (const auto at = text.find("{prefix}"); at != std::string::npos) text.replace(at, 8, prefix.path.string());
        return text;
    };

    std::vector<SecondStartSeen> seen(secondStarts.size());
    const WindowedRun first = runUntilWindow(prefix.path, xvfb.displayName(), title, {}, DIVOR_PROGRAM, {}, WindowOrder::any, [&] {
        for (std::size_t index = 0; index < secondStarts.size(); ++index) {
            const SecondStartCase& c = secondStarts[index];
            std::vector<std::string> arguments;
            for (const std::string& argument : c.arguments) arguments.push_back(placed(argument));
            auto environment = participantEnvironment(prefix.path, xvfb.displayName());
            for (const auto& [name, value] : c.changed) environment[name] = value ? std::optional(placed(*value)) : std::nullopt;
            const auto before = listing(prefix.path);
            seen[index].run = runUntilAnswered(
                ProgramLaunch{.arguments = arguments, .environment = environment, .workingDirectory = prefix.path},
                c.line.value_or(applicationRuns));
            seen[index].changed = differences(before, listing(prefix.path));
            seen[index].windowsBeside = visibleWindowsNamed(xvfb.displayName(), title);
        }
    });
    ASSERT_TRUE(first.windowShown) << first.run.output;

    for (std::size_t index = 0; index < secondStarts.size(); ++index) {
        const SecondStartCase& c = secondStarts[index];
        const SecondStartSeen& second = seen[index];
        SCOPED_TRACE(c.name);
        if (!c.line) {
            EXPECT_EQ(second.run.run.output.find(prefixed + "DavivEruZiv is already running"), std::string::npos)
                << "a start that shares no store was refused; it said:\n" << second.run.run.output;
            EXPECT_EQ(second.run.run.output.find(" cannot run while DavivEruZiv is running"), std::string::npos)
                << second.run.run.output;
            EXPECT_NE(second.run.run.exitCode, 3) << second.run.run.output;
            continue;
        }
        if (!second.run.endedAlone) {
            ADD_FAILURE() << "the second start went on as a copy of its own; it said:\n" << second.run.run.output;
            continue;
        }
        EXPECT_EQ(second.run.run.lines(), std::vector<std::string>{*c.line}) << second.run.run.output;
        EXPECT_EQ(second.run.run.exitCode, 3) << second.run.run.output;
        EXPECT_EQ(second.run.run.errorOutput, "");
        EXPECT_EQ(second.changed, "") << "files of the participant's changed";
        EXPECT_EQ(second.windowsBeside, 1) << "the first copy's window, and only it";
    }
    EXPECT_EQ(first.run.exitCode, 0) << first.run.output;

    // The first copy's lock went with it.
    const WindowedRun third = runUntilWindow(prefix.path, xvfb.displayName(), title);
    EXPECT_TRUE(third.windowShown) << third.run.output;
    EXPECT_EQ(third.run.exitCode, 0) << third.run.output;
}

// A start whose lock lies on an NFS mount that keeps its locks to this
// computer (the machine's mount table replaced by one that says so) names
// the mount in one line before anything else, and goes on.
TEST(StartOnAMountWithLocalLocks, NamesItInOneLineAndGoesOn) {
    const TestFolder prefix;
    const fs::path mounted = fs::canonical(prefix.path);
    const fs::path table = prefix.path / "mountinfo";
    std::ofstream(table) << "23 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw\n"
                         << "60 23 0:70 /export " << mounted.string()
                         << " rw,relatime shared:2 - nfs files:/export rw,vers=3,hard,nolock,addr=10.0.0.2\n";
    auto environment = participantEnvironment(prefix.path, "");
    for (const auto& [name, value] : RefusingFileSystem::mountTableFrom(table)) environment[name] = value;

    const CapturedRun onboard = runCaptured(ProgramLaunch{
        .arguments = {"--onboard", "--email", "p@example.org", "--control-plane", "http://127.0.0.1:9"},
        .environment = environment,
        .workingDirectory = prefix.path});

    const std::vector<std::string> lines = onboard.lines();
    ASSERT_FALSE(lines.empty()) << onboard;
    EXPECT_EQ(lines.front(), prefixed + "the lock in " + (mounted / "config" / "DavivEruZiv").string() +
                                 " keeps out only copies on this computer: " + mounted.string() +
                                 " is an nfs mount with nolock, so a start on another computer sharing it is not "
                                 "refused")
        << onboard;
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.find("keeps out only copies") != std::string::npos; }),
              1)
        << "one line for the one mount of every lock file";
    EXPECT_EQ(onboard.errorOutput, "");
}

// On a file system that cannot lock files (an NFS home without its lock
// service), every start that needs the lock is refused with one line that
// names the file and what to do; none runs unguarded.
struct UnlockableCase {
    const char* name;
    std::vector<std::string> arguments;
    const char* error;
};

void PrintTo(const UnlockableCase& c, std::ostream* out) { *out << c.name; }

const std::vector<UnlockableCase> unlockableStarts = {
    {"ApplicationNoLocks", {"--control-plane", "http://127.0.0.1:9"}, "ENOLCK"},
    {"ApplicationLocksNotSupported", {"--control-plane", "http://127.0.0.1:9"}, "EOPNOTSUPP"},
    {"ApplicationOnAKernelWithoutOpenFileLocks", {"--control-plane", "http://127.0.0.1:9"}, "EINVAL"},
    {"ApplicationLockingNotImplemented", {"--control-plane", "http://127.0.0.1:9"}, "ENOSYS"},
    {"Onboard", {"--onboard", "--email", "p@example.org", "--control-plane", "http://127.0.0.1:9"}, "ENOLCK"},
};

const std::map<std::string, std::string> errorTexts = {{"ENOLCK", std::strerror(ENOLCK)},
                                                       {"EOPNOTSUPP", std::strerror(EOPNOTSUPP)},
                                                       {"EINVAL", std::strerror(EINVAL)},
                                                       {"ENOSYS", std::strerror(ENOSYS)}};

class StartOnAFileSystemThatCannotLock : public testing::TestWithParam<UnlockableCase> {};

TEST_P(StartOnAFileSystemThatCannotLock, IsRefusedWithOneLineSayingWhatToDo) {
    const UnlockableCase& c = GetParam();
    XvfbServer xvfb;
    ASSERT_FALSE(xvfb.displayName().empty()) << "Xvfb could not be started here";
    const TestFolder prefix;
    auto environment = participantEnvironment(prefix.path, xvfb.displayName());
    for (const auto& [name, value] : RefusingFileSystem::locksRefusedWith(c.error)) environment[name] = value;
    const std::string line =
        prefixed + "cannot make sure only one copy of DavivEruZiv runs: the file system of " +
        (prefix.path / "config" / "DavivEruZiv" / UserInstanceLock::fileName).string() + " cannot lock files (" +
        errorTexts.at(c.error) +
        "), and DavivEruZiv does not run unguarded; make file locking work there (on an NFS home, the NFS lock "
        "service) or set XDG_CONFIG_HOME to a folder on a file system that can lock";

    // The application's data folder is the test's own: the built-in one is
    // shared by every start on this machine, and one left there by an earlier
    // run would be asked first.
    std::vector<std::string> arguments = c.arguments;
    if (arguments.front() == "--control-plane") {
        arguments.insert(arguments.end(), {"--data-dir", (prefix.path / "data").string()});
    }
    const BoundedRun start = runUntilAnswered(
        ProgramLaunch{.arguments = arguments, .environment = environment, .workingDirectory = prefix.path}, line);

    ASSERT_TRUE(start.endedAlone) << "the start ran unguarded; it said:\n" << start.run.output;
    EXPECT_EQ(start.run.lines(), std::vector<std::string>{line}) << start.run.output;
    EXPECT_EQ(start.run.exitCode, 1);
    EXPECT_EQ(start.run.errorOutput, "");
    EXPECT_FALSE(fs::exists(prefix.path / "config" / "DavivEruZiv" / "DavivEruZiv.conf")) << "the settings were touched";
}

INSTANTIATE_TEST_SUITE_P(Starts, StartOnAFileSystemThatCannotLock, testing::ValuesIn(unlockableStarts),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// The test's own client of the X server: a window of another program the
// participant turned to, above the application's and holding the keyboard
// focus, and what the server says about focus and stacking. No window
// manager runs on the test's X server: what a client asks for is done.
class OtherProgramWindow {
public:
    explicit OtherProgramWindow(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {
        if (xcb_connection_has_error(connection_) != 0) return;
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        root_ = screen->root;
        window_ = xcb_generate_id(connection_);
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, root_, 0, 0, screen->width_in_pixels,
                          screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0,
                          nullptr);
        xcb_map_window(connection_, window_);
        const std::uint32_t above[] = {XCB_STACK_MODE_ABOVE};
        xcb_configure_window(connection_, window_, XCB_CONFIG_WINDOW_STACK_MODE, above);
        xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_PARENT, window_, XCB_CURRENT_TIME);
        std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }
    ~OtherProgramWindow() { xcb_disconnect(connection_); }
    OtherProgramWindow(const OtherProgramWindow&) = delete;
    OtherProgramWindow& operator=(const OtherProgramWindow&) = delete;

    xcb_window_t window() const { return window_; }

    // The window with the keyboard focus.
    xcb_window_t focus() const {
        xcb_get_input_focus_reply_t* reply =
            xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr);
        const xcb_window_t focused = reply != nullptr ? reply->focus : XCB_NONE;
        std::free(reply);
        return focused;
    }

    // The viewable top-level window stacked highest.
    xcb_window_t topmost() const {
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root_), nullptr);
        xcb_window_t highest = XCB_NONE;
        if (tree == nullptr) return highest;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int index = xcb_query_tree_children_length(tree) - 1; index >= 0 && highest == XCB_NONE; --index) {
            xcb_get_window_attributes_reply_t* attributes = xcb_get_window_attributes_reply(
                connection_, xcb_get_window_attributes(connection_, children[index]), nullptr);
            if (attributes != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE) highest = children[index];
            std::free(attributes);
        }
        std::free(tree);
        return highest;
    }

    // Tells this client when `window` gets the keyboard focus.
    void watchFocusOf(xcb_window_t window) {
        const std::uint32_t mask[] = {XCB_EVENT_MASK_FOCUS_CHANGE};
        xcb_change_window_attributes(connection_, window, XCB_CW_EVENT_MASK, mask);
        std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }

    // Whether `window` got the focus before `limit`, which only turns a
    // window that never comes forward into a failure.
    bool waitForFocusOf(xcb_window_t window, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
                const bool focused = (event->response_type & 0x7f) == XCB_FOCUS_IN &&
                                     reinterpret_cast<xcb_focus_in_event_t*>(event)->event == window;
                std::free(event);
                if (focused) return true;
            }
            pollfd readable{xcb_get_file_descriptor(connection_), POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (::poll(&readable, 1, static_cast<int>(std::max<long long>(left.count(), 0))) < 0 && errno != EINTR) break;
        }
        return false;
    }

private:
    xcb_connection_t* connection_;
    xcb_window_t root_ = XCB_NONE;
    xcb_window_t window_ = XCB_NONE;
};

// The id of the visible window called `title`; none when there is not one.
xcb_window_t windowCalled(const std::string& display, const std::string& title) {
    XClientCommand search(display, {"xdotool", "search", "--onlyvisible", "--name", title});
    const std::vector<std::string> found = search.lines();
    return found.size() == 1 ? static_cast<xcb_window_t>(std::stoul(found.front())) : XCB_NONE;
}

// A launcher clicked again while the application runs behind another
// program: the start still ends with its line and code 3, and the running
// copy's window comes above the other program's and takes the keyboard.
TEST(SecondStartFromALauncher, BringsTheRunningWindowForward) {
    const LanguageScope english(AppLanguage::english);
    XvfbServer xvfb;
    ASSERT_FALSE(xvfb.displayName().empty()) << "Xvfb could not be started here";
    requireInstalledProgram("xdotool");
    const TestFolder prefix;
    const std::string title = Copy::IdentityPage::windowTitle();
    // A launcher outside a login session: no runtime folder.
    auto environment = participantEnvironment(prefix.path, xvfb.displayName());
    environment["XDG_RUNTIME_DIR"] = std::nullopt;

    xcb_window_t application = XCB_NONE;
    xcb_window_t other = XCB_NONE;
    bool coveredBefore = false;
    BoundedRun second;
    bool cameForward = false;
    xcb_window_t focused = XCB_NONE;
    xcb_window_t topmost = XCB_NONE;
    const WindowedRun first =
        runUntilWindow(prefix.path, xvfb.displayName(), title, {}, DIVOR_PROGRAM, {}, WindowOrder::any, [&] {
            application = windowCalled(xvfb.displayName(), title);
            OtherProgramWindow elsewhere(xvfb.displayName());
            other = elsewhere.window();
            coveredBefore = elsewhere.focus() == other && elsewhere.topmost() == other;
            elsewhere.watchFocusOf(application);
            second = runUntilAnswered(
                ProgramLaunch{.arguments = {"--control-plane", "http://127.0.0.1:9"},
                              .environment = environment,
                              .workingDirectory = prefix.path},
                applicationRuns);
            cameForward = elsewhere.waitForFocusOf(application, std::chrono::seconds(20));
            focused = elsewhere.focus();
            topmost = elsewhere.topmost();
        });
    ASSERT_TRUE(first.windowShown) << first;
    ASSERT_NE(application, XCB_NONE) << "the application's window was not found by its title";
    ASSERT_TRUE(coveredBefore) << "the other program's window did not cover the application's";

    ASSERT_TRUE(second.endedAlone) << "the second start went on as a copy of its own; it said:\n" << second.run.output;
    EXPECT_EQ(second.run.lines(), std::vector<std::string>{applicationRuns}) << second.run.output;
    EXPECT_EQ(second.run.exitCode, 3);
    EXPECT_TRUE(cameForward) << "the running window never got the keyboard; the first copy said:\n" << first.run.output;
    EXPECT_EQ(focused, application) << "the other program " << other << ", the application " << application;
    EXPECT_EQ(topmost, application) << "the other program " << other << ", the application " << application;
    EXPECT_NE(first.run.output.find("[DavivEruZiv] another start was refused; the window comes forward\n"),
              std::string::npos)
        << first.run.output;
}

}  // namespace
