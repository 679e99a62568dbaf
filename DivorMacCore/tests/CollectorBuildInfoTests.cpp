/*
 * Checks how the collector's identity, version, build and code SHA are put together, judged and
 * written as JSON. resolve() takes an environment and an optional dictionary and fills each gap
 * with a default, so it gives a result for every input in the table. fromJSON() is strict by
 * contrast and throws on a missing or mistyped field. hasReleaseCodeSHA() tells a real commit hash
 * from placeholders such as "unknown".
 */
#include <gtest/gtest.h>

#include "DivorMacCore/Foundation/CollectorBuildInfo.h"

namespace {

using json = nlohmann::json;
using Environment = std::map<std::string, std::string>;

const std::string releaseSHA = "0123456789abcdef0123456789abcdef01234567";

// An empty optional means no dictionary at all, which is distinct from an empty JSON object; the
// table covers both.
struct ResolveCase {
    std::string name;
    Environment environment;
    std::optional<json> dictionary;
    CollectorBuildInfo expected;
};

}  // namespace

TEST(CollectorBuildInfo, Resolve) {
    const json full{{"CFBundleIdentifier", "org.example.collector"},
                    {"CFBundleShortVersionString", "2.3.4"},
                    {"CFBundleVersion", "77"},
                    {"ZoruzoCollectorCodeSHA", "from-settings"}};
    // The code SHA is looked up in the environment, then the dictionary, then the default, and an
    // empty text at either step counts as missing. Values are neither trimmed nor converted: " a b
    // " is kept whole, and a numeric build of 77 is dropped in favour of "4", not turned into
    // "77".
    const std::vector<ResolveCase> table{
        {"nothing at all", {}, std::nullopt, {"com.tandrel.DavozuVuzuVevar", "0.1.0", "4", "unknown"}},
        {"environment without dictionary", {{"ZORUZO_COLLECTOR_CODE_SHA", "abc"}}, std::nullopt,
         {"com.tandrel.DavozuVuzuVevar", "0.1.0", "4", "abc"}},
        {"dictionary only", {}, full, {"org.example.collector", "2.3.4", "77", "from-settings"}},
        {"environment wins", {{"ZORUZO_COLLECTOR_CODE_SHA", "from-env"}}, full,
         {"org.example.collector", "2.3.4", "77", "from-env"}},
        {"empty environment value falls back", {{"ZORUZO_COLLECTOR_CODE_SHA", ""}}, full,
         {"org.example.collector", "2.3.4", "77", "from-settings"}},
        {"spaces are kept", {{"ZORUZO_COLLECTOR_CODE_SHA", " a b "}}, full,
         {"org.example.collector", "2.3.4", "77", " a b "}},
        {"numbers and empty texts count as missing", {},
         json{{"CFBundleIdentifier", ""}, {"CFBundleShortVersionString", 2}, {"CFBundleVersion", 77},
              {"ZoruzoCollectorCodeSHA", true}},
         {"com.tandrel.DavozuVuzuVevar", "0.1.0", "4", "unknown"}},
        {"other variables are ignored", {{"CODE_SHA", "x"}}, json::object(),
         {"com.tandrel.DavozuVuzuVevar", "0.1.0", "4", "unknown"}},
    };
    for (const ResolveCase& c : table) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CollectorBuildInfo::resolve(c.environment, c.dictionary), c.expected);
    }
}

TEST(CollectorBuildInfo, ThisBuildsSettingsAreItsDictionary) {
    const json settings = CollectorBuildInfo::buildSettings();
    for (const char* key : {"CFBundleIdentifier", "CFBundleShortVersionString", "CFBundleVersion", "ZoruzoCollectorCodeSHA"}) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(settings.at(key).is_string());
    }
    // With an empty environment, the values can come only from the build settings or the defaults.
    const CollectorBuildInfo resolved = CollectorBuildInfo::resolve({}, settings);
    EXPECT_FALSE(resolved.bundleIdentifier.empty());
    EXPECT_FALSE(resolved.codeSHA.empty());
}

TEST(CollectorBuildInfo, ReleaseCodeSHA) {
    std::string upper = releaseSHA;
    // The cast to unsigned char is needed because std::toupper is undefined for negative values,
    // which a plain char may hold.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A release SHA is exactly 40 lowercase hex digits. The near misses have 39 digits, 41 digits,
    // and 40 characters ending in "g".
    const std::vector<std::pair<std::string, bool>> cases{
        {releaseSHA, true},         {"unknown", false},           {upper, false},
        {releaseSHA.substr(1), false}, {releaseSHA + "0", false}, {releaseSHA.substr(0, 39) + "g", false},
        {"", false},
    };
    for (const auto& [sha, release] : cases) {
        SCOPED_TRACE(sha);
        EXPECT_EQ((CollectorBuildInfo{"id", "1", "2", sha}.hasReleaseCodeSHA()), release);
    }
}

TEST(CollectorBuildInfo, JSONForm) {
    const CollectorBuildInfo info{"com.tandrel.DavozuVuzuVevar", "0.1.0", "4", releaseSHA};
    const json encoded = info.toJSON();
    EXPECT_EQ(encoded, (json{{"bundle_id", "com.tandrel.DavozuVuzuVevar"}, {"version", "0.1.0"}, {"build", "4"},
                             {"code_sha", releaseSHA}}));
    EXPECT_EQ(CollectorBuildInfo::fromJSON(encoded), info);
    json missing = encoded;
    missing.erase("build");
    EXPECT_THROW(CollectorBuildInfo::fromJSON(missing), CollectorBuildInfoDecodingError);
    // The same number in place of a text that resolve() would replace with a default is an error
    // here.
    json wrongType = encoded;
    wrongType["version"] = 1;
    EXPECT_THROW(CollectorBuildInfo::fromJSON(wrongType), CollectorBuildInfoDecodingError);
}
