#pragma once
// Which of a camera's formats a recording uses. Stateless: any thread.
#include <map>
#include <string>
#include <vector>

#include "DivorMacCore/Protocol/CollectionConfig.h"

// A closed range of frames per second, minimum to maximum.
struct FrameRateRange {
    double minimum = 0;
    double maximum = 0;
    bool operator==(const FrameRateRange&) const = default;
};

// What one camera format offers: one frame size and its frame-rate ranges.
struct CameraFormatCapabilities {
    int width = 0;
    int height = 0;
    std::vector<FrameRateRange> frameRateRanges;
    bool operator==(const CameraFormatCapabilities&) const = default;
};

namespace CameraFormatSelection {

// Position of the first format, in the camera's order, with the requested size
// and a range holding the requested rate; 1920x1080@30 alone may fall back to
// 1280x720. Throws CaptureEngineError (camera_format_unsupported) carrying
// `diagnostics` when nothing fits.
std::size_t index(const std::vector<CameraFormatCapabilities>& capabilities, const CollectionConfig& config);

// The camera's offer in four text entries ("requested", "supported",
// "format_count", "formats_truncated"), attached to camera failures so a
// failed preparation can be diagnosed from its error report.
std::map<std::string, std::string> diagnostics(const std::vector<CameraFormatCapabilities>& capabilities,
                                               const CollectionConfig& config);

}  // namespace CameraFormatSelection
