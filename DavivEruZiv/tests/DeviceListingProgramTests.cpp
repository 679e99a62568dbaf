/*
 * Runs the program with its listing switches and compares its exit code and output with what a
 * known environment must give. The screen tests start their own X server and hand its display to
 * the program through environment settings; the camera and no-display tests need neither. Since
 * whole outputs are compared in most tests, a stray warning line fails them too.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "DavivEruZiv/tests/ProgramRunner.h"
#include "DivorCaptureEngine/tests/XvfbServer.h"
#include "DivorMacCore/tests/TestFolder.h"

namespace {

// A missing folder means no cameras. The error_code forms do not throw; if is_empty() fails it
// returns false, so an unreadable folder counts as having cameras and the camera test is skipped.
bool machineHasCameras() {
    std::error_code error;
    return std::filesystem::exists("/sys/class/video4linux", error) &&
           !std::filesystem::is_empty("/sys/class/video4linux", error);
}

class DeviceListingProgram : public testing::Test {
protected:
    void SetUp() override {
        std::filesystem::permissions(runtime.path, std::filesystem::perms::owner_all);
    }
    // A desktop session has its private runtime folder; without one Qt warns,
    // and its warnings are lines of the program's output.
    std::string onScreen() const {
        return "DISPLAY=" + xvfb.displayName() + " QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR=" + runtime.path.string();
    }

    XvfbServer xvfb;
    TestFolder runtime;
};

TEST_F(DeviceListingProgram, ListsTheXvfbScreen) {
    // One server screen at scale 1.00 has as many points as pixels. The id may be any number that
    // does not begin with 0.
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
    // rfind() with position 0 looks only at the start of the output.
    EXPECT_EQ(result.output.rfind("1 monitor(s) detected:\n", 0), 0u) << result.output;
    EXPECT_EQ(result.output.find("camera(s)"), std::string::npos);
    EXPECT_EQ(result.output.find('{'), std::string::npos) << "no plan is printed";
}

TEST(CameraListingProgram, ListsTheSyntheticCameraOnlyWhenSwitchedOn) {
    if (machineHasCameras()) GTEST_SKIP() << "this machine has video devices; the expected listing assumes none";
    // Unset and "0" both leave the synthetic camera off. The exact output also shows that the
    // camera listing wins over the plan.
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
    // env -u removes the variables inherited from a desktop session, so the program finds no
    // display even when the tests run on one.
    const ProgramResult result = runProgram("--list-monitors", "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM");
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, "0 monitor(s) detected:\n");
}

}  // namespace
