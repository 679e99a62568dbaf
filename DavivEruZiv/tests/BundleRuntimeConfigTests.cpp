/*
 * Checks how settings shipped with the program reach a run: JSON text is decoded into optional
 * fields, the file is found from the program's own path, and start-up merges the fields into the
 * parsed command line. Most of it is driven by tables whose rows each become a named case.
 * Decoding tells a text that is no JSON object, which gives no configuration at all, from a single
 * unusable value, which only leaves its field unset. The merge depends on that difference, because
 * even an empty configuration changes the data directory.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "DavivEruZiv/Services/BundleRuntimeConfig.h"
#include "DavivEruZiv/Services/RuntimeError.h"
#include "DavivEruZiv/CommandLine/StartUp.h"
#include "DivorMacCore/tests/TestFolder.h"

namespace {

// Handed to the decoder explicitly, so the "~" cases do not depend on who runs the tests.
const std::string home = "/home/participant";

// An expected value of nullopt means that the text as a whole is refused; an empty
// BundleRuntimeConfig means that it was read and set nothing.
struct DecodeCase {
    std::string name;
    std::string bytes;
    std::optional<BundleRuntimeConfig> expected;
};

void PrintTo(const DecodeCase& c, std::ostream* out) { *out << c.name; }

BundleRuntimeConfig withPartSize(std::optional<std::int64_t> size) {
    BundleRuntimeConfig config;
    config.partSizeBytes = size;
    return config;
}

BundleRuntimeConfig withDataDir(const std::string& dataDir) {
    BundleRuntimeConfig config;
    config.dataDir = dataDir;
    return config;
}

// A part size must come out as a positive whole number: 8.9 becomes 8 and true becomes 1, while 0,
// -1, false, 1e300 and the text "8" leave it unset. A "~" alone or before a slash becomes the home
// folder, but "~other/x" stays as written. The address must parse as a URL, yet plain http to a
// remote host is let through at this stage. The rows use the home constant, which must stay
// defined above them in this file to be initialised first.
const std::vector<DecodeCase> decodeCases = {
    {"EveryKey",
     R"({"control_plane": "https://cp.example.org/base", "data_dir": "/srv/data", "mode": "grid",
         "head_bucket": "left", "part_size_bytes": 1048576, "unknown": [1, 2]})",
     BundleRuntimeConfig{"https://cp.example.org/base", "/srv/data", "grid", "left", 1048576}},
    {"EmptyObject", "{}", BundleRuntimeConfig{}},
    {"PartSizeAsDigitText", R"({"part_size_bytes": "8"})", withPartSize(std::nullopt)},
    {"PartSizeFractionDropped", R"({"part_size_bytes": 8.9})", withPartSize(8)},
    {"PartSizeZero", R"({"part_size_bytes": 0})", withPartSize(std::nullopt)},
    {"PartSizeNegative", R"({"part_size_bytes": -1})", withPartSize(std::nullopt)},
    {"PartSizeTrueIsOne", R"({"part_size_bytes": true})", withPartSize(1)},
    {"PartSizeFalseIsZero", R"({"part_size_bytes": false})", withPartSize(std::nullopt)},
    {"PartSizeBeyondAnInteger", R"({"part_size_bytes": 1e300})", withPartSize(std::nullopt)},
    {"DataDirAtHome", R"({"data_dir": "~/x"})", withDataDir(home + "/x")},
    {"DataDirHomeItself", R"({"data_dir": "~"})", withDataDir(home)},
    {"DataDirOfAnotherUserKept", R"({"data_dir": "~other/x"})", withDataDir("~other/x")},
    {"DataDirRelativeKept", R"({"data_dir": "../data"})", withDataDir("../data")},
    {"ValuesOfAnotherKind", R"({"control_plane": 1, "data_dir": null, "mode": ["grid"], "head_bucket": {}})",
     BundleRuntimeConfig{}},
    {"ControlPlaneThatIsNoURL", R"({"control_plane": "http://exa mple.org"})", BundleRuntimeConfig{}},
    {"ControlPlaneNotChecked", R"({"control_plane": "http://remote.example.org"})",
     BundleRuntimeConfig{"http://remote.example.org", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
    {"NotJSON", "mode = grid", std::nullopt},
    {"Array", R"([{"mode": "grid"}])", std::nullopt},
    {"Empty", "", std::nullopt},
};

class BundleRuntimeConfigDecode : public testing::TestWithParam<DecodeCase> {};

TEST_P(BundleRuntimeConfigDecode, Case) {
    const DecodeCase& c = GetParam();
    EXPECT_EQ(BundleRuntimeConfig::decode(c.bytes, home), c.expected);
}

INSTANTIATE_TEST_SUITE_P(CommandLine, BundleRuntimeConfigDecode, testing::ValuesIn(decodeCases),
                         [](const testing::TestParamInfo<DecodeCase>& c) { return c.param.name; });

TEST(BundleRuntimeConfig, IsReadFromTheShareFolderBesideTheProgram) {
    TestFolder prefix;
    std::filesystem::create_directories(prefix.path / "bin");
    std::filesystem::create_directories(prefix.path / "share" / "DavivEruZiv");
    // Only the folders are created and never the program, so being installed is judged without the
    // program's file. The same name under "build" does not count, although the share folder is
    // there too.
    const ProgramBundle installed{prefix.path / "bin" / "DavivEruZiv"};
    EXPECT_TRUE(installed.isInstalled());
    EXPECT_FALSE(ProgramBundle{prefix.path / "build" / "DavivEruZiv"}.isInstalled());
    EXPECT_FALSE(ProgramBundle{}.isInstalled());

    EXPECT_EQ(BundleRuntimeConfig::loadFromBundle(installed, home), std::nullopt) << "no file";
    std::ofstream(prefix.path / "share" / "DavivEruZiv" / "divor_config.json") << R"({"mode": "random"})";
    const auto loaded = BundleRuntimeConfig::loadFromBundle(installed, home);
    // An assertion that stops the test, because the next line dereferences the result.
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->mode, "random");

    std::filesystem::remove(prefix.path / "share" / "DavivEruZiv" / "divor_config.json");
    // On Linux a folder can be opened like a file and fails only when it is read, so a successful
    // open is not enough to go by.
    std::filesystem::create_directory(prefix.path / "share" / "DavivEruZiv" / "divor_config.json");
    EXPECT_EQ(BundleRuntimeConfig::loadFromBundle(installed, home), std::nullopt) << "a folder is no file";
}

TEST(BundleRuntimeConfig, DefaultDataDirectoryFollowsTheXDGDataHome) {
    // XDG_DATA_HOME counts only if it is an absolute path. When it is missing, empty or relative,
    // as with "rel", the folder is built from HOME, giving "/h/.local/share/...". A slash at its
    // end is not doubled.
    const struct {
        const char* name;
        BundleRuntimeConfig::Environment environment;
        const char* expected;
    } cases[] = {
        {"DataHome", {{"XDG_DATA_HOME", "/xdg/data"}, {"HOME", "/h"}},
         "/xdg/data/DavozuVuzuVevar/dataset_v25_headaware"},
        {"DataHomeWithSlash", {{"XDG_DATA_HOME", "/xdg/data/"}}, "/xdg/data/DavozuVuzuVevar/dataset_v25_headaware"},
        {"NoDataHome", {{"HOME", "/h"}}, "/h/.local/share/DavozuVuzuVevar/dataset_v25_headaware"},
        {"EmptyDataHome", {{"XDG_DATA_HOME", ""}, {"HOME", "/h"}},
         "/h/.local/share/DavozuVuzuVevar/dataset_v25_headaware"},
        {"RelativeDataHomeIgnored", {{"XDG_DATA_HOME", "rel"}, {"HOME", "/h"}},
         "/h/.local/share/DavozuVuzuVevar/dataset_v25_headaware"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BundleRuntimeConfig::defaultDataDirectory(c.environment), c.expected);
    }
    // Without HOME, or with a relative one, the user database says where home is.
    EXPECT_EQ(BundleRuntimeConfig::homeFolder({}).front(), '/');
    // A relative HOME must be treated as if it were missing, so both calls give the same folder
    // whatever the machine's own answer is.
    EXPECT_EQ(BundleRuntimeConfig::homeFolder({{"HOME", "relative/home"}}), BundleRuntimeConfig::homeFolder({}));
}

// Relative text is joined to the base and then tidied: "../data" on "/a/b" gives "/a/data", and
// "./x/../y/" gives "/a/b/y" without the last slash. Empty text means the base itself. A "~" is an
// ordinary folder name here, since expanding it belongs to decoding.
TEST(BundleRuntimeConfig, ResolveDataRoot) {
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"../data", "/a/data"},
        {"./x/../y/", "/a/b/y"},
        {"/srv/data", "/srv/data"},
        {"/srv/data/", "/srv/data"},
        {"~/data", "/a/b/~/data"},
        {"", "/a/b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(BundleRuntimeConfig::resolveDataRoot(c.text, "/a/b").string(), c.expected);
    }
}

// Start-up's merge of a bundle configuration into the parsed command line.
struct MergeCase {
    std::string name;
    std::vector<std::string> arguments;
    std::optional<BundleRuntimeConfig> configuration;
    // Matters when there is no configuration: an installed program then takes the default data
    // directory, any other keeps the command line's own default.
    bool installed = false;
    // Left empty in the rows that expect an error, which never get as far as calling it.
    std::function<void(const Arguments&)> check;
    // Text here means that the merge must throw a RuntimeError with exactly this description.
    std::string error = "";
};

void PrintTo(const MergeCase& c, std::ostream* out) { *out << c.name; }

const std::string defaultDir = "/xdg/DavozuVuzuVevar/dataset_v25_headaware";
// Positional values in the order control plane, data directory, mode, head bucket, part size. Each
// differs from what the command line would have by default, so a field that was not merged shows
// up.
const BundleRuntimeConfig fullConfig{"https://cp.example.org", "/configured", "random", "right", 4096};

// Sets the one value that the merge itself checks. An empty label, or one with a comma, line feed
// or carriage return, is refused, but only if it would be used: with --head-bucket on the command
// line the same "a,b" passes unnoticed.
BundleRuntimeConfig onlyHeadBucket(const std::string& bucket) {
    BundleRuntimeConfig config;
    config.headBucket = bucket;
    return config;
}

// The order of precedence is the command line, then the configuration, then the default. Whether
// an option was given is judged by its presence among the arguments, not by its value.
const std::vector<MergeCase> mergeCases = {
    {"NoConfigurationOutsideAnInstall", {}, std::nullopt, false,
     [](const Arguments& a) { EXPECT_EQ(a.config.dataDir, "../dataset_v25_headaware"); }},
    {"NoConfigurationInstalled", {}, std::nullopt, true,
     [](const Arguments& a) { EXPECT_EQ(a.config.dataDir, defaultDir); }},
    {"NoConfigurationInstalledDataDirGiven", {"--data-dir", "mine"}, std::nullopt, true,
     [](const Arguments& a) { EXPECT_EQ(a.config.dataDir, "mine"); }},
    {"ConfigurationFillsEverything", {}, fullConfig, false,
     [](const Arguments& a) {
         EXPECT_EQ(a.onboarding.controlPlane, "https://cp.example.org");
         EXPECT_EQ(a.onboarding.partSizeBytes, 4096);
         EXPECT_EQ(a.config.mode, "random");
         EXPECT_EQ(a.config.headBucket, "right");
         EXPECT_EQ(a.config.dataDir, "/configured");
     }},
    {"CommandLineWins",
     {"--control-plane", "https://cli.example.org", "--part-size-bytes", "7", "--mode", "grid", "--head-bucket",
      "up", "--data-dir", "cli"},
     fullConfig, true,
     [](const Arguments& a) {
         EXPECT_EQ(a.onboarding.controlPlane, "https://cli.example.org");
         EXPECT_EQ(a.onboarding.partSizeBytes, 7);
         EXPECT_EQ(a.config.mode, "grid");
         EXPECT_EQ(a.config.headBucket, "up");
         EXPECT_EQ(a.config.dataDir, "cli");
     }},
    {"TokensAsValuesOfAnotherOptionCount", {"--email", "--mode", "--retention-option", "--data-dir"}, fullConfig, false,
     [](const Arguments& a) {
         // Here "--mode" is the value of --email and "--data-dir" the value of --retention-option.
         // The merge still counts both as given, so the configured "random" and "/configured" are
         // not taken. Nothing mentions --head-bucket, so "right" is.
         EXPECT_EQ(a.config.mode, "full");
         EXPECT_EQ(a.config.dataDir, "../dataset_v25_headaware");
         EXPECT_EQ(a.config.headBucket, "right");
     }},
    {"EmptyConfigurationTakesTheDefaultDataDirectoryAnywhere", {}, BundleRuntimeConfig{}, false,
     [](const Arguments& a) {
         // The row is not an installed one, but a configuration without a data directory still
         // leads to the default one, unlike having no configuration.
         EXPECT_EQ(a.config.dataDir, defaultDir);
         EXPECT_FALSE(a.onboarding.controlPlane);
         EXPECT_EQ(a.config.mode, "full");
     }},
    {"ModeIsNotChecked", {}, BundleRuntimeConfig{std::nullopt, std::nullopt, "bogus", std::nullopt, std::nullopt},
     false, [](const Arguments& a) { EXPECT_EQ(a.config.mode, "bogus"); }},
    {"HeadBucketWithComma", {}, onlyHeadBucket("a,b"), false, {},
     "head_bucket in divor_config.json must be a nonempty CSV-safe label"},
    {"HeadBucketEmpty", {}, onlyHeadBucket(""), false, {},
     "head_bucket in divor_config.json must be a nonempty CSV-safe label"},
    {"HeadBucketWithLineFeed", {}, onlyHeadBucket("a\nb"), false, {},
     "head_bucket in divor_config.json must be a nonempty CSV-safe label"},
    {"HeadBucketWithCarriageReturn", {}, onlyHeadBucket("a\r"), false, {},
     "head_bucket in divor_config.json must be a nonempty CSV-safe label"},
    {"UnusableHeadBucketOverriddenOnTheCommandLine", {"--head-bucket", "center"}, onlyHeadBucket("a,b"), false,
     [](const Arguments& a) { EXPECT_EQ(a.config.headBucket, "center"); }},
};

class StartUpBundleMerge : public testing::TestWithParam<MergeCase> {};

TEST_P(StartUpBundleMerge, Case) {
    const MergeCase& c = GetParam();
    Arguments arguments = Arguments::parse(c.arguments);
    // The parser takes the arguments without the program's name, while the merge expects the full
    // vector with the program first.
    std::vector<std::string> argumentVector{"/usr/bin/DavivEruZiv"};
    argumentVector.insert(argumentVector.end(), c.arguments.begin(), c.arguments.end());
    const StartUp::BundleFacts bundle{c.configuration, c.installed, defaultDir};
    if (!c.error.empty()) {
        try {
            StartUp::applyBundleConfiguration(arguments, argumentVector, bundle);
            // Reached only if nothing was thrown. An exception of another type is not caught here
            // and fails the test by itself.
            ADD_FAILURE() << "expected: " << c.error;
        } catch (const RuntimeError& error) {
            EXPECT_EQ(error.description(), c.error);
        }
        // Returns before the check, because calling an empty std::function would throw.
        return;
    }
    StartUp::applyBundleConfiguration(arguments, argumentVector, bundle);
    c.check(arguments);
}

INSTANTIATE_TEST_SUITE_P(CommandLine, StartUpBundleMerge, testing::ValuesIn(mergeCases),
                         [](const testing::TestParamInfo<MergeCase>& c) { return c.param.name; });

}  // namespace
