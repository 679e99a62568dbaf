#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "DavivEruZiv/tests/ProgramRunner.h"
#include "DivorMacCore/tests/TestFolder.h"

extern char** environ;

namespace {

// A private X server for one test: Xvfb picks a free display number itself
// and writes it to a pipe once it accepts clients.
class XvfbServer {
public:
    XvfbServer() {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ready[1], 3);  // dup2 clears close-on-exec
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::string program = "Xvfb";
        std::string screen = "-screen", screenNumber = "0", geometry = "1920x1080x24";
        std::string noTCP = "-nolisten", tcp = "tcp", displayFD = "-displayfd", fd = "3";
        char* argv[] = {program.data(), screen.data(), screenNumber.data(), geometry.data(), noTCP.data(),
                        tcp.data(),     displayFD.data(), fd.data(),        nullptr};
        const int spawned = ::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(ready[1]);
        if (spawned != 0) {
            pid_ = -1;
            ::close(ready[0]);
            return;
        }
        // Read the display number; the server writes it once it is up.
        std::string number;
        pollfd watch{ready[0], POLLIN, 0};
        char c = 0;
        while (::poll(&watch, 1, 30000) > 0 && ::read(ready[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(ready[0]);
        if (!number.empty()) display_ = ":" + number;
    }
    ~XvfbServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    // Empty when the server did not start.
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

bool machineHasCameras() {
    std::error_code error;
    return std::filesystem::exists("/sys/class/video4linux", error) &&
           !std::filesystem::is_empty("/sys/class/video4linux", error);
}

class DeviceListingProgram : public testing::Test {
protected:
    void SetUp() override {
        if (xvfb.display().empty()) GTEST_SKIP() << "Xvfb could not be started";
        std::filesystem::permissions(runtime.path, std::filesystem::perms::owner_all);
    }
    // A desktop session has its private runtime folder; without one Qt warns,
    // and its warnings are lines of the program's output.
    std::string onScreen() const {
        return "DISPLAY=" + xvfb.display() + " QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR=" + runtime.path.string();
    }

    XvfbServer xvfb;
    TestFolder runtime;
};

TEST_F(DeviceListingProgram, ListsTheXvfbScreen) {
    const ProgramResult result = runProgram("--list-monitors", onScreen());
    EXPECT_EQ(result.exitCode, 0);
    const std::regex expected(
        "1 monitor\\(s\\) detected:\n"
        "  \\[0\\] screen 1920x1080 backing_px \\(1920x1080 points @1\\.00x\\) display_id=[1-9][0-9]* "
        "fallback=primary\n");
    EXPECT_TRUE(std::regex_match(result.output, expected)) << result.output;
}

TEST_F(DeviceListingProgram, MonitorsWinOverCamerasAndThePlan) {
    const ProgramResult result = runProgram("--list-cameras --list-monitors --describe-plan", onScreen());
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output.rfind("1 monitor(s) detected:\n", 0), 0u) << result.output;
    EXPECT_EQ(result.output.find("camera(s)"), std::string::npos);
    EXPECT_EQ(result.output.find('{'), std::string::npos) << "no plan is printed";
}

TEST(CameraListingProgram, ListsTheSyntheticCameraOnlyWhenSwitchedOn) {
    if (machineHasCameras()) GTEST_SKIP() << "this machine has video devices; the expected listing assumes none";
    const struct {
        const char* environment;
        const char* expected;
    } cases[] = {
        {"", "0 camera(s) detected:\n"},
        {"ZORUZO_DIVOR_SYNTHETIC_CAMERA=0", "0 camera(s) detected:\n"},
        {"ZORUZO_DIVOR_SYNTHETIC_CAMERA=yes",
         "1 camera(s) detected:\n  [0] DavivEruZiv Synthetic Camera id=synthetic-camera [built-in]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.environment);
        const ProgramResult result = runProgram("--list-cameras --describe-plan", c.environment);
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.output, c.expected);
    }
}

TEST(MonitorListingProgram, NoWindowSystemMeansNoMonitors) {
    const ProgramResult result = runProgram("--list-monitors", "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM");
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, "0 monitor(s) detected:\n");
}

}  // namespace
