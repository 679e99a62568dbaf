// The participant application started from a terminal whose window then
// closes: the program goes on, and its own quit later removes the lock files
// and the socket of the running copy as it always does. Ended by the
// hangup instead, it left them for the next start to find.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "DavivEruZiv/Onboarding/IdentityPageCopy.h"
#include "DavivEruZiv/Services/UserInstanceLock.h"
#include "DivorCaptureEngine/tests/XvfbServer.h"
#include "DivorMacCore/tests/TestFolder.h"
#include "LanguageScope.h"
#include "ProgramUntilWindow.h"
#include "StandaloneProgram.h"

namespace {

namespace fs = std::filesystem;

// The running copy's files under `root`: its lock files and its socket.
std::set<std::string> runningCopyFiles(const fs::path& root) {
    std::set<std::string> found;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        if (name == UserInstanceLock::fileName || name == ".DavivEruZiv.socket") {
            found.insert(fs::relative(entry.path(), root).string());
        }
    }
    return found;
}

}  // namespace

TEST(ParticipantApplicationInAClosedTerminal, GoesOnAndItsQuitLeavesNoLockFileOrSocket) {
    const LanguageScope english(AppLanguage::english);
    requireInstalledProgram("xdotool");
    XvfbServer xvfb;
    ASSERT_FALSE(xvfb.displayName().empty()) << "Xvfb could not be started here";
    const TestFolder prefix;
    StandaloneProgram::EnvironmentChanges environment;
    for (const auto& [name, value] : participantEnvironment(prefix.path, xvfb.displayName())) {
        environment[name] = value;
    }
    // Nothing answers there: the e-mail page waits for the participant.
    StandaloneProgram program(xvfb.displayName(),
                              {"--control-plane", "http://127.0.0.1:9", "--data-dir", (prefix.path / "divor").string()},
                              environment, StandaloneProgram::deadlineIn(StandaloneProgram::shortTestWaits),
                              StandaloneProgram::Output::terminal);
    ASSERT_TRUE(program.started());
    // The window comes once the copy holds its locks and listens on its
    // socket. A program that ends first fails the test at once; the bound
    // only turns a window that never comes into a failure.
    const std::string search = "DISPLAY=" + xvfb.displayName() + " xdotool search --onlyvisible --name '" +
                               Copy::IdentityPage::windowTitle() + "' >/dev/null 2>&1";
    const auto windowDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool shown = false;
    bool ended = false;
    while (!shown && !ended && std::chrono::steady_clock::now() < windowDeadline) {
        shown = std::system(search.c_str()) == 0;
        pollfd end{program.endDescriptor(), POLLIN, 0};
        ended = !shown && end.fd >= 0 && ::poll(&end, 1, 100) > 0;
    }
    ASSERT_TRUE(shown) << (ended ? "the program ended before its window came" : "no window within 30 s")
                       << "; the program said:\n" << program.output();
    const std::set<std::string> whileRunning = runningCopyFiles(prefix.path);
    ASSERT_TRUE(whileRunning.contains("config/DavivEruZiv/.DavivEruZiv.socket"))
        << "the running copy's files were not all there yet";

    program.closeTerminal();
    // The hangup is pending before this is sent and would come first.
    program.signal(SIGTERM);
    EXPECT_EQ(program.waitForExit(), 0) << "after its terminal closed and a SIGTERM, the program " << program.ending();
    EXPECT_EQ(runningCopyFiles(prefix.path), std::set<std::string>{})
        << "left behind of the " << whileRunning.size() << " files the running copy had";
}
