#pragma once
// What the recording page may show over a plan frame. During a countdown the
// participant needs the count and the progress; once the target is live any
// overlay would pull the gaze away from it. Pure; any thread.
#include <string_view>

struct RecordingOverlayVisibility {
    bool showsTelemetry = false;
    bool showsProgress = false;

    bool operator==(const RecordingOverlayVisibility&) const = default;
};

namespace CollectionPresentationPolicy {

// A countdown is drawn on a neutral background so that it does not prime the gaze.
bool requiresNeutralBackground(std::string_view mode);

RecordingOverlayVisibility overlayVisibility(std::string_view mode, bool isValid);

}  // namespace CollectionPresentationPolicy
