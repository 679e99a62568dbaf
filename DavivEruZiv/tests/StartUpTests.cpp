// Which run a command line asks for, whether it only reads and the lock it
// needs; also once an installed configuration has filled in what the command
// line left out, which may turn the recorder into the application but never
// a run that only reads into one that writes.
#include "DavivEruZiv/CommandLine/StartUp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "DavivEruZiv/CommandLine/Arguments.h"
#include "DivorMacCore/tests/TestFolder.h"

namespace {

using StartUpRun = StartUp::Run;

// Where each kind stands in StartUp::everyRun. A kind added to the enum
// without a place here fails to build (-Wswitch under -Werror); one given a
// place that everyRun does not hold fails the assertion below.
constexpr std::optional<std::size_t> placeInEveryRun(StartUpRun run) {
    switch (run) {
        case StartUpRun::workspacePreview:
            return 0;
        case StartUpRun::fixtureSession:
            return 1;
        case StartUpRun::onboarding:
            return 2;
        case StartUpRun::launchSimulation:
            return 3;
        case StartUpRun::resumingLaunchSimulation:
            return 4;
        case StartUpRun::sessionUpload:
            return 5;
        case StartUpRun::monitorListing:
            return 6;
        case StartUpRun::cameraListing:
            return 7;
        case StartUpRun::planDescription:
            return 8;
        case StartUpRun::standaloneRecorder:
            return 9;
        case StartUpRun::participantApplication:
            return 10;
    }
    return std::nullopt;
}

constexpr bool everyRunHoldsEachKindOnce() {
    for (std::size_t place = 0; place < StartUp::everyRun.size(); ++place) {
        if (placeInEveryRun(StartUp::everyRun[place]) != place) return false;
    }
    // The value after the last listed one must be no kind at all.
    return !placeInEveryRun(static_cast<StartUpRun>(StartUp::everyRun.size()));
}
static_assert(everyRunHoldsEachKindOnce(), "StartUp::everyRun must list every kind of run once, in order");

const char* nameOf(StartUpRun run) {
    switch (run) {
        case StartUpRun::workspacePreview:
            return "workspacePreview";
        case StartUpRun::fixtureSession:
            return "fixtureSession";
        case StartUpRun::onboarding:
            return "onboarding";
        case StartUpRun::launchSimulation:
            return "launchSimulation";
        case StartUpRun::resumingLaunchSimulation:
            return "resumingLaunchSimulation";
        case StartUpRun::sessionUpload:
            return "sessionUpload";
        case StartUpRun::monitorListing:
            return "monitorListing";
        case StartUpRun::cameraListing:
            return "cameraListing";
        case StartUpRun::planDescription:
            return "planDescription";
        case StartUpRun::standaloneRecorder:
            return "standaloneRecorder";
        case StartUpRun::participantApplication:
            return "participantApplication";
    }
    return "?";
}

const std::string planOnTheCommandLine = "https://cp.example.org";
const std::string installedPlane = "https://installed.example.org";

// Every run the command line can ask for: what it is and needs as the
// command line stands, and what it is once an installed configuration that
// names a control plane has been applied.
struct RequestedRunCase {
    const char* name;
    std::vector<std::string> arguments;
    StartUpRun run;
    bool onlyReads;
    std::optional<UserInstanceLock::Holder> lock;
    StartUpRun installedRun;
};

void PrintTo(const RequestedRunCase& c, std::ostream* out) { *out << c.name; }

const std::vector<RequestedRunCase> requestedRunCases = {
    {"Preview", {"--preview-workspace", "locked", "--onboard", "--control-plane", planOnTheCommandLine},
     StartUpRun::workspacePreview, false, std::nullopt, StartUpRun::workspacePreview},
    {"Fixture", {"--make-fixture-session", "/tmp/fx", "--onboard", "--control-plane", planOnTheCommandLine},
     StartUpRun::fixtureSession, false, std::nullopt, StartUpRun::fixtureSession},
    {"Onboard", {"--onboard", "--email", "a@b.c", "--simulate-launch", "--control-plane", planOnTheCommandLine},
     StartUpRun::onboarding, false, UserInstanceLock::Holder::command, StartUpRun::onboarding},
    {"LaunchSimulationOnlyReads", {"--simulate-launch", "--upload-session", "/tmp/s"}, StartUpRun::launchSimulation, true,
     std::nullopt, StartUpRun::launchSimulation},
    {"LaunchSimulationThatResumes",
     {"--simulate-launch", "--upload-session", "/tmp/s", "--control-plane", planOnTheCommandLine},
     StartUpRun::resumingLaunchSimulation, false, UserInstanceLock::Holder::command, StartUpRun::resumingLaunchSimulation},
    {"Upload", {"--upload-session", "/tmp/s", "--list-monitors"}, StartUpRun::sessionUpload, false,
     UserInstanceLock::Holder::command, StartUpRun::sessionUpload},
    {"MonitorListing", {"--list-monitors", "--list-cameras", "--control-plane", planOnTheCommandLine},
     StartUpRun::monitorListing, true, std::nullopt, StartUpRun::monitorListing},
    {"CameraListing", {"--list-cameras", "--describe-plan"}, StartUpRun::cameraListing, true, std::nullopt,
     StartUpRun::cameraListing},
    {"Plan", {"--describe-plan"}, StartUpRun::planDescription, true, std::nullopt, StartUpRun::planDescription},
    {"StandaloneRecorder", {"--mode", "grid"}, StartUpRun::standaloneRecorder, false, std::nullopt,
     StartUpRun::participantApplication},
    {"ParticipantApplication", {"--control-plane", planOnTheCommandLine}, StartUpRun::participantApplication, false,
     UserInstanceLock::Holder::application, StartUpRun::participantApplication},
};

class RequestedRun : public testing::TestWithParam<RequestedRunCase> {};

TEST_P(RequestedRun, IsTheOneTheEntryPointRunsWithItsLock) {
    const RequestedRunCase& c = GetParam();
    const StartUpRun run = StartUp::requestedRun(Arguments::parse(c.arguments));
    EXPECT_STREQ(nameOf(run), nameOf(c.run));
    EXPECT_EQ(StartUp::onlyReads(run), c.onlyReads);
    EXPECT_EQ(StartUp::lockNeeded(run), c.lock);
    if (c.onlyReads) {
        EXPECT_FALSE(StartUp::lockNeeded(run)) << "a run that only reads takes no lock";
    }
    const TestFolder settings;
    const StartUp::UserFilesClaim claim = StartUp::claimUserFiles(run, settings.path);
    EXPECT_EQ(claim.lock.has_value(), c.lock.has_value());
    if (c.lock) {
        EXPECT_TRUE(std::filesystem::exists(settings.path / UserInstanceLock::fileName)) << "the lock has no file";
    } else {
        EXPECT_TRUE(std::filesystem::is_empty(settings.path))
            << "the claim of a run that needs no lock made something in the settings folder";
    }
}

// An installed program's configuration names a control plane: it makes the
// recorder the application, and never turns a run that only reads into one
// that writes (a launch simulation without --control-plane stays one).
TEST_P(RequestedRun, IsTheSameWhateverTheInstalledConfigurationNamesButForTheApplication) {
    const RequestedRunCase& c = GetParam();
    Arguments arguments = Arguments::parse(c.arguments);
    std::vector<std::string> argumentVector{"/opt/divor/bin/DavivEruZiv"};
    argumentVector.insert(argumentVector.end(), c.arguments.begin(), c.arguments.end());
    BundleRuntimeConfig configured;
    configured.controlPlane = installedPlane;
    StartUp::applyBundleConfiguration(arguments, argumentVector,
                                      {.configuration = configured, .runsInstalled = true,
                                       .defaultDataDirectory = "/home/p/.local/share/d"});
    const StartUpRun run = StartUp::requestedRun(arguments);
    EXPECT_STREQ(nameOf(run), nameOf(c.installedRun));
    EXPECT_EQ(StartUp::onlyReads(run), c.onlyReads);
    if (run == StartUpRun::launchSimulation) {
        EXPECT_FALSE(arguments.onboarding.controlPlane)
            << "the simulation would set records aside and resume on the installed plane";
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, RequestedRun, testing::ValuesIn(requestedRunCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(RequestedRuns, EveryRunHasItsCase) {
    for (const StartUpRun run : StartUp::everyRun) {
        const bool tabled = std::any_of(requestedRunCases.begin(), requestedRunCases.end(),
                                        [run](const RequestedRunCase& c) { return c.run == run; });
        EXPECT_TRUE(tabled) << "no case asks for the run " << nameOf(run);
    }
}

// What the installed plane still does for the commands that write, and that
// the command line's plane wins.
TEST(RequestedRuns, AnInstalledPlaneServesTheWritingCommandsAndTheCommandLineWins) {
    BundleRuntimeConfig configured;
    configured.controlPlane = installedPlane;
    const StartUp::BundleFacts installed{.configuration = configured, .runsInstalled = true,
                                         .defaultDataDirectory = "/d"};
    const struct {
        std::vector<std::string> arguments;
        std::optional<std::string> plane;
    } cases[] = {
        {{"--onboard", "--email", "a@b.c"}, installedPlane},
        {{"--upload-session", "/tmp/s"}, installedPlane},
        // A command before the simulation decides the run, and takes the plane.
        {{"--onboard", "--email", "a@b.c", "--simulate-launch"}, installedPlane},
        {{"--simulate-launch"}, std::nullopt},
        {{"--simulate-launch", "--control-plane", planOnTheCommandLine}, planOnTheCommandLine},
        {{"--control-plane", planOnTheCommandLine}, planOnTheCommandLine},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        Arguments arguments = Arguments::parse(c.arguments);
        std::vector<std::string> argumentVector{"DavivEruZiv"};
        argumentVector.insert(argumentVector.end(), c.arguments.begin(), c.arguments.end());
        StartUp::applyBundleConfiguration(arguments, argumentVector, installed);
        EXPECT_EQ(arguments.onboarding.controlPlane, c.plane);
    }
}

}  // namespace
