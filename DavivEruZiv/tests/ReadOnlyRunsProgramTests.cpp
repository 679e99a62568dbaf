// The runs that only read, as a user starts them from an installed program
// whose divor_config.json names a control plane, with empty settings, home
// and data folders: each does its work and creates nothing, no settings file
// or folder, no data folder, no lock, nothing anywhere under the prefix.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "CapturedProgram.h"
#include "DavivEruZiv/tests/FolderSnapshot.h"
#include "DavivEruZiv/tests/InstalledCopy.h"
#include "DivorCaptureEngine/tests/XvfbServer.h"

namespace {

namespace fs = std::filesystem;

struct ReadOnlyRunCase {
    std::string name;
    std::vector<std::string> arguments;
    // The listing of displays makes a window program when it has a display.
    bool onDisplay;
    // A line the run prints when it did its work.
    std::string printed;
};

void PrintTo(const ReadOnlyRunCase& c, std::ostream* out) { *out << c.name; }

const std::vector<ReadOnlyRunCase> readOnlyRunCases = {
    {"Help", {"--help"}, false, "Usage:"},
    {"Plan", {"--describe-plan", "--seed", "1"}, false, R"("planned_frames": 8702)"},
    {"MonitorListing", {"--list-monitors"}, true, "1 monitor(s) detected:"},
    {"CameraListing", {"--list-cameras"}, false, "1 camera(s) detected:"},
    {"LaunchSimulation", {"--simulate-launch"}, false, "[launch] route=new_collection"},
};

class ReadOnlyRunOfAnInstalledProgram : public testing::TestWithParam<ReadOnlyRunCase> {};

TEST_P(ReadOnlyRunOfAnInstalledProgram, CreatesNothing) {
    const ReadOnlyRunCase& c = GetParam();
    // A loopback port nothing listens on: a run that wrongly reached for
    // the plane would be refused at once, never reach a network.
    const InstalledCopy installed(R"({"control_plane": "https://127.0.0.1:9"})");
    const fs::path prefix = installed.prefix.path;
    for (const char* folder : {"config", "home", "data", "runtime"}) {
        fs::create_directories(prefix / folder);
        fs::permissions(prefix / folder, fs::perms::owner_all);
    }
    std::map<std::string, std::optional<std::string>> environment{
        {"XDG_CONFIG_HOME", (prefix / "config").string()},
        {"HOME", (prefix / "home").string()},
        {"XDG_DATA_HOME", (prefix / "data").string()},
        {"XDG_RUNTIME_DIR", (prefix / "runtime").string()},
        {"ZORUZO_DIVOR_TOKEN_FILE", (prefix / "token.json").string()},
        {"ZORUZO_DIVOR_SYNTHETIC_CAMERA", "1"},
        {"LANG", "C.UTF-8"},
        {"LC_ALL", "C.UTF-8"}};
    std::unique_ptr<XvfbServer> xvfb;
    if (c.onDisplay) {
        xvfb = std::make_unique<XvfbServer>();
        environment["DISPLAY"] = xvfb->displayName();
        environment["QT_QPA_PLATFORM"] = "xcb";
    }
    const FolderSnapshot::Entries before = FolderSnapshot::of(prefix);

    const CapturedRun run = runCaptured(ProgramLaunch{
        .arguments = c.arguments, .environment = environment, .program = installed.program.string()});

    EXPECT_EQ(run.exitCode, 0) << run;
    EXPECT_NE(run.output.find(c.printed), std::string::npos) << run;
    EXPECT_EQ(run.errorOutput, "");
    EXPECT_EQ(FolderSnapshot::changes(before, FolderSnapshot::of(prefix)), "")
        << "entries the run created (+), removed (-) or changed (~) under " << prefix;
}

INSTANTIATE_TEST_SUITE_P(Runs, ReadOnlyRunOfAnInstalledProgram, testing::ValuesIn(readOnlyRunCases),
                         [](const testing::TestParamInfo<ReadOnlyRunCase>& c) { return c.param.name; });

}  // namespace
