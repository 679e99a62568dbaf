#pragma once
// Checks the label file of a finished recording against the video and the
// recorder's frame count. Pure; any thread. It never fails: problems become
// issue texts, of which only the first 20 are kept.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "DivorMacCore/Protocol/ArtifactValidation.h"

namespace SessionValidator {

inline constexpr std::string_view labelsHeader = "frame_id,timestamp,target_x,target_y,mode,head_bucket,is_valid,bg_type";
inline constexpr std::size_t maximumIssueCount = 20;

const std::set<std::string, std::less<>>& validModes();
const std::set<std::string, std::less<>>& validBackgroundTypes();

// `pursuitPresentationTimestamps`, when given, holds one host time per label
// row: when that row's target was presented. A limit that is absent or not
// above 0 skips the pursuit speed check.
ArtifactValidation validate(std::string_view labelsText, int videoFrames, int recordedFrames,
                            std::optional<double> pursuitSpeedLimit,
                            const std::optional<std::vector<double>>& pursuitPresentationTimestamps);

}  // namespace SessionValidator
