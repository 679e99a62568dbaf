#pragma once
// Threads: any thread (pure); the recorder calls it on its capture queue.
//
// The session's configuration file: everything about the display, the camera,
// the plan and the verdict of one recording, as the upload, the manifest and
// researchers read it. The server contract fixes the constants in it
// ("platform", "protocol_version"); the device facts are this host's own.
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "DivorCaptureEngine/CaptureContracts.h"
#include "DivorMacCore/Protocol/ArtifactValidation.h"
#include "DivorMacCore/Protocol/CaptureQuality.h"
#include "DivorMacCore/Protocol/CollectionConfig.h"
#include "DivorMacCore/Protocol/CollectionFailureReason.h"
#include "DivorMacCore/Protocol/CollectionPlan.h"
#include "DivorMacCore/Protocol/PursuitRecipe.h"

// What the recorder knows about the devices and the recording so far.
struct SessionRecordingFacts {
    std::string sessionID;  // the session folder's last path component
    int cameraWidth = 0;    // the camera's delivered frame size
    int cameraHeight = 0;
    double displayWidthPoints = 0;
    double displayHeightPoints = 0;
    double displayBackingScale = 1;
    int cameraIndex = 0;
    std::string cameraName;
    std::string cameraUniqueID;
    std::string cameraDeviceType;  // the kind of device as this platform names it
    // Which source ticked the display ("x_present" or "timer"); empty where no
    // display was recorded (fixture sessions).
    std::string displayClockSource;
    int monitorIndex = 0;
    std::string monitorName;
    std::uint32_t monitorDisplayID = 0;
    bool monitorIsBuiltIn = false;
    std::int64_t totalFrames = 0;  // frames written so far
    std::optional<std::chrono::system_clock::time_point> startDate;
    // max(last - first capture host time, 0); absent until a frame was written.
    std::optional<double> actualDurationSeconds;
};

// The status being written and, on the final writes, the verdict.
struct SessionVerdict {
    std::string status = "recording";
    bool trainingReady = false;
    std::optional<std::string> completionReason;
    std::optional<CollectionFailureReason> failureReason;
    std::optional<ArtifactValidation> validation;
    std::optional<CaptureQuality> quality;
};

namespace SessionConfiguration {

// The fifteen-entry description of one pursuit recipe.
nlohmann::json pursuitRecipeMetadata(const PursuitRecipe& recipe);

nlohmann::json artifactValidationObject(const ArtifactValidation& validation);
nlohmann::json captureQualityObject(const CaptureQuality& quality);

// The whole configuration object. `now` is the time of writing ("timestamp" in
// the local zone, and "end_time" once the status is no longer "recording").
// The extra configuration's errors pass through; nothing is assembled then.
nlohmann::json make(const SessionRecordingFacts& facts, const CollectionConfig& config, const CollectionPlan& plan,
                    const SessionVerdict& verdict, const CaptureExtraConfiguration* extraConfig,
                    std::chrono::system_clock::time_point now);

}  // namespace SessionConfiguration
