/*
 * Pins what a collection manifest must contain and how it travels as JSON. One helper builds a
 * complete manifest and another a blank one; the validation tests start from these and compare the
 * full list of issues, so a lost issue and an extra one both fail. The JSON tests check the
 * written layout, a round trip through bytes, and the refusal of damaged input or of a number that
 * JSON cannot hold.
 */
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "DivorMacCore/Protocol/CollectionManifest.h"
#include "DivorMacCore/Foundation/JSONText.h"

using nlohmann::json;

namespace {

// The digest check wants exactly 64 lowercase hex digits; 'c' qualifies, while the same length in
// 'C' is refused in a case below.
const std::string wellFormedDigest(64, 'c');

// A manifest as a release build uploads it: nothing to report.
CollectionManifest releaseManifest() {
    // The camera facts stay unset: validation tolerates that, and the JSON layout test relies on
    // their keys being absent.
    HostFacts host;
    host.osVersion = "Debian GNU/Linux 12 (bookworm) 6.1.0";
    host.hardwareModel = "ThinkPad X1";
    host.displayResolutionPixels = std::vector<std::int64_t>{2880, 1800};
    host.displayBackingScale = 2.0;
    // The initialisers are positional, so reordering the manifest's fields would shift values
    // without a name to warn of it. The collection and session ids hold the same text, so swapping
    // those two would change nothing here.
    return {CollectionManifest::currentSchemaVersion,
            "col_1",
            "gp_1",
            "col_1",
            "2025-03-14T09:30:05Z",
            {"com.tandrel.DavozuVuzuVevar", "0.1.0", "4", std::string(40, 'a')},
            host,
            {"cr_1", "consent-v3", std::string(64, 'b'), "keep_1y", "2025-03-14T09:00:00Z"},
            {{"video.mp4", 1000, wellFormedDigest},
             {"labels.csv", 200, wellFormedDigest},
             {"config.json", 30, wellFormedDigest}},
            {"complete", true, 900, 900, 900}};
}

// The zero counts and the false hint draw no issue from validation; the empty texts, the default
// host facts and the empty file list do.
CollectionManifest blankManifest() {
    return {"", "", "", "", "", {"", "", "", ""}, HostFacts{}, {"", "", "", "", ""}, {}, {"", false, 0, 0, 0}};
}

}  // namespace

TEST(CollectionManifestValidate, ReleaseManifestHasNoIssues) { EXPECT_TRUE(releaseManifest().validate().empty()); }

TEST(CollectionManifestValidate, AllBlankManifestGivesEveryIssueInOrder) {
    // An empty commit shows up as empty parentheses, and an empty file list is reported once as
    // such and again for each of the three canonical files. consent.recorded_at is blank too but
    // has no line here, as validation ignores it.
    const std::vector<std::string> expected = {
        "schema_version is missing",
        "collection_id is missing",
        "gaze_profile_id is missing",
        "session_id is missing",
        "created_at is missing",
        "collector.bundle_id is missing",
        "collector.version is missing",
        "collector.build is missing",
        "collector.code_sha is not a 40-hex commit ()",
        "host.os_version is missing",
        "host.hardware_model is missing",
        "host.display_resolution_pixels is missing",
        "host.display_backing_scale is missing",
        "consent.consent_record_id is missing",
        "consent.policy_version is missing",
        "consent.policy_hash is missing",
        "consent.retention_option_id is missing",
        "files is empty",
        "files is missing the canonical artifact video.mp4",
        "files is missing the canonical artifact labels.csv",
        "files is missing the canonical artifact config.json",
        "completion.status is missing",
    };
    EXPECT_EQ(blankManifest().validate(), expected);
}

struct ManifestCase {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing; each gets a
    // fresh release manifest and edits it in place.
    void (*change)(CollectionManifest&);
    // Empty for a change that validation tolerates, so the table pins the limits of the checks as
    // well as their findings.
    std::vector<std::string> issues;
};

// Readable test names in ctest's listing instead of the bytes of the case.
void PrintTo(const ManifestCase& testCase, std::ostream* out) { *out << testCase.name; }

class ManifestIssue : public testing::TestWithParam<ManifestCase> {};

TEST_P(ManifestIssue, OneChangeGivesExactlyItsIssues) {
    CollectionManifest manifest = releaseManifest();
    GetParam().change(manifest);
    EXPECT_EQ(manifest.validate(), GetParam().issues);
}

// Blankness and format are judged differently. A text made only of spaces, tabs or line breaks
// counts as missing, yet the commit is not trimmed before its check: 40 valid digits plus one
// space make 41 characters and are refused, with the space kept in the message. Upper case is
// refused in commits, digests and canonical file names alike.
INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestIssue,
    testing::Values(
        ManifestCase{"UnknownCodeSHA",
                     [](CollectionManifest& m) { m.collector.codeSHA = "unknown"; },
                     {"collector.code_sha is not a 40-hex commit (unknown)"}},
        ManifestCase{"CodeSHAWithTrailingSpace",
                     [](CollectionManifest& m) { m.collector.codeSHA.assign(40, 'a').append(" "); },
                     {"collector.code_sha is not a 40-hex commit (" + std::string(40, 'a') + " )"}},
        ManifestCase{"UppercaseCodeSHA",
                     [](CollectionManifest& m) { m.collector.codeSHA = std::string(40, 'A'); },
                     {"collector.code_sha is not a 40-hex commit (" + std::string(40, 'A') + ")"}},
        ManifestCase{
            "SessionIDOfSpaces", [](CollectionManifest& m) { m.sessionID = "   "; }, {"session_id is missing"}},
        ManifestCase{"StatusOfLineBreaksAndTabs",
                     [](CollectionManifest& m) { m.completion.status = "\n\t\r\n"; },
                     {"completion.status is missing"}},
        ManifestCase{"SchemaVersionOfAnotherVersionIsNotChecked",
                     [](CollectionManifest& m) { m.schemaVersion = "collection-manifest-9"; },
                     {}},
        ManifestCase{"OneResolutionInteger",
                     [](CollectionManifest& m) { m.host.displayResolutionPixels = std::vector<std::int64_t>{1}; },
                     {"host.display_resolution_pixels is missing"}},
        ManifestCase{"ThreeResolutionIntegers",
                     [](CollectionManifest& m) {
                         // Exactly two integers are required; one or three give the same text as
                         // none at all.
                         m.host.displayResolutionPixels = std::vector<std::int64_t>{1, 2, 3};
                     },
                     {"host.display_resolution_pixels is missing"}},
        ManifestCase{"BackingScaleZeroPasses", [](CollectionManifest& m) { m.host.displayBackingScale = 0.0; }, {}},
        ManifestCase{"NoBackingScale",
                     [](CollectionManifest& m) { m.host.displayBackingScale.reset(); },
                     {"host.display_backing_scale is missing"}},
        ManifestCase{"LabelsInOtherCase",
                     [](CollectionManifest& m) { m.files[1].path = "labels.CSV"; },
                     {"files is missing the canonical artifact labels.csv"}},
        ManifestCase{"UppercaseDigestOnOneFile",
                     [](CollectionManifest& m) { m.files[2].sha256 = std::string(64, 'C'); },
                     {"files[config.json].sha256 is not a lowercase 64-hex digest"}},
        ManifestCase{"ShortDigests",
                     [](CollectionManifest& m) {
                         m.files[0].sha256 = "abc";
                         m.files[1].sha256 = "";
                     },
                     {"files[video.mp4].sha256 is not a lowercase 64-hex digest",
                      "files[labels.csv].sha256 is not a lowercase 64-hex digest"}},
        ManifestCase{"ExtraAndDuplicateFilesAreNotChecked",
                     [](CollectionManifest& m) {
                         // The copied entry and the new one carry well-formed digests, so the
                         // empty issue list speaks only for the duplicate path and the extra file.
                         m.files.push_back(m.files[0]);
                         m.files.push_back({"timing.csv", 1, std::string(64, 'd')});
                     },
                     {}},
        ManifestCase{"BlankConsentHash",
                     [](CollectionManifest& m) { m.consent.policyHash = " "; },
                     {"consent.policy_hash is missing"}},
        ManifestCase{"RecordedAtIsNotChecked", [](CollectionManifest& m) { m.consent.recordedAt = ""; }, {}}),
    [](const testing::TestParamInfo<ManifestCase>& caseInfo) { return std::string(caseInfo.param.name); });

TEST(CollectionManifestJSON, SortedPrettyKeysWithPlainSlashesAndNoAbsentCameraFacts) {
    CollectionManifest manifest = releaseManifest();
    // JSON permits a slash to be written with a backslash before it; this path would make such
    // escaping visible.
    manifest.files.push_back({"sessions/a", 1, wellFormedDigest});
    const std::string bytes = manifest.jsonData();
    EXPECT_NE(bytes.find("\"sessions/a\""), std::string::npos);
    EXPECT_EQ(bytes.find("\\/"), std::string::npos);
    EXPECT_NE(bytes.find('\n'), std::string::npos) << "pretty-printed";
    for (const char* absent : {"camera_name", "camera_unique_id", "camera_resolution"}) {
        EXPECT_EQ(bytes.find(absent), std::string::npos) << absent;
    }
    // Top-level keys appear in ascending order.
    const std::vector<std::string> keys = {"collection_id",  "collector", "completion",      "consent",
                                           "created_at",     "files",     "gaze_profile_id", "host",
                                           "schema_version", "session_id"};
    // Zero is a usable start: the opening brace stands at 0, so the first key's line break is
    // found at 1 or later.
    std::size_t last = 0;
    for (const auto& key : keys) {
        // The line break and the two spaces tie the match to the top level; nested keys are
        // indented further and cannot match.
        const std::size_t at = bytes.find("\n  \"" + key + "\"");
        ASSERT_NE(at, std::string::npos) << key;
        EXPECT_GT(at, last) << key;
        last = at;
    }
    const json object = manifest.jsonObject();
    EXPECT_EQ(object.at("schema_version"), "collection-manifest-1");
    EXPECT_EQ(object.at("collector").at("code_sha"), std::string(40, 'a'));
    EXPECT_EQ(object.at("completion").at("client_training_ready_hint"), true);
    EXPECT_EQ(object.at("files").at(0).at("size_bytes"), 1000);
    EXPECT_EQ(object.at("consent").at("recorded_at"), "2025-03-14T09:00:00Z");
}

TEST(CollectionManifestJSON, DecodingItsOwnBytesGivesTheSameManifest) {
    CollectionManifest manifest = releaseManifest();
    manifest.host.cameraName = "Integrated Camera";
    manifest.host.cameraResolution = std::vector<std::int64_t>{1920, 1080};
    // 18446744073709551615 fits neither a signed 64-bit integer nor, exactly, a double, so
    // equality holds only if the size stays unsigned in both directions.
    manifest.files[0].sizeBytes = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(CollectionManifest::decode(manifest.jsonData()), manifest);
    EXPECT_EQ(CollectionManifest::decode(releaseManifest().jsonData()), releaseManifest());
}

TEST(CollectionManifestJSON, DecodingRefusesAMissingOrMistypedKey) {
    const json good = releaseManifest().toJSON();
    // Each entry is a fresh copy of the good document with one fault, built by a lambda that is
    // called on the spot.
    const std::vector<std::pair<std::string, json>> broken = {
        {"no completion",
         [&] {
             json j = good;
             j.erase("completion");
             return j;
         }()},
        {"status as number",
         [&] {
             json j = good;
             j["completion"]["status"] = 1;
             return j;
         }()},
        {"no host os",
         [&] {
             json j = good;
             j["host"].erase("os_version");
             return j;
         }()},
        {"no consent time",
         [&] {
             // validate accepts an empty recorded_at, but decoding still needs the key to be
             // there.
             json j = good;
             j["consent"].erase("recorded_at");
             return j;
         }()},
        {"negative size",
         [&] {
             // nlohmann's plain conversion would turn -1 into a huge unsigned number, so the
             // decoder has to check the sign itself.
             json j = good;
             j["files"][0]["size_bytes"] = -1;
             return j;
         }()},
        {"hint as text",
         [&] {
             json j = good;
             j["completion"]["client_training_ready_hint"] = "true";
             return j;
         }()},
        {"no code sha",
         [&] {
             json j = good;
             j["collector"].erase("code_sha");
             return j;
         }()},
    };
    for (const auto& [name, document] : broken) {
        SCOPED_TRACE(name);
        EXPECT_ANY_THROW(CollectionManifest::decode(document.dump()));
    }
    json extra = good;
    // Unknown keys are ignored, so a document with added keys still decodes to the same manifest.
    extra["unknown_key"] = 1;
    EXPECT_EQ(CollectionManifest::fromJSON(extra), releaseManifest());
    EXPECT_ANY_THROW(CollectionManifest::decode("not json"));
}

TEST(CollectionManifestJSON, NonFiniteBackingScaleIsAnEncodingError) {
    CollectionManifest manifest = releaseManifest();
    // JSON has no infinity, and nlohmann would write null in its place; the error keeps such a
    // scale from being lost silently.
    manifest.host.displayBackingScale = std::numeric_limits<double>::infinity();
    EXPECT_THROW(manifest.jsonData(), JSONEncodingError);
}
