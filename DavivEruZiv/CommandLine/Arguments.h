#pragma once
// The parsed command line.
#include <optional>
#include <string>
#include <vector>

#include "DavivEruZiv/Services/OnboardingOptions.h"
#include "DivorMacCore/Protocol/CollectionConfig.h"

struct Arguments {
    CollectionConfig config{std::nullopt};
    bool listMonitors = false;
    bool listCameras = false;
    bool describePlan = false;
    OnboardingOptions onboarding;
    std::optional<std::string> uploadSession;
    std::optional<std::string> makeFixtureSession;
    int fixtureFrames = 90;
    bool onboardIdentity = false;
    bool simulateLaunch = false;
    std::optional<std::string> previewWorkspace;

    // Parses the arguments after the program path; throws RuntimeError with the
    // first problem found. --help and -h print the usage text and end the
    // process with 0, or with 1 when it could not be written whole.
    static Arguments parse(const std::vector<std::string>& arguments);
    // Every option parse accepts, as written on the command line.
    static std::vector<std::string> optionNames();
};
