/*
 * Checks how a pending-upload marker is written to and read from a session folder. A saved marker
 * must come back equal, while a file that is missing, broken, of another schema or naming another
 * collection must load as nothing instead of throwing. Saving is stricter, as a missing folder
 * makes it throw. Tests work in folders of their own and share only the valid JSON object, which
 * the parameterised cases copy before changing it.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "DivorMacCore/Upload/PendingUploadMarker.h"
#include "DivorMacCore/tests/SessionLifecycleFixtures.h"
#include "DivorMacCore/tests/TestFolder.h"

namespace {

namespace fs = std::filesystem;
using namespace SessionLifecycleFixtures;

TEST(PendingUploadMarker, SavedMarkerLoadsBackEqualWithItsKeysInOrder) {
    TestFolder root;
    const auto folder = sessionFolder(root.path, collection(1));
    const PendingUploadMarker marker(collection(1), "gp_7", "2026-12-14T06:00:00Z");
    marker.save(folder);

    EXPECT_EQ(PendingUploadMarker::load(folder), marker);
    const auto text = UploadFixtures::readFile(PendingUploadMarker::url(folder));
    const auto captured = text.find("\"captured_at\"");
    const auto id = text.find("\"collection_id\"");
    const auto profile = text.find("\"gaze_profile_id\"");
    const auto schema = text.find("\"schema\": \"pending-upload-1\"");
    // A missing schema must stop the test here: npos is the largest value, so the order check
    // below would accept it as coming last.
    ASSERT_NE(schema, std::string::npos);
    EXPECT_TRUE(captured < id && id < profile && profile < schema) << text;
    EXPECT_NE(text.find('\n'), std::string::npos) << "pretty-printed";
}

struct StoredMarker {
    const char* name;
    nlohmann::json file;
    bool loads;
};
// A case prints as its name, so that CTest's name for it stays the same from run to run.
void PrintTo(const StoredMarker& testCase, std::ostream* out) { *out << testCase.name; }

class PendingUploadMarkerFile : public testing::TestWithParam<StoredMarker> {};

TEST_P(PendingUploadMarkerFile, LoadsOnlyWhenWholeOfTheCurrentSchemaAndNamingItsFolder) {
    TestFolder root;
    const auto folder = sessionFolder(root.path, collection(1));
    // The JSON is written straight to the marker's path, because save could not produce a wrong
    // type, a missing key or an array.
    write(PendingUploadMarker::url(folder), GetParam().file.dump());
    EXPECT_EQ(PendingUploadMarker::load(folder).has_value(), GetParam().loads);
}

// The Valid case puts this object in the folder of collection(1), so its collection_id has to be
// that session's id. Changing it here would break each case that expects to load.
const auto validMarker = nlohmann::json{{"schema", "pending-upload-1"},
                                  {"collection_id", "col_0000000000000001"},
                                  {"gaze_profile_id", "gp_7"},
                                  {"captured_at", "2026-12-14T06:00:00Z"}};

// Assigning through the key replaces a value that is there and adds one that is not, so the same
// helper makes both the LaterSchema and the ExtraKey case.
nlohmann::json markerWith(const char* key, nlohmann::json value) {
    auto copy = validMarker;
    copy[key] = std::move(value);
    return copy;
}

nlohmann::json markerWithout(const char* key) {
    auto copy = validMarker;
    copy.erase(key);
    return copy;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PendingUploadMarkerFile,
    testing::Values(StoredMarker{"Valid", validMarker, true},
                    StoredMarker{"ExtraKey", markerWith("note", "x"), true},
                    StoredMarker{"EmptyProfileAndTime",
                                 [] {
                                     // Both values stay strings, only empty ones, and the marker
                                     // still loads: loading asks for the key and its type here,
                                     // not for content. CapturedAtIsANumber is the counterpart
                                     // that fails on type.
                                     auto copy = markerWith("gaze_profile_id", "");
                                     copy["captured_at"] = "";
                                     return copy;
                                 }(),
                                 true},
                    StoredMarker{"LaterSchema", markerWith("schema", "pending-upload-2"), false},
                    StoredMarker{"SchemaInOtherCase", markerWith("schema", "Pending-Upload-1"), false},
                    StoredMarker{"NoSchema", markerWithout("schema"), false},
                    StoredMarker{"CapturedAtIsANumber", markerWith("captured_at", 5), false},
                    StoredMarker{"OtherFolder", markerWith("collection_id", "col_0000000000000002"), false},
                    StoredMarker{"NotAnObject", nlohmann::json::array(), false}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(PendingUploadMarker, MissingOrBrokenFileLoadsAsNothing) {
    TestFolder root;
    const auto folder = sessionFolder(root.path, collection(1));
    EXPECT_FALSE(PendingUploadMarker::load(folder));
    // JSON cut off after a key, as a half-written file would be, gives the same empty answer as no
    // file.
    write(PendingUploadMarker::url(folder), "{\"schema\":");
    EXPECT_FALSE(PendingUploadMarker::load(folder));
}

TEST(PendingUploadMarker, SavingIntoAMissingFolderThrowsAndCreatesNothing) {
    TestFolder root;
    // Only the path is built here. Using sessionFolder would give save a folder to write into.
    const auto folder = root.path / "sessions" / collection(1);
    EXPECT_ANY_THROW(PendingUploadMarker(collection(1), "gp_7", "t").save(folder));
    EXPECT_FALSE(fs::exists(folder));
}

TEST(PendingUploadMarker, SavingTwiceKeepsOnlyTheSecondAndNoTemporaryFile) {
    TestFolder root;
    const auto folder = sessionFolder(root.path, collection(1));
    PendingUploadMarker(collection(1), "gp_7", "2026-12-14T06:00:00Z").save(folder);
    const PendingUploadMarker second(collection(1), "gp_8", "2026-12-14T07:00:00Z");
    second.save(folder);
    EXPECT_EQ(PendingUploadMarker::load(folder), second);
    int entries = 0;
    // Counts whatever is in the folder, so a leftover temporary file under any name would make it
    // 2.
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++entries;
    EXPECT_EQ(entries, 1);
}

}  // namespace
