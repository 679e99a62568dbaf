#pragma once
// The parsed command line.
#include <optional>
#include <string>
#include <vector>

#include "DivorMacCore/CollectionConfig.h"

struct Arguments {
    CollectionConfig config{std::nullopt};
    bool listMonitors = false;
    bool listCameras = false;
    bool describePlan = false;
    std::optional<std::string> uploadSession;
    std::optional<std::string> makeFixtureSession;
    int fixtureFrames = 90;
    bool onboardIdentity = false;
    bool simulateLaunch = false;
    std::optional<std::string> previewWorkspace;

    // Parses the arguments after the program path; throws RuntimeError.
    // --help and -h print the usage text and end the process with 0.
    static Arguments parse(const std::vector<std::string>& arguments);
};
