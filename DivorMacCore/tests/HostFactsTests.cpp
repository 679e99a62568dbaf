/*
 * Checks how the description of a machine is built from os-release text, the DMI product name and
 * the kernel release, extended with display and camera facts from a session configuration, and
 * carried to and from JSON. currentMachine accepts a root folder, so a test can plant its own file
 * tree, but the kernel release still comes from the running system and the expected text asks
 * uname as well. Facts about display and camera are optional: unusable values leave them unset,
 * and unset ones do not appear in the JSON.
 */
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <limits>

#include "DivorMacCore/Foundation/HostFacts.h"
#include "DivorMacCore/Foundation/JSONText.h"
#include "DivorMacCore/tests/TestFiles.h"
#include "DivorMacCore/tests/TestFolder.h"

namespace {

using json = nlohmann::json;

void writeWithFolders(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    TestFiles::writeFile(path, text);
}

std::string kernel() {
    // Zeroed first, so a failing uname would give an empty string and not stray memory.
    utsname names{};
    uname(&names);
    return names.release;
}

// nullopt means the file is not created at all, which is a different case from a file holding only
// blanks.
struct MachineCase {
    std::string name;
    std::optional<std::string> etcOSRelease;
    std::optional<std::string> libOSRelease;
    std::optional<std::string> productName;
    std::string osVersion;
    std::string hardwareModel;
};

}  // namespace

TEST(HostFacts, DescribesTheMachineFromOSReleaseDMIAndKernel) {
    // The end of each expected osVersion, including the closing parenthesis that the table entries
    // leave open.
    const std::string k = ", kernel " + kernel() + ")";
    // NAME and VERSION_ID form the front and PRETTY_NAME the part in parentheses, so the second
    // row gives "Fedora 40 (Fedora Linux 40, kernel ...)". Without NAME or PRETTY_NAME, "Linux"
    // stands in its place. A product name that is blank or absent becomes "unknown", and the
    // invalid byte 0xFF becomes U+FFFD, the bytes EF BF BD.
    const std::vector<MachineCase> table{
        {"debian",
         "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n",
         std::nullopt, "ThinkPad X1 Carbon Gen 11\n", "Debian GNU/Linux 12 (Debian GNU/Linux 12 (bookworm)" + k,
         "ThinkPad X1 Carbon Gen 11"},
        {"fallback os-release, unquoted and single-quoted values", std::nullopt,
         "NAME=Fedora\nVERSION_ID=40\n# comment\nPRETTY_NAME='Fedora Linux 40'\n", "  \n",
         "Fedora 40 (Fedora Linux 40" + k, "unknown"},
        {"nothing to read", std::nullopt, std::nullopt, std::nullopt, "Linux (Linux" + k, "unknown"},
        {"escapes and broken bytes", "NAME=\"My \\\"OS\\\"\"\n", std::nullopt, "Model \xff\n",
         "My \"OS\" (Linux" + k, "Model \xEF\xBF\xBD"},
    };
    for (const MachineCase& c : table) {
        SCOPED_TRACE(c.name);
        TestFolder root;
        if (c.etcOSRelease) writeWithFolders(root.path / "etc/os-release", *c.etcOSRelease);
        if (c.libOSRelease) writeWithFolders(root.path / "usr/lib/os-release", *c.libOSRelease);
        if (c.productName) writeWithFolders(root.path / "sys/class/dmi/id/product_name", *c.productName);
        const HostFacts facts = HostFacts::currentMachine(root.path);
        EXPECT_EQ(facts.osVersion, c.osVersion);
        EXPECT_EQ(facts.hardwareModel, c.hardwareModel);
        EXPECT_EQ(facts.toJSON(), (json{{"os_version", c.osVersion}, {"hardware_model", c.hardwareModel}}));
        // Bytes that are not valid UTF-8 cannot be written as JSON text, so this depends on the
        // replacement of the broken byte.
        EXPECT_NO_THROW(JSONText::compact(facts.toJSON()));
    }
}

TEST(HostFacts, ThisMachineHasOnlyItsOwnFacts) {
    const HostFacts facts = HostFacts::currentMachine();
    EXPECT_FALSE(facts.osVersion.empty());
    EXPECT_FALSE(facts.hardwareModel.empty());
    const json encoded = facts.toJSON();
    EXPECT_EQ(encoded.size(), 2u);
    // An empty configuration adds nothing and is no error.
    EXPECT_EQ(HostFacts::fromSessionConfig(json::object()), facts);
}

TEST(HostFacts, SessionConfigSuppliesDisplayAndCamera) {
    const json config{{"monitor_name", "Built-in Display"},
                      {"screen_resolution", {3024, 1964}},
                      {"screen_size_points", {1512.9, "x", true, -2.7, 982}},
                      {"screen_backing_scale", 2},
                      {"camera_name", "Integrated Camera"},
                      {"camera_unique_id", "usb-0000:00:14.0-8"},
                      {"camera_resolution", json::array()},
                      {"os_version", "ignored"}};
    const HostFacts facts = HostFacts::fromSessionConfig(config);
    // The configuration carries an os_version too, but the machine's own value wins.
    EXPECT_EQ(facts.osVersion, HostFacts::currentMachine().osVersion);
    EXPECT_EQ(facts.displayName, "Built-in Display");
    EXPECT_EQ(facts.displayResolutionPixels, (std::vector<std::int64_t>{3024, 1964}));
    // Fractions are cut toward zero, 1512.9 to 1512 and -2.7 to -2, while the string and the
    // boolean are dropped. Five entries thus become three, and positions may shift.
    EXPECT_EQ(facts.displayPointSize, (std::vector<std::int64_t>{1512, -2, 982}));
    EXPECT_EQ(facts.displayBackingScale, 2.0);
    EXPECT_EQ(facts.cameraName, "Integrated Camera");
    EXPECT_EQ(facts.cameraUniqueID, "usb-0000:00:14.0-8");
    // An empty array gives a list that is present but empty, not an unset one.
    EXPECT_EQ(facts.cameraResolution, std::vector<std::int64_t>{});

    const json wrongTypes{{"monitor_name", 3},         {"screen_resolution", "3024x1964"},
                          {"screen_backing_scale", "2"}, {"camera_name", nullptr},
                          {"camera_resolution", json::array({"w", nullptr, json::object()})}};
    // Values of the wrong type are passed over without an exception, as if the key were absent.
    const HostFacts bare = HostFacts::fromSessionConfig(wrongTypes);
    EXPECT_FALSE(bare.displayName || bare.displayResolutionPixels || bare.displayBackingScale || bare.cameraName);
    // Here the value is an array, so the field is set even though none of its elements is usable.
    EXPECT_EQ(bare.cameraResolution, std::vector<std::int64_t>{});
}

TEST(HostFacts, JSONForm) {
    const HostFacts facts{"Debian GNU/Linux 12", "ThinkPad", "eDP-1", std::vector<std::int64_t>{2880, 1800},
                          std::vector<std::int64_t>{1440, 900}, 2.0, "Integrated Camera", "cam-1",
                          std::vector<std::int64_t>{1920, 1080}};
    const json encoded = facts.toJSON();
    EXPECT_EQ(encoded.size(), 9u);
    EXPECT_EQ(encoded.at("display_size_points"), json({1440, 900}));
    EXPECT_EQ(HostFacts::fromJSON(encoded), facts);
    // Only these two keys are required; the other seven may be missing.
    EXPECT_EQ(HostFacts::fromJSON(json{{"os_version", "x"}, {"hardware_model", "y"}}), (HostFacts{"x", "y"}));

    json missing = encoded;
    missing.erase("hardware_model");
    EXPECT_THROW(HostFacts::fromJSON(missing), HostFactsDecodingError);

    HostFacts nan = facts;
    // JSON has no number for infinity, so toJSON itself must refuse it.
    nan.displayBackingScale = std::numeric_limits<double>::infinity();
    EXPECT_THROW(nan.toJSON(), JSONEncodingError);
}
