/*
 * Both answers come from the mode text; a countdown frame marked valid keeps its neutral
 * background but loses both overlays.
 */
#include "DivorMacCore/Protocol/CollectionPresentationPolicy.h"

namespace CollectionPresentationPolicy {

bool requiresNeutralBackground(std::string_view mode) { return mode == "countdown"; }

RecordingOverlayVisibility overlayVisibility(std::string_view mode, bool isValid) {
    const bool shows = mode == "countdown" && !isValid;
    return {shows, shows};
}

}  // namespace CollectionPresentationPolicy
