/*
 * Drives FixtureSession::write against temporary folders and checks what it leaves on disk: the
 * video through probeVideo, the labels as split CSV rows, the configuration as parsed JSON. The
 * main test also passes the result to SessionValidator and CaptureQualityGate, so a fixture has to
 * satisfy the same checks as a recording. The other tests cover refused arguments, the pixel
 * pattern with its target positions, and a second write into a folder already in use.
 */
#include "DivorCaptureEngine/FixtureSession.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <vector>

#include "DivorCaptureEngine/CaptureContracts.h"
#include "DivorCaptureEngine/tests/VideoProbe.h"
#include "DivorMacCore/Protocol/CaptureQualityGate.h"
#include "DivorMacCore/Protocol/SessionValidator.h"
#include "DivorMacCore/Protocol/VideoFrameCounter.h"
#include "DivorMacCore/tests/CapturedStandardOutput.h"
#include "DivorMacCore/tests/TestFiles.h"
#include "DivorMacCore/tests/TestFolder.h"

namespace {

namespace fs = std::filesystem;

using TestFiles::readFile;

// Splits on newlines and commas only, with no support for quoting. A newline at the end of the
// text adds no extra row, so the row counts below are the header plus one row per frame. An empty
// field at the end of a line is dropped: "a,b," yields two fields.
std::vector<std::vector<std::string>> csvRowsOfText(const std::string& text)
{
    std::vector<std::vector<std::string>> rows;
    std::stringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::stringstream cells(line);
        for (std::string cell; std::getline(cells, cell, ',');) {
            fields.push_back(cell);
        }
        rows.push_back(fields);
    }
    return rows;
}

// Each case breaks one argument and keeps the others valid, so the message shows which check
// fired. Zero and negative values both appear because the arguments must be strictly positive.
TEST(FixtureSession, RefusesBadArgumentsBeforeCreatingAnything)
{
    struct Case {
        const char* name;
        int frames;
        int width;
        int height;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"no frames", 0, 320, 240, "--fixture-frames must be positive"},
        {"negative frames", -3, 320, 240, "--fixture-frames must be positive"},
        {"zero width", 3, 0, 240, "Fixture dimensions must be positive"},
        {"negative height", 3, 320, -2, "Fixture dimensions must be positive"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // A new parent for each case, so a folder left by one case cannot affect the existence
        // check of the next.
        TestFolder parent;
        try {
            FixtureSession::write(parent.path / "fx", testCase.frames, 30, testCase.width, testCase.height);
            // Reached only if write returns normally. The failure is not fatal, so the existence
            // check and the remaining cases still run.
            ADD_FAILURE() << "fixture written";
        } catch (const CaptureEngineError& error) {
            EXPECT_EQ(error.description, testCase.message);
            EXPECT_EQ(error.reason, CaptureErrorReason::unspecified);
            EXPECT_TRUE(error.diagnostics.empty());
        }
        EXPECT_FALSE(fs::exists(parent.path / "fx"));
    }
}

TEST(FixtureSession, PatternAndTargets)
{
    // Frame 100, column 200, row 10, in a buffer whose rows are padded.
    const int width = 210;
    // 210 * 4 + 24 = 864 bytes per row, of which the last 24 are padding. A fill that stepped by
    // 840 instead would put row 10 in the wrong place.
    const int bytesPerRow = width * 4 + 24;
    // The value 7 marks untouched bytes, which is how the padding check below can tell whether the
    // fill ran past the visible columns.
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(bytesPerRow * 12), 7);
    FixtureSession::fillPattern(pixels.data(), bytesPerRow, 100, width, 12);
    // Byte 10 * 864 + 200 * 4 = 9440, the first of this pixel's four bytes.
    const std::uint8_t* pixel = &pixels[static_cast<std::size_t>(10 * bytesPerRow + 200 * 4)];
    EXPECT_EQ(pixel[0], 44);
    EXPECT_EQ(pixel[1], 210);
    EXPECT_EQ(pixel[2], 44);
    EXPECT_EQ(pixel[3], 255);
    EXPECT_EQ(pixels[static_cast<std::size_t>(bytesPerRow - 1)], 7) << "padding written";

    struct Case {
        int row;
        double x;
        double y;
    };
    // The targets form a 5 x 5 grid with steps of 0.2 starting at 0.1, and x advances first. Row 5
    // is back at x 0.1 with y moved on to 0.3, row 24 is the last cell, and row 25 starts the grid
    // again, so row 49 equals row 24.
    for (const Case& c : {Case{0, 0.1, 0.1}, Case{1, 0.3, 0.1}, Case{2, 0.5, 0.1}, Case{5, 0.1, 0.3},
                          Case{24, 0.9, 0.9}, Case{25, 0.1, 0.1}, Case{49, 0.9, 0.9}}) {
        SCOPED_TRACE(c.row);
        EXPECT_NEAR(FixtureSession::targetX(c.row), c.x, 1e-12);
        EXPECT_NEAR(FixtureSession::targetY(c.row), c.y, 1e-12);
    }
}

TEST(FixtureSession, WritesAValidTrainingReadySessionFolder)
{
    TestFolder parent;
    // The test never creates "nested", so write has to make the missing parent folders itself.
    const fs::path folder = parent.path / "nested" / "fx";
    captureStandardOutput();
    const fs::path returned = FixtureSession::write(folder, 30, 30, 320, 240);
    const std::string printed = capturedStandardOutput();
    EXPECT_EQ(returned, folder);

    const fs::path video = folder / "video.mp4";
    EXPECT_EQ(printed, "[fixture] " + folder.string() + " frames=30 video=" + std::to_string(fs::file_size(video)) +
                           " bytes\n");

    const ProbedVideo probed = probeVideo(video);
    EXPECT_EQ(probed.codec, "h264");
    EXPECT_EQ(probed.width, 320);
    EXPECT_EQ(probed.height, 240);
    // Fatal on a mismatch, since the later checks assume one time per frame.
    ASSERT_EQ(probed.frameTimes.size(), 30u);
    for (std::size_t i = 0; i < probed.frameTimes.size(); ++i) {
        EXPECT_NEAR(probed.frameTimes[i], static_cast<double>(i) / 30.0, 1e-6);
    }

    const std::string labels = readFile(folder / "labels.csv");
    const auto rows = csvRowsOfText(labels);
    ASSERT_EQ(rows.size(), 31u);
    EXPECT_EQ(labels.substr(0, labels.find('\n')), SessionValidator::labelsHeader);
    // The time column is copied from the actual rows, so these comparisons cover every other
    // column exactly and leave time to the tolerance checks below. The row count asserted above
    // keeps the indexing within bounds.
    const std::vector<std::vector<std::string>> firstRows = {
        {"0", rows[1][1], "0.100000", "0.100000", "grid", "center", "1", "black"},
        {"1", rows[2][1], "0.300000", "0.100000", "grid", "center", "1", "black"},
        {"2", rows[3][1], "0.500000", "0.100000", "grid", "center", "1", "black"},
    };
    for (std::size_t i = 0; i < firstRows.size(); ++i) {
        EXPECT_EQ(rows[i + 1], firstRows[i]);
    }
    // Only differences are compared, so the test does not depend on where the time column starts.
    // Index 0 is the header, so rows[30] holds frame 29 and lies 29 intervals after rows[1].
    EXPECT_NEAR(std::stod(rows[2][1]) - std::stod(rows[1][1]), 1 / 30.0, 2e-6);
    EXPECT_NEAR(std::stod(rows[30][1]) - std::stod(rows[1][1]), 29 / 30.0, 2e-6);

    // The pipeline's own judges accept it.
    const ArtifactValidation validation =
        SessionValidator::validate(labels, VideoFrameCounter::countFrames(video), 30, 0.4, std::nullopt);
    EXPECT_TRUE(validation.passed) << ::testing::PrintToString(validation.issues);
    const CaptureQuality quality = CaptureQualityGate::evaluate(probed.frameTimes, std::vector<double>(30, 0.0), 30,
                                                                0.05, 2.0, 2.0, 0, 0, 0.02, 0.01, 1.0, 1.0);
    EXPECT_TRUE(quality.passed) << ::testing::PrintToString(quality.issues);

    const auto config = nlohmann::json::parse(readFile(folder / "config.json"));
    std::set<std::string> keys;
    for (const auto& [key, value] : config.items()) {
        keys.insert(key);
    }
    const std::set<std::string> expectedKeys = {
        "session_id",        "status",           "training_ready",      "protocol_version", "platform",
        "mode",              "head_bucket",      "total_frames",        "planned_frames",   "camera_fps_requested",
        "camera_resolution", "camera_name",      "camera_unique_id",    "camera_index",     "preview_mirrored",
        "video_mirrored",    "left_right_reference", "screen_resolution", "screen_size_points",
        "screen_backing_scale", "monitor_index", "monitor_name",        "monitor_is_builtin", "start_time",
        "end_time",          "fixture",          "artifact_validation"};
    // Comparing whole sets makes an added key fail as well as a missing one. A new configuration
    // entry must therefore be listed here too.
    EXPECT_EQ(keys, expectedKeys);
    EXPECT_EQ(config["session_id"], "fx");
    EXPECT_EQ(config["status"], "complete");
    EXPECT_EQ(config["training_ready"], true);
    EXPECT_EQ(config["total_frames"], 30);
    EXPECT_EQ(config["planned_frames"], 30);
    EXPECT_EQ(config["camera_resolution"], nlohmann::json({320, 240}));
    EXPECT_EQ(config["screen_backing_scale"], 2.0);
    EXPECT_EQ(config["fixture"], true);
    // The start time depends on when the test runs, so only its length is checked: a form such as
    // 2026-03-05T14:07:09Z has 20 characters.
    EXPECT_EQ(config["start_time"].get<std::string>().size(), 20u);
    EXPECT_EQ(config["artifact_validation"],
              nlohmann::json({{"passed", true}, {"video_frames", 30}, {"label_rows", 30}, {"issues", nlohmann::json::array()}}));
    // A finished fixture leaves no partial configuration behind and has no timing file.
    EXPECT_FALSE(fs::exists(folder / "config.partial.json"));
    EXPECT_FALSE(fs::exists(folder / "timing.csv"));

    for (const auto& file : {folder / "video.mp4", folder / "labels.csv", folder / "config.json"}) {
        struct stat status {};
        ASSERT_EQ(::stat(file.c_str(), &status), 0);
        // The mask removes the file type bits from st_mode. What remains must be read and write
        // for the owner and nothing for group or others.
        EXPECT_EQ(status.st_mode & 0777, 0600u) << file;
    }
}

TEST(FixtureSession, RewritingAFixtureReplacesItsFilesAndKeepsOthers)
{
    TestFolder parent;
    const fs::path folder = parent.path / "fx";
    captureStandardOutput();
    FixtureSession::write(folder, 8, 30, 64, 48);
    std::ofstream(folder / "pending_upload.json") << "{}";
    // The second fixture is shorter than the first, so frames or labels surviving from the first
    // write would show up as counts above three.
    FixtureSession::write(folder, 3, 30, 64, 48);
    capturedStandardOutput();

    EXPECT_EQ(probeVideo(folder / "video.mp4").frameTimes.size(), 3u);
    // The header and three labels; rows left over from the first write would make it as many as
    // nine.
    EXPECT_EQ(csvRowsOfText(readFile(folder / "labels.csv")).size(), 4u);
    EXPECT_EQ(nlohmann::json::parse(readFile(folder / "config.json"))["total_frames"], 3);
    EXPECT_EQ(readFile(folder / "pending_upload.json"), "{}");
}

}  // namespace
