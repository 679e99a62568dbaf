/*
 * Matches a camera's offered formats against the configured size and rate, and words the failure
 * when none fits. The selection first turns the configuration into a list of sizes in order of
 * preference, then searches the whole offer for each size in turn. If the search ends empty, the
 * same offer goes through the diagnostics into the thrown error, so the caller gets either a
 * usable position or an exception. No state is kept between calls.
 */
#include "DivorCaptureEngine/CameraFormatSelection.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <set>
#include <utility>

#include "DivorCaptureEngine/CaptureContracts.h"

namespace {

constexpr std::size_t maximumListedDescriptors = 32;

struct FrameSize {
    int width;
    int height;
};

std::vector<FrameSize> acceptableSizes(const CollectionConfig& config) {
    std::vector<FrameSize> sizes{{config.cameraWidth, config.cameraHeight}};
    // Many webcams deliver 30 fps only up to 720p; the default request alone
    // accepts that rather than failing the session.
    if (config.cameraWidth == 1920 && config.cameraHeight == 1080 && config.cameraFPS == 30) sizes.push_back({1280, 720});
    return sizes;
}

// Both bounds count and there is no tolerance: 15 to 30 holds 30, but a range ending at 29.97 does
// not.
bool contains(const FrameRateRange& range, double fps) {
    // A reversed range is read with its bounds swapped.
    const auto [low, high] = std::minmax(range.minimum, range.maximum);
    return low <= fps && fps <= high;
}

// Fixed three decimals with a point, whatever the process locale says.
std::string threeDecimals(double value) {
    std::array<char, 64> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, 3);
    return std::string(buffer.data(), result.ptr);
}

std::string sizeText(int width, int height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

}  // namespace

namespace CameraFormatSelection {

std::size_t index(const std::vector<CameraFormatCapabilities>& capabilities, const CollectionConfig& config) {
    const auto sizes = acceptableSizes(config);
    const double fps = static_cast<double>(config.cameraFPS);
    // Sizes form the outer loop so that the requested size wins wherever it stands. With
    // 1280x720@30 at position 0 and 1920x1080@30 at position 1, a 1920x1080@30 request returns 1;
    // swapping the loops would return 0.
    for (const FrameSize& size : sizes) {
        for (std::size_t position = 0; position < capabilities.size(); ++position) {
            const auto& format = capabilities[position];
            if (format.width != size.width || format.height != size.height) continue;
            const bool rateFits = std::any_of(format.frameRateRanges.begin(), format.frameRateRanges.end(),
                                              [&](const FrameRateRange& range) { return contains(range, fps); });
            if (rateFits) return position;
        }
    }
    // Reached also when the camera offers no formats at all. The message names every size tried,
    // such as "1920x1080 or 1280x720".
    std::string sizesText;
    for (const FrameSize& size : sizes) {
        if (!sizesText.empty()) sizesText += " or ";
        sizesText += sizeText(size.width, size.height);
    }
    throw CaptureEngineError("Camera does not support " + sizesText + " at " + std::to_string(config.cameraFPS) + " FPS.",
                             CaptureErrorReason::cameraFormatUnsupported, diagnostics(capabilities, config),
                             std::nullopt);
}

std::map<std::string, std::string> diagnostics(const std::vector<CameraFormatCapabilities>& capabilities,
                                               const CollectionConfig& config) {
    // The set merges formats that read alike. Its order is textual, so "1280x720@..." comes before
    // "640x480@...", and the cap below drops the last in that order, not the smallest.
    std::set<std::string> descriptors;  // byte order is code-point order for UTF-8
    for (const auto& format : capabilities) {
        for (const auto& range : format.frameRateRanges) {
            descriptors.insert(sizeText(format.width, format.height) + "@" + threeDecimals(range.minimum) + "-" +
                               threeDecimals(range.maximum));
        }
    }
    std::string supported;
    std::size_t listed = 0;
    for (const auto& descriptor : descriptors) {
        if (listed == maximumListedDescriptors) break;
        if (listed > 0) supported += "; ";
        supported += descriptor;
        ++listed;
    }
    // The count is of distinct size-and-range texts before the cap: a format with two different
    // ranges adds two, one without ranges adds none.
    return {
        {"requested", sizeText(config.cameraWidth, config.cameraHeight) + "@" + std::to_string(config.cameraFPS)},
        {"supported", supported},
        {"format_count", std::to_string(descriptors.size())},
        {"formats_truncated", descriptors.size() > maximumListedDescriptors ? "true" : "false"},
    };
}

}  // namespace CameraFormatSelection
