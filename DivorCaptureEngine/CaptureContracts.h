#pragma once
// The plain values that cross between the capture engine and the application
// that drives it. Values only: any thread may make, copy and read them.
#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "DivorMacCore/Protocol/CollectionFailureReason.h"
#include "DivorMacCore/Protocol/SessionStatus.h"

// Stable machine-readable causes; the raw texts are stored in error reports and
// turned into participant-facing texts by the application.
enum class CaptureErrorReason {
    unspecified,
    cameraPermissionDenied,
    cameraInputCreationFailed,
    cameraInputRejected,
    cameraOutputRejected,
    cameraFormatUnsupported,
    cameraConfigurationFailed,
    cameraPreparationFailed,
};

inline constexpr std::array<CaptureErrorReason, 8> allCaptureErrorReasons = {
    CaptureErrorReason::unspecified,           CaptureErrorReason::cameraPermissionDenied,
    CaptureErrorReason::cameraInputCreationFailed, CaptureErrorReason::cameraInputRejected,
    CaptureErrorReason::cameraOutputRejected,  CaptureErrorReason::cameraFormatUnsupported,
    CaptureErrorReason::cameraConfigurationFailed, CaptureErrorReason::cameraPreparationFailed,
};

std::string_view rawValue(CaptureErrorReason reason);

// Exact, case-sensitive match without trimming; absent for any other text.
std::optional<CaptureErrorReason> captureErrorReasonFromRawValue(std::string_view text);

// The engine's own failures. The description is an English sentence for logs
// and is also what() returns.
struct CaptureEngineError : std::runtime_error {
    // With an underlying system error, "system_domain" (its category's name)
    // and "system_code" (its value in decimal) replace any given entries.
    CaptureEngineError(std::string description, CaptureErrorReason reason,
                       std::map<std::string, std::string> diagnostics, std::optional<std::error_code> underlying);

    // Union with `extra`; where both have a key, this error's value stays.
    CaptureEngineError addingDiagnostics(const std::map<std::string, std::string>& extra) const;

    std::string description;
    CaptureErrorReason reason;
    std::map<std::string, std::string> diagnostics;
};

// A start the recorder refuses because its preflight is not ready (no camera
// frames yet, a camera off its rate or late, too little disk): nothing was
// made, and the same recorder may start once the preflight says ready.
struct RecordingStartRefused final : CaptureEngineError {
    explicit RecordingStartRefused(std::string text)
        : CaptureEngineError(std::move(text), CaptureErrorReason::unspecified, {}, std::nullopt) {}
};

// The recording's session folder is already there: another recording, of this
// or another recorder on the same data folder, took its name (its start second).
struct SessionFolderTaken final : CaptureEngineError {
    explicit SessionFolderTaken(std::string takenFolder)
        : CaptureEngineError("Session directory already exists: " + takenFolder, CaptureErrorReason::unspecified, {},
                             std::nullopt),
          folder(std::move(takenFolder)) {}

    // The taken folder's whole path, for whoever must name it.
    std::string folder;
};

// How display or camera selection fails. It has no text of its own: the
// application words each case; what() gives only the case name for logs.
struct DeviceSelectionError : std::exception {
    struct MonitorNotFound {
        std::optional<int> index;  // absent when no index was asked for
        bool operator==(const MonitorNotFound&) const = default;
    };
    struct CameraNotFound {
        std::optional<int> index;  // absent when no index was asked for
        bool operator==(const CameraNotFound&) const = default;
    };
    // Every connected camera is one that is never chosen without an index.
    struct ExplicitCameraRequired {
        bool operator==(const ExplicitCameraRequired&) const = default;
    };
    using Case = std::variant<MonitorNotFound, CameraNotFound, ExplicitCameraRequired>;

    explicit DeviceSelectionError(Case value);
    static DeviceSelectionError monitorNotFound(std::optional<int> index);
    static DeviceSelectionError cameraNotFound(std::optional<int> index);
    static DeviceSelectionError explicitCameraRequired();

    const char* what() const noexcept override;
    bool operator==(const DeviceSelectionError& other) const { return detail == other.detail; }

    Case detail;
};

enum class CameraKind {
    builtIn,
    continuity,
    deskView,
    external,
};

enum class PreflightPhase {
    waitingForCamera,
    insufficientDisk,
    ready,
    // The camera delivers frames, but over its last second at a rate the
    // quality gate would fail: a recording could only end as failed.
    cameraRateOutsideTolerance,
    // The camera's frames reach the recorder later after their exposure than
    // a recording accepts: a recording would end at once.
    cameraFramesLate,
};

// One line of the preflight report; the application words it.
struct PreflightDetail {
    struct Plan {
        std::string mode;
        double duration = 0;
        int fps = 0;
        int frames = 0;
        bool operator==(const Plan&) const = default;
    };
    struct Display {
        int index = 0;
        std::string name;
        int width = 0;
        int height = 0;
        bool builtIn = false;
        bool operator==(const Display&) const = default;
    };
    struct Camera {
        int index = 0;
        std::string name;
        CameraKind kind = CameraKind::external;
        bool operator==(const Camera&) const = default;
    };
    struct NegotiatedCamera {
        int width = 0;
        int height = 0;
        int fps = 0;
        bool operator==(const NegotiatedCamera&) const = default;
    };
    // The rate measured over the camera's last second, and what the quality
    // gate accepts: target ± tolerance frames per second.
    struct MeasuredCameraRate {
        double fps = 0;
        int targetFPS = 0;
        double toleranceFPS = 0;
        bool operator==(const MeasuredCameraRate&) const = default;
    };
    // How long after its exposure the camera's latest frame reached the
    // recorder, and the most a recording accepts.
    struct CameraLateness {
        double seconds = 0;
        double limitSeconds = 0;
        bool operator==(const CameraLateness&) const = default;
    };
    struct Capture {
        std::string headBucket;
        std::uint64_t seed = 0;
        bool operator==(const Capture&) const = default;
    };
    struct Output {
        std::string folder;
        bool operator==(const Output&) const = default;
    };
    struct Disk {
        std::int64_t free = 0;
        std::int64_t required = 0;
        bool operator==(const Disk&) const = default;
    };
    struct Pursuit {
        std::uint64_t variant = 0;
        std::string extent;
        std::string pace;
        bool operator==(const Pursuit&) const = default;
    };
    struct MirroredPreview {
        bool operator==(const MirroredPreview&) const = default;
    };

    std::variant<Plan, Display, Camera, NegotiatedCamera, Capture, Output, Disk, Pursuit, MirroredPreview,
                 MeasuredCameraRate, CameraLateness>
        value;
    bool operator==(const PreflightDetail&) const = default;
};

struct PreflightInfo {
    bool ready = false;
    PreflightPhase phase = PreflightPhase::waitingForCamera;
    std::vector<PreflightDetail> details;
};

struct CaptureFinishReason {
    struct Failure {
        std::string description;
        bool operator==(const Failure&) const = default;
    };
    struct StoppedByUser {
        bool operator==(const StoppedByUser&) const = default;
    };
    struct SequenceComplete {
        bool operator==(const SequenceComplete&) const = default;
    };

    static CaptureFinishReason failure(std::string description);
    static CaptureFinishReason stoppedByUser();
    static CaptureFinishReason sequenceComplete();

    std::string diagnosticDescription() const;

    std::variant<Failure, StoppedByUser, SequenceComplete> value;
    bool operator==(const CaptureFinishReason&) const = default;
};

// The application's own object for the session's configuration file.
struct CaptureExtraConfiguration {
    // Takes the session status's raw text and the training-ready flag.
    using MakeObject = std::function<nlohmann::json(const std::string& status, bool trainingReady)>;

    explicit CaptureExtraConfiguration(MakeObject make);

    // The callback's result when it is a JSON object whose numbers are all
    // finite; otherwise CaptureEngineError "Invalid extra capture configuration".
    // The callback's own errors pass through unchanged.
    nlohmann::json jsonObject(const std::string& status, bool trainingReady) const;

    MakeObject makeObject;
};

// The result of one recording as the engine reports it.
struct SessionOutcome {
    SessionStatus status = SessionStatus::failed;
    bool trainingReady = false;
    std::optional<CollectionFailureReason> failureReason;  // absent exactly when training-ready
    std::string sessionPath;                                // "Not created" without a folder
    int videoFrames = 0;
    int labelRows = 0;
    int plannedFrames = 0;
    std::optional<double> actualFPS;
    std::optional<double> maximumFrameIntervalMilliseconds;
    std::optional<double> maximumLabelAgeMilliseconds;
    int abnormalFrameIntervalCount = 0;
    double abnormalFrameIntervalFraction = 0;
    int longestAbnormalFrameIntervalStreak = 0;
    int abnormalLabelAgeCount = 0;
    double abnormalLabelAgeFraction = 0;
    int longestAbnormalLabelAgeStreak = 0;
    int droppedFrameCount = 0;
    double droppedFrameFraction = 0;
    int longestDroppedFrameStreak = 0;
    int validationIssueCount = 0;
};
