#pragma once
// Everything the target window paints, as one value. Producers build a whole
// new state and hand it over; the window keeps no other drawing state.
// Threads: plain values, made on any thread; the window takes them on the main thread.
#include <QColor>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DivorCaptureEngine/CaptureContracts.h"

// The background of the recording page: its kind word, which every label row
// records, and the colours the target window paints it with. random() may be
// called on any thread.
struct BackgroundSpec {
    std::string type;
    std::vector<QColor> colors;

    // The eight kind words, in the order of their draw thresholds.
    static constexpr std::array<std::string_view, 8> kindWords{
        "white", "light", "dark_mode", "solid_color", "gradient_v", "gradient_h", "split", "black"};

    // Flat black: shown during countdowns and the default of a display state.
    static const BackgroundSpec& neutral();

    // A fresh background from the system random source. Never from the plan's
    // seed: backgrounds differ between runs, only the kind word is recorded.
    static BackgroundSpec random();

    friend bool operator==(const BackgroundSpec&, const BackgroundSpec&) = default;
};

// The page the window shows. Every producer sets it explicitly; it is never
// derived from the other fields.
enum class CollectorScreenPhase { preflight, recording, finishing, result };

std::string_view rawValue(CollectorScreenPhase phase);

// Exact, case-sensitive match; absent for any other text.
std::optional<CollectorScreenPhase> collectorScreenPhaseFromRawValue(std::string_view text);

struct CollectorDisplayState {
    CollectorScreenPhase screenPhase = CollectorScreenPhase::preflight;
    std::string status;
    std::vector<std::string> detailLines;
    std::string instruction;
    double targetX = 0.5;  // 0 left edge, 1 right edge
    double targetY = 0.5;  // 0 top edge, 1 bottom edge
    std::string mode = "countdown";
    std::string trajectoryPhase = "countdown";
    int roundNumber = 1;
    int totalRounds = 1;
    double progress = 0;
    // 999 stands for a change long ago, so no transition guide is drawn.
    double secondsSinceChange = 999;
    bool showTransitionGuide = false;
    std::optional<int> countdownValue;  // present: the countdown page replaces the target
    bool isValid = false;
    int renderTick = 0;  // drives the pulse of the target rings
    std::string headBucket = "center";
    BackgroundSpec background = BackgroundSpec::neutral();
    double actualFPS = 0;
    std::string deviceName = "Camera";
    double elapsedSeconds = 0;
    double remainingSeconds = 0;
    // On the result page: the session succeeded. On the preflight page: the
    // recorder is ready, and the status is drawn in the success colour.
    bool resultSucceeded = false;
    std::optional<SessionOutcome> sessionOutcome;
    // Text slots: the engine leaves them empty; the application's presentation
    // hook fills them in its current language.
    std::string title;
    std::vector<std::string> telemetryLines;
    std::string recordingIndicator;
    std::string stopInstruction;
    std::string roundHeading;
    std::string getReadyText;
};
