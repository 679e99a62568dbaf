// An upload interrupted before an update of the program must resume after it:
// data/upload_state-interrupted.json was written by an earlier planner and
// runner for the session laid out below, three of its six data parts
// confirmed. Whatever the planner's inner workings become, it must describe
// these files exactly as that record does.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "DivorMacCore/Foundation/DateText.h"
#include "DivorMacCore/Upload/PersistedUploadState.h"
#include "DivorMacCore/Upload/UploadPlan.h"
#include "DivorMacCore/Upload/UploadRunner.h"
#include "DivorMacCore/tests/TestFolder.h"
#include "DivorMacCore/tests/UploadFixtures.h"

namespace {

// Not a multiple of the 1 MiB read chunk, so parts start and end inside chunks.
constexpr std::int64_t recordedPartSize = 1500000;
// With parts of 1,500,000 bytes the video makes four: three full ones and a last one of 500,000.
// The two small files add one part each, which gives the six of the record.
constexpr std::size_t videoSize = 5000000;

const std::filesystem::path recordedState =
    std::filesystem::path(DIVOR_SOURCE_DIR) / "DivorMacCore" / "tests" / "data" / "upload_state-interrupted.json";

// The bytes must stay the same for ever, since the record holds digests of them. The shifted terms
// keep 256-byte blocks from simply repeating: byte 0 is 0, while byte 256 is (33536 + 17) & 0xff =
// 17, so data read from a wrong offset is likely to show.
std::string videoContent() {
    std::string bytes(videoSize, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>((i * 131 + (i >> 8) * 17 + (i >> 16) * 7) & 0xff);
    }
    return bytes;
}

// The files exactly as they were when the record was written.
std::filesystem::path layOutRecordedSession(const std::filesystem::path& root) {
    const std::filesystem::path folder = root / UploadFixtures::collectionID;
    std::filesystem::create_directories(folder);
    UploadFixtures::writeFile(folder / "video.mp4", videoContent());
    UploadFixtures::writeFile(folder / "labels.csv", "frame_id,timestamp\n0,0.0\n1,0.0333\n2,0.0667\n");
    UploadFixtures::writeFile(
        folder / "config.json",
        R"({"artifact_validation":{"label_rows":3,"passed":true,"video_frames":3},"camera_name":"Integrated Camera",)"
        R"("monitor_name":"eDP-1","planned_frames":3,"session_id":"col_0123456789abcdef","status":"complete",)"
        R"("total_frames":3,"training_ready":true})");
    return folder;
}

// The log callback keeps a reference to logs, so the vector has to outlive the runner. The server
// is shared with the client, which lets a test inspect what arrived after the run. The clock is
// fixed, so results do not depend on the day the test runs.
UploadRunner runnerFor(const std::filesystem::path& folder, const AuthorizedCollectionSession& session,
                       const std::shared_ptr<UploadFixtures::FakeControlPlane>& server, UploadRunner::Options options,
                       std::vector<std::string>& logs) {
    auto client = std::make_shared<ControlPlaneClient>(UploadFixtures::FakeControlPlane::baseURL, server,
                                                       UploadFixtures::token);
    return UploadRunner(folder, session, client, CollectorBuildInfo::current(), HostFacts{"Debian 12", "ThinkPad"},
                        options, [&logs](const std::string& line) { logs.push_back(line); },
                        [] { return DateText::Clock::time_point(std::chrono::seconds(1797000000)); });
}

TEST(EarlierUploadRecord, PlanOfTheSameFilesMatchesItPartForPart) {
    TestFolder root;
    const auto folder = layOutRecordedSession(root.path);
    // The record is copied under the name that load looks for inside the session folder; the
    // original in the source tree is just read.
    std::filesystem::copy_file(recordedState, folder / PersistedUploadState::fileName);
    const auto stored = PersistedUploadState::load(folder);
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->partSizeBytes, recordedPartSize);

    // Prefix and part size come from the record, so a mismatch below points to how the planner
    // lists, cuts or hashes the files.
    const auto plan = UploadPlanner::plan(folder, stored->objectPrefix, stored->partSizeBytes);
    // Equal sizes are asserted first because the loop indexes both lists together. It also pins
    // the order of the objects, not just their contents.
    ASSERT_EQ(plan.size(), stored->objects.size());
    for (std::size_t index = 0; index < plan.size(); ++index) {
        SCOPED_TRACE(plan[index].relativePath);
        EXPECT_EQ(PersistedObject(plan[index]).identity(), stored->objects[index].identity());
    }
    EXPECT_TRUE(stored->matches(plan));
}

TEST(EarlierUploadRecord, ResumesWithOnlyItsUnconfirmedParts) {
    TestFolder root;
    const auto folder = layOutRecordedSession(root.path);
    std::filesystem::copy_file(recordedState, folder / PersistedUploadState::fileName);
    const auto stored = PersistedUploadState::load(folder);
    ASSERT_TRUE(stored);

    auto server = std::make_shared<UploadFixtures::FakeControlPlane>();
    std::vector<std::string> logs;
    UploadRunner::Options options;
    // Zero keeps the runner from waiting between polls of the fake server.
    options.pollIntervalSeconds = 0;
    // Part numbers mean the same bytes only if this run cuts the files at the recorded size;
    // another size would not fit the three confirmed parts.
    options.partSizeBytes = stored->partSizeBytes;
    const UploadOutcome outcome =
        runnerFor(folder, stored->authorizedSession(UploadFixtures::token), server, options, logs).run();

    EXPECT_NE(std::find(logs.begin(), logs.end(), "resuming: 3/6 parts already confirmed"), logs.end());
    EXPECT_EQ(outcome.state, UploadState::trainingReady);
    ASSERT_FALSE(server->partBodies.empty());
    // The first part sent is number 4 of the video, so parts 1 to 3 were not uploaded again.
    EXPECT_EQ(server->partBodies.front(),
              std::make_pair(UploadFixtures::objectPrefix + "/video.mp4", std::int64_t{4}));
    const std::string video = videoContent();
    // Part 4 starts after three full parts, at 3 * 1,500,000 = 4,500,000, and runs to the end of
    // the file.
    EXPECT_EQ(server->stored.at({UploadFixtures::objectPrefix + "/video.mp4", 4}), video.substr(4500000));
    // The parts confirmed before the update reach the completion with their entity tags.
    const nlohmann::json& completion = server->completeBodies.at(0);
    // Index 2 is part 3, which this run did not send, so its tag can come only from the record.
    // The quotation marks are part of the tag.
    EXPECT_EQ(completion["objects"][0]["parts"][2]["etag"], "\"etag-3\"");
    EXPECT_EQ(completion["objects"][0]["sha256"], stored->objects[0].sha256);
}

}  // namespace
