/*
 * Runs the built program with different command lines and compares its exit code and printed text
 * with what is expected. Command lines that end without opening the recorder, such as
 * --describe-plan, refused arguments and help, go through runProgram. Those that get past the plan
 * go through summaryRun, which supplies an X server and a data directory, ends the run from its
 * preflight and cuts the output after the data_dir line. Seed 1 is the common reference: its
 * described plan, its frame counts by mode and its summary lines have to agree with each other, so
 * a change in planning shows up in several tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "DavivEruZiv/CommandLine/Usage.h"
#include "ProgramRunner.h"
#include "StandaloneProgram.h"

namespace {

// A run that gets past the plan opens the recorder: it is run on a private X
// server with the synthetic camera and cancelled in its preflight, and its
// output is kept up to the last summary line.
ProgramResult summaryRun(const std::vector<std::string>& arguments) {
    ProgramResult result;
    // Declared before the program so that it is destroyed after it: locals go in reverse order,
    // and the program needs its display until it has ended. The same holds for the data folder.
    XvfbServer xvfb;
    EXPECT_FALSE(xvfb.displayName().empty()) << "Xvfb could not be started here";
    // The check above cannot be an ASSERT, which needs a function returning void, so the early
    // return is written out.
    if (xvfb.displayName().empty()) return result;
    TestFolder data;
    std::vector<std::string> withData = arguments;
    // The recorder's checks need a data directory that can be written.
    if (std::find(withData.begin(), withData.end(), "--data-dir") == withData.end()) {
        // Flag and value are two separate arguments. A caller that passes its own --data-dir keeps
        // it, and can then expect that path in the output.
        withData.insert(withData.end(), {"--data-dir", data.path.string()});
    }
    StandaloneProgram program(xvfb.displayName(), withData);
    // Only the lines before the window matter here, not the preflight's
    // judgement of the camera: on a computer whose every core is busy the
    // synthetic camera falls below the rate the preflight asks for, and says
    // so. A preflight that is not ready waits for a key that never comes: the
    // run is ended at once instead.
    const testing::AssertionResult ready = program.preflightReady();
    if (ready) {
        EXPECT_TRUE(program.press("Escape"));
    } else {
        program.signal(SIGTERM);
    }
    // The output is read only once the program has exited.
    result.exitCode = program.waitForExit();
    const std::string& output = program.output();
    const auto dataLine = output.find("[DavivEruZiv] data_dir=");
    // Without a data_dir line the whole output is kept, so a failed comparison shows everything
    // the program printed.
    const auto end = dataLine == std::string::npos ? std::string::npos : output.find('\n', dataLine);
    // The newline is kept: "a\n[DavivEruZiv] data_dir=/t\nb" is cut to "a\n[DavivEruZiv]
    // data_dir=/t\n".
    result.output = end == std::string::npos ? output : output.substr(0, end + 1);
    return result;
}

// The exit code check does not stop the test. Output that is not JSON makes the parser throw,
// which GoogleTest reports as a failure of the calling test.
nlohmann::json describedPlan(const std::string& arguments) {
    const ProgramResult result = runProgram("--describe-plan " + arguments);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return nlohmann::json::parse(result.output);
}

}  // namespace

TEST(PlanProgram, DescribePlanPrintsThePlanAsJSON) {
    const ProgramResult result = runProgram("--describe-plan --seed 1");
    ASSERT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output.find("[DavivEruZiv]"), std::string::npos) << "no summary lines";
    ASSERT_EQ(result.output.back(), '\n');
    const nlohmann::json plan = nlohmann::json::parse(result.output);

    // The sets are compared whole, so a key that is added fails the test just as one that goes
    // missing does.
    std::set<std::string> keys;
    for (const auto& [key, value] : plan.items()) keys.insert(key);
    EXPECT_EQ(keys, (std::set<std::string>{"mode", "seed", "nominal_fps", "planned_frames",
                                           "planned_duration_seconds", "mode_frame_counts", "pursuit_profile",
                                           "pursuit_variant_algorithm", "pursuit_variant_count",
                                           "pursuit_planned_duration_seconds", "pursuit_recipes",
                                           "maximum_pursuit_speed_normalized_per_second", "pursuit_variant_id"}));
    EXPECT_EQ(plan["mode"], "full");
    // The seed is a JSON string, not a number: a reader that keeps numbers as doubles would round
    // seeds near the top of the 64-bit range.
    EXPECT_EQ(plan["seed"], "1");
    EXPECT_EQ(plan["nominal_fps"], 30);
    // The sum of the mode counts below: 360 + 3750 + 1967 + 2625 = 8702, which at 30 frames a
    // second lasts about 290.07 seconds.
    EXPECT_EQ(plan["planned_frames"], 8702);
    EXPECT_DOUBLE_EQ(plan["planned_duration_seconds"].get<double>(), 8702 / 30.0);
    EXPECT_EQ(plan["mode_frame_counts"],
              (nlohmann::json{{"countdown", 360}, {"grid", 3750}, {"pursuit", 1967}, {"random", 2625}}));
    EXPECT_EQ(plan["pursuit_profile"], "smoothstep_c1_seeded_v2");
    EXPECT_EQ(plan["pursuit_variant_algorithm"], "mixed_radix_order_direction_extent_pace_v1");
    EXPECT_EQ(plan["pursuit_variant_count"], 1105920);
    EXPECT_DOUBLE_EQ(plan["pursuit_planned_duration_seconds"].get<double>(), 1967 / 30.0);
    EXPECT_GT(plan["maximum_pursuit_speed_normalized_per_second"].get<double>(), 0.3);
    EXPECT_LE(plan["maximum_pursuit_speed_normalized_per_second"].get<double>(), 0.4);
    EXPECT_EQ(plan["pursuit_variant_id"], 170266);
    // Both sides are parsed, so spacing and key order do not matter here. The recipe's variant_id
    // has to match the plan's pursuit_variant_id above.
    EXPECT_EQ(plan["pursuit_recipes"],
              nlohmann::json::parse(R"([{
        "round": 1, "variant_id": 170266,
        "order": ["vertical", "diagonal", "figure8", "circle", "horizontal"],
        "horizontal_start": "left", "vertical_start": "bottom", "diagonal_start": "top_right",
        "circle_start": "right", "circle_direction": "clockwise",
        "figure8_orientation": "vertical", "figure8_first_branch": "top", "figure8_initial_direction": "right",
        "extent_profile": "standard", "extent_scale": 1.0, "pace_profile": "slow", "pace_scale": 1.15}])"));
    // Pretty-printed with sorted keys.
    EXPECT_EQ(result.output.rfind("{\n  \"maximum_pursuit_speed_normalized_per_second\": ", 0), 0u);
}

TEST(PlanProgram, EveryModeBuildsItsPlan) {
    struct Case {
        const char* arguments;
        const char* mode;
        int frames;
        int fps;
        bool pursuit;
    };
    // Alone, grid, pursuit and random have 180, 90 and 90 frames more than their counts in the
    // full plan, and these add up to its 360 countdown frames. At 60 frames a second the grid has
    // twice its 3930 frames and so the same length, 131 seconds.
    const std::vector<Case> cases = {
        {"--seed 1 --mode grid", "grid", 3930, 30, false},
        {"--seed 1 --mode pursuit", "pursuit", 2057, 30, true},
        {"--seed 1 --mode random", "random", 2715, 30, false},
        {"--seed 1 --mode full", "full", 8702, 30, true},
        {"--seed 1 --mode grid --fps 60", "grid", 7860, 60, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const nlohmann::json plan = describedPlan(c.arguments);
        EXPECT_EQ(plan["mode"], c.mode);
        EXPECT_EQ(plan["planned_frames"], c.frames);
        EXPECT_EQ(plan["nominal_fps"], c.fps);
        // A plan without pursuit leaves out the variant id but keeps the recipes and the pursuit
        // duration, as an empty list and zero, so a reader can look those two up in any mode
        // tested here.
        EXPECT_EQ(plan.contains("pursuit_variant_id"), c.pursuit);
        EXPECT_EQ(plan["pursuit_recipes"].empty(), !c.pursuit);
        if (!c.pursuit) {
            EXPECT_EQ(plan["pursuit_planned_duration_seconds"], 0.0);
        }
    }
}

TEST(PlanProgram, SeedsAtTheEdgesOfTheUnsignedRange) {
    struct Case {
        const char* seed;
        int exitCode;
        const char* output;  // for refused seeds
    };
    // 18446744073709551615 is 2^64 - 1, the largest value 64 unsigned bits hold; the next number
    // up must be refused, not wrapped round to 0.
    const std::vector<Case> cases = {
        {"0", 0, ""},
        {"18446744073709551615", 0, ""},
        {"18446744073709551616", 1, "[DavivEruZiv] --seed must be an unsigned integer\n"},
        {"-1", 1, "[DavivEruZiv] --seed must be an unsigned integer\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seed);
        const ProgramResult described = runProgram(std::string("--describe-plan --seed ") + c.seed);
        EXPECT_EQ(described.exitCode, c.exitCode);
        // An accepted seed goes on to open the recorder and needs summaryRun's display; a refused
        // one ends before that, so a plain run is enough.
        const ProgramResult summary =
            c.exitCode == 0 ? summaryRun({"--seed", c.seed}) : runProgram(std::string("--seed ") + c.seed);
        EXPECT_EQ(summary.exitCode, c.exitCode);
        if (c.exitCode != 0) {
            EXPECT_EQ(described.output, c.output);
            EXPECT_EQ(summary.output, c.output);
            // A refused seed prints an error line and no JSON, so the checks below do not apply to
            // it.
            continue;
        }
        EXPECT_EQ(nlohmann::json::parse(described.output)["seed"], c.seed);
        // The newlines on both sides make this a match of the whole line, and also require another
        // line before it.
        EXPECT_NE(summary.output.find(std::string("\n[DavivEruZiv] seed=") + c.seed + "\n"), std::string::npos)
            << summary.output;
    }
}

TEST(PlanProgram, SummaryLinesAfterBuildingThePlan) {
    // Both runs below share this folder and name it themselves, so that its path can stand in the
    // expected text.
    TestFolder data;
    const ProgramResult full = summaryRun({"--seed", "1", "--data-dir", data.path.string()});
    EXPECT_EQ(full.exitCode, 0);
    // The duration is 8702 / 30 = 290.07 seconds, printed with one decimal.
    EXPECT_EQ(full.output,
              "[DavivEruZiv] mode=full head_bucket=center\n"
              "[DavivEruZiv] seed=1\n"
              "[DavivEruZiv] pursuit variant=170266 order=vertical,diagonal,figure8,circle,horizontal "
              "extent=standard pace=slow\n"
              "[DavivEruZiv] planned duration=290.1s nominal frames=8702\n"
              "[DavivEruZiv] data_dir=" + data.path.string() + "\n");

    const ProgramResult grid =
        summaryRun({"--mode", "grid", "--seed", "7", "--head-bucket", "left", "--data-dir", data.path.string()});
    EXPECT_EQ(grid.exitCode, 0);
    // A plan without pursuit has no variant line: the duration, 3930 / 30 = 131.0 seconds, follows
    // the seed directly.
    EXPECT_EQ(grid.output,
              "[DavivEruZiv] mode=grid head_bucket=left\n"
              "[DavivEruZiv] seed=7\n"
              "[DavivEruZiv] planned duration=131.0s nominal frames=3930\n"
              "[DavivEruZiv] data_dir=" + data.path.string() + "\n");
}

TEST(PlanProgram, CommandLineErrorsArePrintedWithThePrefix) {
    struct Case {
        const char* arguments;
        const char* output;
    };
    // The outputs are compared whole, so nothing else may be printed around the error line. The
    // wrong mode gives the same line with and without --describe-plan.
    const std::vector<Case> cases = {
        {"--mode Grid", "[DavivEruZiv] --mode must be one of: full, grid, pursuit, random\n"},
        {"--describe-plan --mode Grid", "[DavivEruZiv] --mode must be one of: full, grid, pursuit, random\n"},
        {"--fps 0 --describe-plan", "[DavivEruZiv] --fps must be a positive integer\n"},
        {"--describe-plan --mode", "[DavivEruZiv] Missing value for --mode\n"},
        {"--fps 100000", "[DavivEruZiv] --fps must be at most 1000\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const ProgramResult result = runProgram(c.arguments);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.output, c.output);
    }
}

// A head bucket goes into the session's configuration, which is JSON: bytes
// that are not UTF-8 are refused before the data directory is touched.
TEST(PlanProgram, AHeadBucketThatIsNotUTF8IsRefusedBeforeAnythingIsCreated) {
    TestFolder parent;
    // Only named here, not created, so that its existence after the run would show that the
    // program had made it.
    const std::filesystem::path data = parent.path / "data";
    // The shell's printf turns the octal \211 into the single byte 0x89, a UTF-8 continuation byte
    // with no lead byte before it, which is therefore not valid text.
    const ProgramResult result = runProgram("--head-bucket \"$(printf 'left\\211')\" --data-dir " + data.string());
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output, "[DavivEruZiv] --head-bucket must be UTF-8 text\n");
    EXPECT_FALSE(std::filesystem::exists(data));
}

TEST(PlanProgram, HelpEndsTheWalkWhereItStands) {
    struct Case {
        const char* arguments;
        int exitCode;
        std::string output;
    };
    // Arguments are taken from left to right. Help that comes first hides the unknown --bogus
    // after it, while a wrong --fps before it is reported and no usage text is printed.
    const std::vector<Case> cases = {
        {"--help --bogus", 0, Usage::text() + "\n"},
        // The after-walk checks never run once the usage text is printed.
        {"--head-bucket , -h", 0, Usage::text() + "\n"},
        {"--fps 0 --help", 1, "[DavivEruZiv] --fps must be a positive integer\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const ProgramResult result = runProgram(c.arguments);
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_EQ(result.output, c.output);
    }
}
