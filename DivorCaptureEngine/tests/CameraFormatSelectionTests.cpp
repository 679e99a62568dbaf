/*
 * Checks how a camera format is chosen for a requested size and frame rate, and what is reported
 * when none fits. Table cases give the chooser a list of formats and a request, and expect either
 * an index into that list or a refusal with its exact message. The diagnostics tests cover the
 * text summary of the offer, which a refusal also carries.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "DivorCaptureEngine/CameraFormatSelection.h"
#include "DivorCaptureEngine/CaptureContracts.h"
#include "DivorCaptureEngine/tests/CameraRequest.h"

namespace {

CameraFormatCapabilities format(int width, int height, std::vector<FrameRateRange> ranges) {
    return {width, height, std::move(ranges)};
}

struct ChoiceCase {
    std::string name;
    std::vector<CameraFormatCapabilities> formats;
    CollectionConfig config;
    // An index into `formats`, so the order in which a case lists its formats matters.
    std::optional<std::size_t> expected;       // absent: the request is refused
    std::string expectedDescription = "";      // checked when refused
};
// A case prints as its name, so that CTest's name for it stays the same from run to run.
void PrintTo(const ChoiceCase& testCase, std::ostream* out) { *out << testCase.name; }

class FormatChoice : public testing::TestWithParam<ChoiceCase> {};

TEST_P(FormatChoice, PicksTheFirstFittingFormatOrRefuses) {
    const auto& c = GetParam();
    if (c.expected) {
        EXPECT_EQ(CameraFormatSelection::index(c.formats, c.config), *c.expected);
        return;
    }
    try {
        // The result is dropped because the call has to throw; if it returns, FAIL ends the test.
        CameraFormatSelection::index(c.formats, c.config);
        FAIL() << "expected the request to be refused";
    } catch (const CaptureEngineError& error) {
        EXPECT_EQ(error.reason, CaptureErrorReason::cameraFormatUnsupported);
        EXPECT_EQ(error.description, c.expectedDescription);
        EXPECT_EQ(std::string(error.what()), c.expectedDescription);
        // The error has to carry the same summary that diagnostics gives for the same input.
        EXPECT_EQ(error.diagnostics, CameraFormatSelection::diagnostics(c.formats, c.config));
    }
}

// Index 1 has the right size but stops at 15 FPS, so a 1280x720 choice at 30 has to pass it over
// and give 2.
const std::vector<CameraFormatCapabilities> only720{format(640, 480, {{1, 30}}), format(1280, 720, {{1, 15}}),
                                                    format(1280, 720, {{1, 30}})};

// A 1920x1080 request at 30 FPS may fall back to 1280x720, but one at 60 may not, and the message
// names both sizes only where the fallback was open. The requested size is sought in the whole
// list first: with 1080p to 25, 720p to 30 and 1080p to 30, index 2 wins over the fallback at 1. A
// 29.97 range does not satisfy 30, and a range given as 60 to 30 is read as 30 to 60, which holds
// 45.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatChoice,
    testing::Values(
        ChoiceCase{"DefaultFallsBackTo720p", only720, cameraRequest(1920, 1080, 30), 2},
        ChoiceCase{"SixtyHasNoFallback", only720, cameraRequest(1920, 1080, 60), std::nullopt,
                   "Camera does not support 1920x1080 at 60 FPS."},
        ChoiceCase{"RequestedSizeIsTriedInAllFormatsBeforeTheFallback",
                   {format(1920, 1080, {{1, 25}}), format(1280, 720, {{1, 30}}), format(1920, 1080, {{1, 30}})},
                   cameraRequest(1920, 1080, 30), 2},
        ChoiceCase{"ExactRangeHoldsItsBound", {format(1920, 1080, {{30, 30}})}, cameraRequest(1920, 1080, 30), 0},
        ChoiceCase{"NtscOnlyCameraIsRefused", {format(1920, 1080, {{29.97, 29.97}}), format(1280, 720, {{1, 29.97}})},
                   cameraRequest(1920, 1080, 30), std::nullopt,
                   "Camera does not support 1920x1080 or 1280x720 at 30 FPS."},
        ChoiceCase{"SecondRangeMatches", {format(1920, 1080, {{5, 5}, {15, 30}})}, cameraRequest(1920, 1080, 30), 0},
        ChoiceCase{"ReversedRangeIsReadSwapped", {format(1280, 720, {{60, 30}})}, cameraRequest(1280, 720, 45), 0},
        ChoiceCase{"OtherRequestsNameOneSize", only720, cameraRequest(1280, 720, 60), std::nullopt,
                   "Camera does not support 1280x720 at 60 FPS."},
        ChoiceCase{"NoFormatsAtAll", {}, cameraRequest(1920, 1080, 30), std::nullopt,
                   "Camera does not support 1920x1080 or 1280x720 at 30 FPS."},
        ChoiceCase{"FormatWithoutRangesNeverFits", {format(1920, 1080, {})}, cameraRequest(1920, 1080, 30),
                   std::nullopt, "Camera does not support 1920x1080 or 1280x720 at 30 FPS."}),
    [](const auto& param) { return param.param.name; });

// Descriptors are counted, not formats: the repeated 640x480 merges into one, 1280x720 gives two
// and the format without ranges gives none, so four formats make 3. Sorting is by text, which puts
// 1280 before 640.
TEST(FormatDiagnostics, DescribesEachDistinctRangeSortedAsText) {
    const auto d = CameraFormatSelection::diagnostics(
        {format(640, 480, {{1, 30}}), format(1280, 720, {{1, 30}, {60, 60}}), format(640, 480, {{1, 30}}),
         format(1920, 1080, {})},
        cameraRequest(1920, 1080, 30));
    EXPECT_EQ(d.size(), 4u);
    EXPECT_EQ(d.at("requested"), "1920x1080@30");
    EXPECT_EQ(d.at("supported"), "1280x720@1.000-30.000; 1280x720@60.000-60.000; 640x480@1.000-30.000");
    EXPECT_EQ(d.at("format_count"), "3");
    EXPECT_EQ(d.at("formats_truncated"), "false");
}

TEST(FormatDiagnostics, EmptyOffer) {
    const auto d = CameraFormatSelection::diagnostics({}, cameraRequest(1280, 720, 60));
    EXPECT_EQ(d.at("requested"), "1280x720@60");
    EXPECT_EQ(d.at("supported"), "");
    EXPECT_EQ(d.at("format_count"), "0");
    EXPECT_EQ(d.at("formats_truncated"), "false");
}

TEST(FormatDiagnostics, ListsAtMostThirtyTwoDescriptors) {
    std::vector<CameraFormatCapabilities> formats;
    // Widths 100 to 132 all have three digits, so text order matches numeric order and 132x100 is
    // the one cut.
    for (int i = 0; i < 33; ++i) formats.push_back(format(100 + i, 100, {{1, 30}}));
    const auto d = CameraFormatSelection::diagnostics(formats, cameraRequest(1920, 1080, 30));
    // The count is taken before the cut, so it shows how many there were.
    EXPECT_EQ(d.at("format_count"), "33");
    EXPECT_EQ(d.at("formats_truncated"), "true");
    const std::string& supported = d.at("supported");
    // 32 descriptors are joined by 31 separators.
    EXPECT_EQ(std::count(supported.begin(), supported.end(), ';'), 31);
    EXPECT_EQ(supported.find("132x100"), std::string::npos) << "the last descriptor in text order is left out";
}

TEST(FormatDiagnostics, FractionalRatesKeepThreeDecimals) {
    const auto d =
        CameraFormatSelection::diagnostics({format(1280, 720, {{7.5, 29.97002997}})}, cameraRequest(1920, 1080, 30));
    EXPECT_EQ(d.at("supported"), "1280x720@7.500-29.970");
}

}  // namespace
