/*
 * Checks the upload record that lets an interrupted upload go on: its file form, its part counts,
 * its comparison with a new plan and the session rebuilt from it. Small plans made by the helpers
 * become records, which are then saved, edited as JSON or compared. Loading has three outcomes: a
 * record, nothing when there is no file or a decodable one of another schema, and an exception
 * when the content is broken. What was planned and what has been confirmed are kept apart
 * throughout, so progress does not affect whether a plan matches.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "DivorMacCore/Upload/PersistedUploadState.h"
#include "DivorMacCore/tests/TestFolder.h"
#include "DivorMacCore/tests/UploadFixtures.h"

namespace {

using nlohmann::json;

// The object's size is the sum of its parts, so the two cannot disagree: video parts of 4 and 2
// bytes give 6. The sum is taken before the parts are moved into the result.
UploadObjectPlan objectPlan(const std::string& name, std::vector<UploadPartPlan> parts) {
    std::uint64_t size = 0;
    for (const auto& part : parts) size += static_cast<std::uint64_t>(part.sizeBytes);
    return {name, "raw/c/" + name, size, "digest-of-" + name, std::move(parts)};
}

// Gives three objects with 2 + 1 + 1 = 4 parts, the total the count test relies on. The labels
// file has a single part of 0 bytes, so an empty part is covered in each test that uses this plan.
std::vector<UploadObjectPlan> threeObjectPlan() {
    return {objectPlan("video.mp4", {{1, 0, 4, "a"}, {2, 4, 2, "b"}}), objectPlan("labels.csv", {{1, 0, 0, "e"}}),
            objectPlan("config.json", {{1, 0, 9, "c"}})};
}

// The iterator pair turns each planned object into a persisted one. Parts start unconfirmed and
// without an ETag, so tests set progress themselves.
PersistedUploadState record(const std::vector<UploadObjectPlan>& plan) {
    return UploadFixtures::record(std::vector<PersistedObject>(plan.begin(), plan.end()), 4);
}

TEST(PersistedUploadState, SavedRecordLoadsBackEqualFromASortedPrettyPrivateFile) {
    TestFolder folder;
    PersistedUploadState saved = record(threeObjectPlan());
    // The quotes belong to the value and must survive JSON escaping for the loaded record to equal
    // the saved one.
    saved.objects[0].parts[0].etag = "\"quoted-etag\"";
    saved.objects[0].parts[0].confirmed = true;
    saved.serverStatus = "remote_verified";
    saved.manifestObjectKey = "raw/c/manifest.json";
    saved.manifestSHA256 = "m";
    saved.save(folder.path);

    EXPECT_EQ(PersistedUploadState::load(folder.path), saved);

    const std::string text = UploadFixtures::readFile(PersistedUploadState::url(folder.path));
    EXPECT_NE(text.find('\n'), std::string::npos);
    EXPECT_EQ(text.find("\\/"), std::string::npos) << "slashes are written unescaped";
    // Optionals without a value must be left out, not written as null. The parts other than the
    // first still have no ETag here, so the check has something to catch.
    EXPECT_EQ(text.find("null"), std::string::npos);
    EXPECT_LT(text.find("\"collection_id\""), text.find("\"consent\""));
    EXPECT_LT(text.find("\"schema_version\""), text.find("\"state\""));
    struct stat status {};
    ASSERT_EQ(::stat(PersistedUploadState::url(folder.path).c_str(), &status), 0);
    // The mask drops the file type bits that stat also returns, leaving read and write for the
    // owner alone.
    EXPECT_EQ(status.st_mode & 0777, 0600u) << "upload records name the participant's collection";
}

TEST(PersistedUploadState, AbsentOptionalsAreLeftOutAndANullETagReadsAsNone) {
    TestFolder folder;
    json file = record(threeObjectPlan()).toJSON();
    EXPECT_FALSE(file.contains("server_status"));
    EXPECT_FALSE(file.contains("manifest_object_key"));
    EXPECT_FALSE(file["objects"][0]["parts"][0].contains("etag"));

    // An explicit null is accepted on reading, but the save below drops the key again, so the file
    // returns to the form that leaves absent values out.
    file["objects"][0]["parts"][0]["etag"] = nullptr;
    file["unknown_key"] = "kept nowhere";
    UploadFixtures::writeFile(PersistedUploadState::url(folder.path), file.dump());
    const auto loaded = PersistedUploadState::load(folder.path);
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->objects[0].parts[0].etag);

    loaded->save(folder.path);
    const json rewritten = json::parse(UploadFixtures::readFile(PersistedUploadState::url(folder.path)));
    EXPECT_FALSE(rewritten["objects"][0]["parts"][0].contains("etag"));
    EXPECT_FALSE(rewritten.contains("unknown_key"));
}

TEST(PersistedUploadState, LoadTellsNoRecordFromABrokenOne) {
    const json valid = record(threeObjectPlan()).toJSON();
    struct Case {
        const char* name;
        std::function<void(json&)> edit;
        bool throws;
    };
    // The first and last cases show the order of the checks. Another schema counts as no record
    // only if the rest decodes; with the objects gone as well, the same file throws. Reading the
    // schema first and returning early would break the last case.
    const std::vector<Case> cases = {
        {"other schema is no record", [](json& j) { j["schema_version"] = "upload-state-1"; }, false},
        {"missing updated_at", [](json& j) { j.erase("updated_at"); }, true},
        {"unknown state", [](json& j) { j["state"] = "Training_Ready"; }, true},
        {"part size as text", [](json& j) { j["part_size_bytes"] = "4"; }, true},
        {"part without confirmed", [](json& j) { j["objects"][0]["parts"][0].erase("confirmed"); }, true},
        {"other schema that does not decode", [](json& j) { j["schema_version"] = "x"; j.erase("objects"); }, true},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        TestFolder folder;
        // Each case edits a fresh copy, so one edit cannot carry over into the next.
        json file = valid;
        entry.edit(file);
        UploadFixtures::writeFile(PersistedUploadState::url(folder.path), file.dump());
        if (entry.throws) {
            EXPECT_ANY_THROW(PersistedUploadState::load(folder.path));
        } else {
            EXPECT_EQ(PersistedUploadState::load(folder.path), std::nullopt);
        }
    }

    TestFolder empty;
    EXPECT_EQ(PersistedUploadState::load(empty.path), std::nullopt);
    UploadFixtures::writeFile(PersistedUploadState::url(empty.path), "not json");
    EXPECT_ANY_THROW(PersistedUploadState::load(empty.path));
    TestFolder directory;
    // A directory at the record's path is something that exists but cannot be read, so it must
    // throw and not pass for a missing record.
    std::filesystem::create_directory(PersistedUploadState::url(directory.path));
    EXPECT_ANY_THROW(PersistedUploadState::load(directory.path));
}

TEST(PersistedUploadState, SaveIntoAMissingFolderFailsWithoutCreatingIt) {
    TestFolder root;
    EXPECT_ANY_THROW(record(threeObjectPlan()).save(root.path / "gone"));
    EXPECT_FALSE(std::filesystem::exists(root.path / "gone"));
}

TEST(PersistedUploadState, CountsFollowConfirmedParts) {
    PersistedUploadState state = record(threeObjectPlan());
    EXPECT_EQ(state.totalPartCount(), 4);
    EXPECT_EQ(state.confirmedPartCount(), 0);
    EXPECT_FALSE(state.allDataObjectsUploaded());

    for (auto& object : state.objects) {
        for (auto& part : object.parts) part.confirmed = true;
    }
    // One open part of four leaves 3 confirmed. It is the video's second part, so the video is
    // incomplete while the labels object, whose only part is confirmed, is complete.
    state.objects[0].parts[1].confirmed = false;
    EXPECT_EQ(state.confirmedPartCount(), 3);
    EXPECT_FALSE(state.objects[0].isComplete());
    EXPECT_TRUE(state.objects[1].isComplete());
    EXPECT_FALSE(state.allDataObjectsUploaded());
    state.objects[0].parts[1].confirmed = true;
    EXPECT_TRUE(state.allDataObjectsUploaded());

    // An object without parts has nothing left to confirm and counts as complete. A record without
    // objects, further down, does not count as uploaded, so a plain "all of them" over the objects
    // is not enough.
    PersistedUploadState partless = record({objectPlan("video.mp4", {})});
    EXPECT_EQ(partless.totalPartCount(), 0);
    EXPECT_TRUE(partless.objects[0].isComplete());
    EXPECT_TRUE(partless.allDataObjectsUploaded());

    PersistedUploadState none = record({});
    EXPECT_EQ(none.totalPartCount(), 0);
    EXPECT_EQ(none.confirmedPartCount(), 0);
    EXPECT_FALSE(none.allDataObjectsUploaded()) << "a record of nothing has uploaded nothing";
}

TEST(PersistedUploadState, MatchesOnlyTheSamePlannedFactsInTheSameOrder) {
    const auto plan = threeObjectPlan();
    PersistedUploadState stored = record(plan);
    // Progress is set on the stored side only, so the first case proves that confirmation and ETag
    // play no part in matching.
    stored.objects[0].parts[0].confirmed = true;
    stored.objects[0].parts[0].etag = "e";

    struct Case {
        const char* name;
        std::function<void(std::vector<UploadObjectPlan>&)> edit;
        bool matches;
    };
    // A new relative path still matches, because the object key says where the bytes go. Order
    // matters: the same objects with first and last swapped do not match.
    const std::vector<Case> cases = {
        {"same plan, whatever was confirmed", [](auto&) {}, true},
        {"other relative path", [](auto& p) { p[1].relativePath = "renamed.csv"; }, true},
        {"other part offset", [](auto& p) { p[0].parts[1].offset = 5; }, false},
        {"other part digest", [](auto& p) { p[0].parts[1].sha256 = "x"; }, false},
        {"other file digest", [](auto& p) { p[2].sha256 = "x"; }, false},
        {"other object key", [](auto& p) { p[2].objectKey = "raw/d/config.json"; }, false},
        {"objects reordered", [](auto& p) { std::swap(p[0], p[2]); }, false},
        {"one object fewer", [](auto& p) { p.pop_back(); }, false},
        {"empty plan", [](auto& p) { p.clear(); }, false},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        auto edited = plan;
        entry.edit(edited);
        EXPECT_EQ(stored.matches(edited), entry.matches);
    }
    EXPECT_TRUE(record({}).matches({}));
}

TEST(PersistedUploadState, IdentityNamesOnlyPlannedFacts) {
    // The expected text reads object key, total size 4 + 2 = 6, file digest, then
    // number:offset:size:digest for each part, joined by commas. Without parts the text ends in
    // the last bar, as the final check shows.
    PersistedObject object(objectPlan("video.mp4", {{1, 0, 4, "a"}, {2, 4, 2, "b"}}));
    EXPECT_EQ(object.identity(), "raw/c/video.mp4|6|digest-of-video.mp4|1:0:4:a,2:4:2:b");
    object.parts[0].confirmed = true;
    object.parts[0].etag = "e";
    object.relativePath = "other";
    EXPECT_EQ(object.identity(), "raw/c/video.mp4|6|digest-of-video.mp4|1:0:4:a,2:4:2:b");
    EXPECT_EQ(PersistedObject(objectPlan("x", {})).identity(), "raw/c/x|0|digest-of-x|");
}

TEST(PersistedUploadState, RebuildsTheAuthorizedSessionWithTheTokenGivenNotAStoredOne) {
    const PersistedUploadState state = record(threeObjectPlan());
    // The token is absent from the record's JSON, so whoever resumes an upload has to supply one.
    EXPECT_EQ(state.toJSON().dump().find(UploadFixtures::token), std::string::npos);
    auto expected = UploadFixtures::authorized();
    expected.collectionToken = "fresh";
    EXPECT_EQ(state.authorizedSession("fresh"), expected);
}

}  // namespace
