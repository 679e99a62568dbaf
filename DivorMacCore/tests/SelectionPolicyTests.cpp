/*
 * Pins down which display and which camera are chosen from a list of candidates, with or without
 * an explicit index, and how display sizes are rounded to pixels. Both selections are
 * parameterized: a row holds the candidates, the optional explicit index and the expected index,
 * and a single test body runs all rows. The name of a row also becomes part of its test name, so
 * it must be unique within its suite and made of characters that GoogleTest accepts.
 */
#include <gtest/gtest.h>

#include <string>

#include "DivorMacCore/Protocol/SelectionPolicy.h"

namespace {

// A candidate is written as its index, then the built-in flag, then the primary flag. An empty
// explicitIndex asks for the automatic choice, and an empty expected value means that no display
// is chosen.
struct DisplayCase {
    std::string name;
    std::vector<DisplayCandidate> candidates;
    std::optional<int> explicitIndex;
    std::optional<int> expected;
};
// A case prints as its name, so that CTest's name for it stays the same from run to run.
void PrintTo(const DisplayCase& testCase, std::ostream* out) { *out << testCase.name; }

class DisplaySelection : public testing::TestWithParam<DisplayCase> {};

TEST_P(DisplaySelection, ChoosesTheExpectedDisplay) {
    const auto& c = GetParam();
    EXPECT_EQ(SelectionPolicy::displayIndex(c.candidates, c.explicitIndex), c.expected);
}

// An explicit index wins over all flags; then come built-in, primary and the first candidate, in
// that order. An explicit index that matches no candidate gives nothing instead of falling back.
// The result is the candidate's own index, not its position: the list 3, 4 without flags gives 3,
// not 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, DisplaySelection,
    testing::Values(
        DisplayCase{"BuiltInBeatsAnEarlierPrimary", {{0, false, true}, {1, true, false}}, std::nullopt, 1},
        DisplayCase{"PrimaryBeatsAnEarlierPlainDisplay", {{0, false, false}, {1, false, true}}, std::nullopt, 1},
        DisplayCase{"FirstCandidateWhenNoFlags", {{3, false, false}, {4, false, false}}, std::nullopt, 3},
        DisplayCase{"EmptyListGivesNothing", {}, std::nullopt, std::nullopt},
        DisplayCase{"ExplicitIndexMissing", {{0, false, false}, {1, false, false}}, 5, std::nullopt},
        DisplayCase{"ExplicitIndexOverridesBuiltIn", {{0, true, true}, {2, false, false}}, 2, 2},
        DisplayCase{"ExplicitIndexMatchesTheIndexNotThePosition", {{1, false, false}, {3, false, false}}, 1, 1}),
    [](const auto& param) { return param.param.name; });

struct CameraCase {
    std::string name;
    std::vector<CameraCandidate> candidates;
    std::optional<int> explicitIndex;
    std::optional<int> expected;
};
// A case prints as its name, so that CTest's name for it stays the same from run to run.
void PrintTo(const CameraCase& testCase, std::ostream* out) { *out << testCase.name; }

class CameraSelection : public testing::TestWithParam<CameraCase> {};

TEST_P(CameraSelection, ChoosesTheExpectedCamera) {
    const auto& c = GetParam();
    EXPECT_EQ(SelectionPolicy::cameraIndex(c.candidates, c.explicitIndex), c.expected);
}

// The fields are the index, then the built-in, Continuity and Desk View flags.
const CameraCandidate continuity0{0, false, true, false};

// The automatic choice passes over Continuity and Desk View cameras even if nothing else is left,
// and a Desk View camera stays excluded when it is also marked built-in. An explicit index skips
// this filter, so Continuity camera 0 can still be asked for.
INSTANTIATE_TEST_SUITE_P(
    Cases, CameraSelection,
    testing::Values(
        CameraCase{"BuiltInAfterContinuity", {continuity0, {1, true, false, false}}, std::nullopt, 1},
        CameraCase{"OnlyContinuityAndDeskViewGiveNothing", {continuity0, {1, false, false, true}}, std::nullopt,
                   std::nullopt},
        CameraCase{"ExplicitContinuityIsAccepted", {continuity0, {1, false, false, true}}, 0, 0},
        CameraCase{"BuiltInDeskViewIsNotTheBuiltInCamera", {{0, false, false, false}, {1, true, false, true}},
                   std::nullopt, 0},
        CameraCase{"ExternalWhenNoBuiltIn", {continuity0, {1, false, false, false}, {2, false, false, false}},
                   std::nullopt, 1},
        CameraCase{"NoCameras", {}, std::nullopt, std::nullopt},
        CameraCase{"ExplicitIndexMissing", {continuity0}, 3, std::nullopt}),
    [](const auto& param) { return param.param.name; });

// 100.25 times 2 is 200.5 and becomes 201, while 100.2 times 1.5 is 150.3 and becomes 150. The
// negative case separates the rounding rules: -0.5 becomes -1, where rounding halves up would give
// 0.
TEST(DisplayGeometry, BackingPixelsRoundHalvesAwayFromZero) {
    EXPECT_EQ(DisplayGeometry::backingPixels(1512, 2), 3024);
    EXPECT_EQ(DisplayGeometry::backingPixels(100.25, 2), 201);
    EXPECT_EQ(DisplayGeometry::backingPixels(100.2, 1.5), 150);
    EXPECT_EQ(DisplayGeometry::backingPixels(-0.25, 2), -1);
}

}  // namespace
