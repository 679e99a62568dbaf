/*
 * Feeds label text to SessionValidator::validate and compares the returned issue list, row count
 * and pass flag with hand-written expectations. The small builders at the top assemble CSV text,
 * and a table of named cases runs through one parameterised test that compares issues in order and
 * word for word. Separate tests cover the line separators, a near-miss UTF-8 sequence, the
 * measured maximum pursuit speed and the edge of the speed allowance. The tests share no mutable
 * state, so they can run in any order, but a reworded message in the validator breaks the
 * expectations here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "DivorMacCore/Protocol/SessionValidator.h"

namespace {

using Texts = std::vector<std::string>;
using Times = std::optional<std::vector<double>>;

// Held as a std::string so that rows and suffixes can be joined to it with +. It is used without a
// line break; lines() or the case itself adds one.
const std::string header(SessionValidator::labelsHeader);

// Fields are taken as text rather than numbers, so a case can pass malformed values such as "nan",
// "01" or an empty string unchanged. The sixth field is fixed to "center". row(0, "0.1") gives
// 0,0.1,0.5,0.5,grid,center,1,black: eight columns, as the header demands.
std::string row(int id, const std::string& timestamp, const std::string& x = "0.5", const std::string& y = "0.5",
                const std::string& mode = "grid", const std::string& valid = "1", const std::string& background = "black") {
    return std::to_string(id) + "," + timestamp + "," + x + "," + y + "," + mode + ",center," + valid + "," + background;
}

// The separator follows the last line as well, so texts built here end in a break, which must not
// count as a further row.
std::string lines(const std::vector<std::string>& all, const std::string& separator = "\n") {
    std::string text;
    for (const std::string& line : all) text += line + separator;
    return text;
}

// Six decimals round a time such as 1 + 1/30 to 1.033333. Speeds worked out from label times are
// therefore slightly off, which is why their checks below allow 1e-4.
std::string seconds(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.6f", value);
    return buffer;
}

// Consecutive pursuit rows `step` units apart horizontally, 1/30 s apart.
std::string pursuit(int count, double step) {
    // The expected speed is step * 30: a step of 0.02 gives 0.6 units/s and 0.012 gives 0.36. Only
    // x moves, so the distance between two rows is the step itself.
    std::vector<std::string> all = {header};
    for (int i = 0; i < count; ++i) {
        all.push_back(row(i, seconds(1 + i / 30.0), seconds(0.1 + step * i), "0.5", "pursuit", "1", "gradient_v"));
    }
    return lines(all);
}

// One call of validate and its full outcome. The first five members after the name are the
// arguments; the last two are what must come back.
struct ValidateCase {
    const char* name;
    std::string text;
    int videoFrames;
    int recordedFrames;
    // Neither an absent limit nor a limit of zero may produce a speed issue; two cases below hold
    // the same too-fast rows against each.
    std::optional<double> limit;
    Times presentation;
    // The complete list in reporting order, not a subset. An empty list also means that the result
    // must be marked as passed.
    Texts issues;
    int labelRows;
};

// GoogleTest finds this by argument-dependent lookup and prints the short name in a failure
// instead of the bytes of the struct.
void PrintTo(const ValidateCase& c, std::ostream* out) { *out << c.name; }

class Validate : public testing::TestWithParam<ValidateCase> {};

// The cases fix how far checking goes within a row. A wrong column count, a bad frame_id or a bad
// timestamp ends the checks of that row, while bad coordinates, mode, is_valid and bg_type are
// gathered together. A row with an unreadable time leaves the last valid time alone: after 0.3 and
// "later", a third row at 0.2 is still compared with 0.3 and reported. A row with bad coordinates
// does update it.
std::vector<ValidateCase> validateCases() {
    // Speed is measured between neighbouring pursuit rows with consecutive ids, so a presentation
    // fault is reported per pair: for 5.0, NAN, 5.1 the one bad value spoils two pairs and yields
    // two issues. In the last entry the jump from id 2 to id 4 covers 0.8 units in 0.01 s, 80
    // units/s, yet only the id gap is reported. The names become test names, so they must be
    // unique and made of letters, digits or underscores.
    std::vector<ValidateCase> cases = {
        {"OnlyLineBreaks", "\n\r\n\v\f\r", 0, 0, 0.4, std::nullopt, {"labels.csv is empty"}, 0},
        {"NothingAtAll", "", 3, 3, std::nullopt, std::nullopt, {"labels.csv is empty"}, 0},
        {"HeaderOnlyPasses", header, 0, 0, 0.4, std::nullopt, {}, 0},
        {"WrongHeaderIsStillTheHeader", lines({header + ",extra", row(0, "0.1")}), 1, 1, std::nullopt, std::nullopt,
         {"labels.csv header does not match the 8-column contract"}, 1},
        {"BlankLinesAndTrailingBreaksMakeNoRows", "\n\n" + header + "\n\n" + row(0, "0.1") + "\r\n\r\n" +
                                                      row(1, "0.2") + "\n\n\n",
         2, 2, std::nullopt, std::nullopt, {}, 2},
        {"CountdownFrameMarkedInvalidPasses", lines({header, row(0, "0.1", "0.5", "0.5", "countdown", "0", "black")}),
         1, 1, 0.4, std::nullopt, {}, 1},
        {"CountdownFrameMarkedValid", lines({header, row(0, "0.1", "0.5", "0.5", "countdown", "1", "black")}), 1, 1,
         0.4, std::nullopt, {"countdown must be invalid at row 0"}, 1},
        {"PursuitFrameMarkedInvalid", lines({header, row(0, "0.1", "0.5", "0.5", "pursuit", "0", "split")}), 1, 1,
         0.4, std::nullopt, {"pursuit must be valid at row 0"}, 1},
        {"NineColumnsReportOnlyTheColumnIssue", lines({header, row(0, "x", "7", "7", "bad", "2", "bad") + ",9"}), 1, 1,
         std::nullopt, std::nullopt, {"label row 0 has 9 columns"}, 1},
        {"SevenColumns", lines({header, "0,0.1,0.5,0.5,grid,center,1"}), 1, 1, std::nullopt, std::nullopt,
         {"label row 0 has 7 columns"}, 1},
        {"EmptyFieldsStillCount", lines({header, ",,,,,,,"}), 1, 1, std::nullopt, std::nullopt,
         {"label frame_id is invalid at row 0"}, 1},
        {"InvalidTimestampSkipsTheRestAndKeepsTheLastValidTime",
         lines({header, row(0, "0.3"), row(1, "later", "9", "9", "bogus"), row(2, "0.2")}), 3, 3, std::nullopt,
         std::nullopt, {"label timestamp is invalid at row 1", "label timestamps are not strictly increasing at row 2"},
         3},
        {"RowWithBadCoordinatesStillSetsTheLastTime", lines({header, row(0, "0.3", "1.5", "0.5", "bogus"),
                                                             row(1, "0.3")}),
         2, 2, std::nullopt, std::nullopt,
         {"label coordinates are invalid at row 0", "label timestamps are not strictly increasing at row 1"}, 2},
        {"FrameIdGap", lines({header, row(0, "0.1"), row(1, "0.2"), row(3, "0.3")}), 3, 3, std::nullopt, std::nullopt,
         {"label frame_id is not continuous at row 2"}, 3},
        {"FrameIdForms",
         lines({header, row(0, "0.1"), "+1,0.2,0.5,0.5,grid,c,1,black", "1.0,0.3,0.5,0.5,grid,c,1,black",
                "0x3,0.4,0.5,0.5,grid,c,1,black", " 4,0.5,0.5,0.5,grid,c,1,black",
                "-5,0.6,0.5,0.5,grid,c,1,black", "99999999999999999999,0.7,0.5,0.5,grid,c,1,black"}),
         7, 7, std::nullopt, std::nullopt,
         {"label frame_id is invalid at row 2", "label frame_id is invalid at row 3", "label frame_id is invalid at row 4",
          "label frame_id is not continuous at row 5", "label frame_id is invalid at row 6"},
         7},
        {"TimestampForms",
         lines({header, row(0, "nan"), row(1, "inf"), row(2, "1e999"), row(3, "-infinity"), row(4, "1e-3"),
                row(5, "+0.5"), row(6, ""), row(7, "0.6s")}),
         8, 8, std::nullopt, std::nullopt,
         {"label timestamp is invalid at row 0", "label timestamp is invalid at row 1",
          "label timestamp is invalid at row 2", "label timestamp is invalid at row 3",
          "label timestamp is invalid at row 6", "label timestamp is invalid at row 7"},
         8},
        {"CoordinateBounds",
         lines({header, row(0, "0.1", "0", "1"), row(1, "0.2", "1.0001", "0.5"), row(2, "0.3", "0.5", "-0.0001"),
                row(3, "0.4", "nan", "0.5"), row(4, "0.5", "0.5", "inf"), row(5, "0.6", "", "0.5")}),
         6, 6, std::nullopt, std::nullopt,
         {"label coordinates are invalid at row 1", "label coordinates are invalid at row 2",
          "label coordinates are invalid at row 3", "label coordinates are invalid at row 4",
          "label coordinates are invalid at row 5"},
         6},
        {"ModeValidityAndBackgroundAreAllReported",
         lines({header, row(0, "0.1", "0.5", "0.5", "Grid", "yes", "blue"), row(1, "0.2", "0.5", "0.5", "random", "01",
                                                                                 "dark_mode")}),
         2, 2, std::nullopt, std::nullopt,
         {"mode is invalid at row 0", "is_valid is invalid at row 0", "bg_type is invalid at row 0",
          "is_valid is invalid at row 1"},
         2},
        {"CountsDisagree", lines({header, row(0, "0.1"), row(1, "0.2"), row(2, "0.3")}), 5, 4, std::nullopt,
         std::nullopt, {"video frames (5) != label rows (3)", "label rows (3) != recorder count (4)"}, 3},
        {"PursuitTooFast", pursuit(10, 0.02), 10, 10, 0.4, std::nullopt,
         {"maximum Pursuit speed 0.600 exceeds 0.400 normalized units/s"}, 10},
        {"PursuitWithinLimit", pursuit(10, 0.012), 10, 10, 0.4, std::nullopt, {}, 10},
        {"PursuitSpeedUncheckedWithoutLimit", pursuit(10, 0.02), 10, 10, std::nullopt, std::nullopt, {}, 10},
        {"PursuitSpeedUncheckedWithZeroLimit", pursuit(10, 0.02), 10, 10, 0.0, std::nullopt, {}, 10},
        {"PresentationTimesWinOverLabelTimes", pursuit(4, 0.02), 4, 4, 0.4,
         std::vector<double>{5.0, 5.1, 5.2, 5.3}, {}, 4},
        {"PresentationTimesOfWrongCountAreIgnored", pursuit(4, 0.02), 4, 4, 0.4, std::vector<double>{5.0, 5.1, 5.2},
         {"presentation timestamp count (3) != label rows (4)",
          "maximum Pursuit speed 0.600 exceeds 0.400 normalized units/s"},
         4},
        {"PresentationMovesBackwards", pursuit(3, 0.001), 3, 3, 0.4, std::vector<double>{5.0, 4.9, 4.8},
         {"pursuit presentation timestamps move backwards", "pursuit presentation timestamps move backwards"}, 3},
        {"TargetMovedWithoutNewerPresentation", pursuit(3, 0.001), 3, 3, 0.4, std::vector<double>{5.0, 5.0, 5.1},
         {"pursuit target changed without a newer presentation"}, 3},
        {"SamePresentationWithoutMovementIsFine", pursuit(3, 0.0), 3, 3, 0.4, std::vector<double>{5.0, 5.0, 5.0}, {},
         3},
        {"InvalidPresentationTime", pursuit(3, 0.001), 3, 3, 0.4, std::vector<double>{5.0, NAN, 5.1},
         {"pursuit presentation timestamp is invalid", "pursuit presentation timestamp is invalid"}, 3},
        {"OnlyConsecutivePursuitFramesAreMeasured",
         lines({header, row(0, "1.0", "0.1", "0.5", "pursuit", "1"), row(1, "1.01", "0.9", "0.5", "grid", "1"),
                row(2, "1.02", "0.1", "0.5", "pursuit", "1"), row(4, "1.03", "0.9", "0.5", "pursuit", "1")}),
         4, 4, 0.4, std::nullopt, {"label frame_id is not continuous at row 3"}, 4},
    };
    // Built in a loop because it needs more faults than the report holds: 25 bad backgrounds
    // against a cap of 20 issues.
    std::vector<std::string> bad = {header};
    for (int i = 0; i < 25; ++i) bad.push_back(row(i, seconds(i / 30.0), "0.5", "0.5", "grid", "1", "purple"));
    Texts first20;
    for (int i = 0; i < 20; ++i) first20.push_back("bg_type is invalid at row " + std::to_string(i));
    // The 3 video frames and 3 recorded frames also disagree with the 25 rows, but the row issues
    // come first and have already filled the list. The row count is not capped and stays 25.
    cases.push_back({"OnlyTheFirstTwentyIssues", lines(bad), 3, 3, 0.4, std::nullopt, first20, 25});
    return cases;
}

}  // namespace

TEST_P(Validate, ReportsExactlyTheseIssues) {
    const ValidateCase& c = GetParam();
    // The presentation times are optional: std::nullopt makes the validator fall back on the label
    // times for speeds.
    const ArtifactValidation result =
        SessionValidator::validate(c.text, c.videoFrames, c.recordedFrames, c.limit, c.presentation);
    EXPECT_EQ(result.issues, c.issues);
    EXPECT_EQ(result.labelRows, c.labelRows);
    EXPECT_EQ(result.videoFrames, c.videoFrames);
    // Passing is tied to the issue list alone, so no case can pass with an issue or fail without
    // naming one.
    EXPECT_EQ(result.passed, c.issues.empty());
}

// The suite name and case name form the test's full name, for example
// Rules/Validate.ReportsExactlyTheseIssues/FrameIdGap, which can be used as a filter.
INSTANTIATE_TEST_SUITE_P(Rules, Validate, testing::ValuesIn(validateCases()),
                         [](const testing::TestParamInfo<ValidateCase>& c) { return std::string(c.param.name); });

TEST(SessionValidator, EveryKindOfLineBreakSeparatesRows) {
    // The last three separators are the UTF-8 bytes of U+0085, U+2028 and U+2029, so the validator
    // has to recognise breaks that are two or three bytes long.
    const struct {
        const char* name;
        std::string separator;
    } separators[] = {
        {"line feed", "\n"},          {"carriage return", "\r"},        {"CR LF", "\r\n"},
        {"vertical tab", "\v"},       {"form feed", "\f"},              {"next line", "\xC2\x85"},
        {"line separator", "\xE2\x80\xA8"}, {"paragraph separator", "\xE2\x80\xA9"},
    };
    for (const auto& s : separators) {
        // Adds the separator's name to a failure, since the loop runs the same two checks for each
        // one.
        SCOPED_TRACE(s.name);
        const std::string text = lines({header, row(0, "0.1"), row(1, "0.2"), row(2, "0.3")}, s.separator);
        const ArtifactValidation result = SessionValidator::validate(text, 3, 3, 0.4, std::nullopt);
        EXPECT_EQ(result.issues, Texts{});
        EXPECT_EQ(result.labelRows, 3);
    }
}

// The appended bytes are E2 80 A6, which differ from U+2028 (E2 80 A8) only in the last byte.
// Matching on two bytes would cut the row after "black" and lose the fault expected here.
TEST(SessionValidator, OtherUnicodeTextIsNotALineBreak) {
    // A multi-byte character sharing the first bytes of U+2028 stays inside its row.
    const std::string text = lines({header, row(0, "0.1", "0.5", "0.5", "grid", "1", "black") + "\xE2\x80\xA6"});
    const ArtifactValidation result = SessionValidator::validate(text, 1, 1, std::nullopt, std::nullopt);
    EXPECT_EQ(result.issues, Texts{"bg_type is invalid at row 0"});
}

TEST(SessionValidator, MeasuresTheFastestPursuitStep) {
    // The value is optional and is dereferenced directly, which is valid because a limit and a
    // usable header are given.
    EXPECT_NEAR(*SessionValidator::validate(pursuit(10, 0.02), 10, 10, 0.4, std::nullopt).maximumPursuitSpeed, 0.6,
                1e-4);
    EXPECT_NEAR(*SessionValidator::validate(pursuit(10, 0.012), 10, 10, 0.4, std::nullopt).maximumPursuitSpeed, 0.36,
                1e-4);
    // Presentation times replace the label times: 0.02 units per 0.1 s is 0.2 units/s, not 0.6.
    // They are not rounded through text, hence the tighter tolerance.
    EXPECT_NEAR(*SessionValidator::validate(pursuit(4, 0.02), 4, 4, 0.4, std::vector<double>{5.0, 5.1, 5.2, 5.3})
                     .maximumPursuitSpeed,
                0.2, 1e-9);
    // With a limit but no pursuit rows the speed is a real zero. Without a limit, or with no
    // header line at all, it is absent, as the next two checks show.
    EXPECT_EQ(SessionValidator::validate(header, 0, 0, 0.4, std::nullopt).maximumPursuitSpeed, 0.0);
    EXPECT_FALSE(SessionValidator::validate(pursuit(4, 0.02), 4, 4, std::nullopt, std::nullopt).maximumPursuitSpeed);
    EXPECT_FALSE(SessionValidator::validate("\n", 0, 0, 0.4, std::nullopt).maximumPursuitSpeed);
}

TEST(SessionValidator, SpeedJustAboveTheAllowanceFails) {
    // The allowance is 5 % plus 0.001 above the limit: 0.421 for 0.4.
    const auto speedIssue = [](double step) {
        // Presentation times one second apart make the speed equal to the step, so the threshold
        // can be probed directly. Three rows keep x within 1: 0.1 + 2 * 0.4216 = 0.9432.
        const ArtifactValidation result =
            SessionValidator::validate(pursuit(3, step), 3, 3, 0.4, std::vector<double>{0.0, 1.0, 2.0});
        return result.issues;
    };
    EXPECT_EQ(speedIssue(0.4205), Texts{});
    // 0.4216 is printed with three decimals as 0.422, and the message names the bare limit, 0.400,
    // rather than the allowance.
    EXPECT_EQ(speedIssue(0.4216), Texts{"maximum Pursuit speed 0.422 exceeds 0.400 normalized units/s"});
}
