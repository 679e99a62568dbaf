#pragma once
// Every setting of one capture: what the plan holds, which devices are used,
// where data goes and how strictly the recording is judged.
#include <cstdint>
#include <optional>
#include <string>

struct CollectionConfig {
    // A given seed is kept as it is (0 included); an absent one is drawn from
    // the system random source, uniform over 1 ... 2^64 - 1.
    explicit CollectionConfig(std::optional<std::uint64_t> seed);

    std::string mode = "full";
    std::string headBucket = "center";
    std::optional<int> cameraIndex;
    std::optional<int> monitorIndex;
    std::string dataDir = "../dataset_v25_headaware";
    int cameraWidth = 1920;
    int cameraHeight = 1080;
    int cameraFPS = 30;
    int gridRows = 5;
    int gridCols = 5;
    double gridMargin = 0.05;
    double fixationDuration = 2.5;
    double transitionDiscard = 0.5;
    double countdownSeconds = 3.0;
    double pursuitDuration = 4.0;
    double pursuitSpeedLimit = 0.4;
    int randomPoints = 35;
    double bgChangeInterval = 3.0;
    int gridRounds = 2;
    int pursuitRounds = 1;
    int randomRounds = 1;
    std::uint64_t randomSeed = 0;
    bool timingDiagnostics = false;
    double fpsToleranceFraction = 0.05;
    double maxFrameIntervalMultiplier = 2.0;
    double maxLabelAgeMultiplier = 2.0;
};
