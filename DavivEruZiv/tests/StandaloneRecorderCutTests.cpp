// A recording cut off without warning (SIGKILL stands in for a crash, an
// out-of-memory kill or a power cut): the video it leaves must still play up to
// about a second before the cut, frame for frame with the label rows.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "DavivEruZiv/tests/TestText.h"
#include "DivorCaptureEngine/tests/VideoProbe.h"
#include "DivorMacCore/Foundation/FileDescriptor.h"
#include "StandaloneProgram.h"

namespace {

namespace fs = std::filesystem;

// The capture time of every complete row of labels.csv, in seconds since 1970;
// a row the cut left half-written is not counted.
std::vector<double> labelTimestamps(const fs::path& labels) {
    const std::string text = readText(labels);
    std::vector<double> timestamps;
    std::size_t start = text.find('\n');
    while (start != std::string::npos) {
        const std::size_t end = text.find('\n', start + 1);
        if (end == std::string::npos) break;
        std::istringstream row(text.substr(start + 1, end - start - 1));
        std::string frameID;
        std::string timestamp;
        std::getline(row, frameID, ',');
        std::getline(row, timestamp, ',');
        timestamps.push_back(std::stod(timestamp));
        start = end;
    }
    return timestamps;
}

// Returns once labels.csv holds `rows` rows, woken by each write to it and
// by the program's output; false as soon as the recording has ended without
// them (the program has written its result or ended), or the time ran out.
bool waitForRows(StandaloneProgram& program, const fs::path& labels, std::size_t rows) {
    const FileDescriptor watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!watch || ::inotify_add_watch(watch.get(), labels.c_str(), IN_MODIFY) < 0) return false;
    const auto deadline = program.deadline();
    while (labelTimestamps(labels).size() < rows) {
        if (!program.beforeItsEnd() || !program.waitForOutputOr(watch.get(), deadline)) return false;
        char events[4096];
        [[maybe_unused]] const auto drained = ::read(watch.get(), events, sizeof events);
    }
    return true;
}

class StandaloneRecorderProgramCut : public ::testing::Test {
protected:
    void SetUp() override { requireInstalledProgram("xdotool"); }

    // The one deadline of every wait of the test, programs run in turn included.
    const StandaloneProgram::Deadline deadline_ =
        StandaloneProgram::deadlineIn(StandaloneProgram::recordingTestWaits);
    XvfbServer xvfb_;
    TestFolder data_;
    // The load on the machine from the test's start.
    BusyMachineEvidence::ForeignLoad load_;
};

}  // namespace

TEST_F(StandaloneRecorderProgramCut, AKilledRecordingLeavesAVideoThatPlaysUpToAboutASecondBeforeTheKill) {
    StandaloneProgram program(xvfb_.displayName(),
                              {"--mode", "grid", "--fps", "30", "--seed", "3", "--data-dir", data_.path.string()}, {},
                              deadline_);
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.preflightReady()) << program.output();
    ASSERT_TRUE(program.press("space"));
    const std::string videoLine = program.waitForLineBefore("[DavivEruZiv] Video: ");
    if (videoLine.empty() && refusedForTheCameraRate(program, load_)) return;
    ASSERT_FALSE(videoLine.empty()) << program.output();
    const fs::path video(videoLine.substr(videoLine.find(": ") + 2));
    const fs::path labels = video.parent_path() / "labels.csv";
    // Four seconds of rows: several fragments are due by then.
    ASSERT_TRUE(waitForRows(program, labels, 120))
        << labelTimestamps(labels).size() << " rows; a recording that ended by itself says why in "
        << readText(video.parent_path() / "config.partial.json") << "\n"
        << program.output();
    program.signal(SIGKILL);
    program.waitForExit();

    const std::vector<double> rows = labelTimestamps(labels);
    ProbedVideo cut;
    ASSERT_NO_THROW(cut = probeVideo(video)) << "the cut video must open";
    EXPECT_EQ(cut.codec, "h264");
    // Behind the last row by frames, not by time, so that a busy computer
    // changes nothing: the writer's queue (a second of frames), the frame the
    // encoder thread has taken, the encoder's delay (3 B-frames, 4 of
    // look-ahead for its two threads, one for the second thread and one for
    // variable timing), the fragment still being collected (a second of
    // frames, 31 when capture times round down, and the B-frames that end
    // its last run) and the packet waiting for the next one's time.
    constexpr std::size_t behindAtMost = 30 + 1 + 9 + (31 + 3) + 1;
    ASSERT_LE(cut.frameTimes.size(), rows.size());
    EXPECT_GE(cut.frameTimes.size() + behindAtMost, rows.size())
        << cut.frameTimes.size() << " frames play of " << rows.size() << " labelled";
    for (std::size_t i = 0; i < cut.frameTimes.size(); ++i) {
        SCOPED_TRACE(i);
        // In order and each at its own time, also after frames the camera or
        // the queue dropped; the label rows keep microseconds, the video each
        // frame's camera time from the first one.
        ASSERT_NEAR(cut.frameTimes[i], rows[i] - rows[0], 2.5e-6);
    }
}
