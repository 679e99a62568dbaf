/*
 * Checks how monitors and cameras are listed as text and how one of them is chosen, with or
 * without an explicit index. The listing and choice tests feed hand-built descriptions to
 * DeviceSelection, so they need no devices; the two discovery tests at the end ask Qt for its
 * screens. Those two depend on whether the process has a QGuiApplication: one needs a process
 * without any and moves to a child if necessary, the other creates its own.
 */
#include <gtest/gtest.h>

#include <QGuiApplication>

#include <sstream>
#include <string>
#include <variant>

#include "DivorCaptureEngine/CaptureContracts.h"
#include "DivorCaptureEngine/DeviceSelection.h"
#include "DivorMacCore/tests/ChildTestRun.h"

namespace {

// Derives the pixel sizes from points and scale, while the tests expect literal numbers, so the
// conversion is checked along with the layout: 1512 points at scale 2 must print as 3024.
MonitorDescription monitor(int index, std::string name, int widthPoints, int heightPoints, double scale,
                           std::uint32_t id, bool builtIn, bool primary) {
    return {index,
            std::move(name),
            widthPoints,
            heightPoints,
            DisplayGeometry::backingPixels(widthPoints, scale),
            DisplayGeometry::backingPixels(heightPoints, scale),
            scale,
            id,
            builtIn,
            primary};
}

TEST(MonitorListing, LinesFollowTheFixedLayout) {
    // The first monitor is both built-in and primary but gets only the built-in label; the second
    // is primary alone and gets the fallback label; the third is neither and gets none. Its index
    // 3 shows that the stored index is printed, not the position in the list, and its id is the
    // largest 32-bit value, which a signed conversion would print as -1.
    const auto lines = DeviceSelection::monitorListing({
        monitor(0, "Built-in Panel", 1512, 982, 2, 69, true, true),
        monitor(1, "DELL U2720Q", 1920, 1080, 1, 70, false, true),
        monitor(3, "screen", 1280, 1024, 1.25, 4294967295u, false, false),
    });
    const std::vector<std::string> expected{
        "3 monitor(s) detected:",
        "  [0] Built-in Panel 3024x1964 backing_px (1512x982 points @2.00x) display_id=69 default=built-in",
        "  [1] DELL U2720Q 1920x1080 backing_px (1920x1080 points @1.00x) display_id=70 fallback=primary",
        "  [3] screen 1600x1280 backing_px (1280x1024 points @1.25x) display_id=4294967295",
    };
    EXPECT_EQ(lines, expected);
}

TEST(MonitorListing, NoDisplaysPrintsOnlyTheCount) {
    EXPECT_EQ(DeviceSelection::monitorListing({}), std::vector<std::string>{"0 monitor(s) detected:"});
}

CameraInfo camera(int index, std::string name, std::string id, bool builtIn, bool continuity, bool deskView) {
    CameraInfo c;
    c.index = index;
    c.device.localizedName = std::move(name);
    c.device.uniqueID = std::move(id);
    c.device.isBuiltInType = builtIn;
    c.device.isContinuityCamera = continuity;
    c.device.isDeskViewType = deskView;
    return c;
}

TEST(CameraListing, LabelsFollowTheKinds) {
    // Continuity hides the built-in label, as "Phone" has both flags and shows one. Continuity and
    // desk-view are joined by a comma, and a camera with no flag gets no brackets at all.
    const auto lines = DeviceSelection::cameraListing({
        camera(0, "Integrated Camera", "usb-0000:00:14.0-5", true, false, false),
        camera(1, "Desk", "d", false, false, true),
        camera(2, "HD Pro Webcam C920", "usb-0000:00:14.0-2", false, false, false),
        camera(3, "Phone", "p", true, true, false),
        camera(4, "Phone Desk", "pd", false, true, true),
    });
    const std::vector<std::string> expected{
        "5 camera(s) detected:",
        "  [0] Integrated Camera id=usb-0000:00:14.0-5 [built-in]",
        "  [1] Desk id=d [desk-view]",
        "  [2] HD Pro Webcam C920 id=usb-0000:00:14.0-2",
        "  [3] Phone id=p [continuity]",
        "  [4] Phone Desk id=pd [continuity,desk-view]",
    };
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(DeviceSelection::cameraListing({}), std::vector<std::string>{"0 camera(s) detected:"});
}

// `card` and `busInfo` become the camera's name and unique id; `line` is the complete line
// expected for it.
struct HostileCameraCase {
    std::string name;
    std::string card;
    std::string busInfo;
    std::string line;
};

// GoogleTest finds this overload through the argument's namespace, so it has to stay in the same
// namespace as the struct.
void PrintTo(const HostileCameraCase& c, std::ostream* out) { *out << c.name; }

class HostileCameraListing : public testing::TestWithParam<HostileCameraCase> {};

// A device names itself: nothing it says may start a line of its own or reach
// the terminal as a control sequence.
TEST_P(HostileCameraListing, PrintsTheNamesEscapedOnTheCamerasOwnLine) {
    const auto lines =
        DeviceSelection::cameraListing({camera(0, GetParam().card, GetParam().busInfo, false, false, false)});
    // Stops the test if the header or the camera's line is missing, since lines[1] is read next.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], GetParam().line);
    // The cast matters where char is signed: bytes from 0x80 up would turn negative and fail the
    // bound although they are no control characters.
    for (const char c : lines[1]) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << "a control character is printed";
}

// The expected text holds a visible escape for each refused character: a line break becomes a
// backslash and an n, the byte 0x1b becomes the four characters \x1b, and a byte that is not valid
// UTF-8 is shown in hexadecimal. Ordinary names must come through untouched.
INSTANTIATE_TEST_SUITE_P(
    CameraListing, HostileCameraListing,
    testing::Values(HostileCameraCase{"LineBreakInTheCard", "Cam\n1 camera(s) detected:", "usb-1",
                                      "  [0] Cam\\n1 camera(s) detected: id=usb-1"},
                    HostileCameraCase{"TerminalEscapeInTheCard", "Cam\x1b]0;owned\x07", "usb-1",
                                      "  [0] Cam\\x1b]0;owned\\x07 id=usb-1"},
                    HostileCameraCase{"CarriageReturnInTheBus", "Cam", "usb-1\r  [1] Fake",
                                      "  [0] Cam id=usb-1\\r  [1] Fake"},
                    HostileCameraCase{"BidirectionalOverride", "Cam\u202Eevil", "usb-1",
                                      "  [0] Cam\\u202eevil id=usb-1"},
                    HostileCameraCase{"NotUTF8", "Cam\xff", "usb-1", "  [0] Cam\\xff id=usb-1"},
                    HostileCameraCase{"PlainNamesStayAsTheyAre", "HD Pro Webcam C920", "usb-0000:00:14.0-2",
                                      "  [0] HD Pro Webcam C920 id=usb-0000:00:14.0-2"}),
    [](const testing::TestParamInfo<HostileCameraCase>& c) { return c.param.name; });

struct CameraChoiceCase {
    std::string name;
    std::vector<CameraInfo> cameras;
    std::optional<int> explicitIndex;
    std::variant<int, DeviceSelectionError> expected;  // the chosen index or the error
};
// A case prints as its name, so that CTest's name for it stays the same from run to run.
void PrintTo(const CameraChoiceCase& testCase, std::ostream* out) { *out << testCase.name; }

class CameraChoice : public testing::TestWithParam<CameraChoiceCase> {};

TEST_P(CameraChoice, ReturnsTheCameraOrTheMatchingError) {
    const auto& c = GetParam();
    try {
        const CameraInfo chosen = DeviceSelection::chooseCamera(c.cameras, c.explicitIndex);
        // Checked before std::get, which would throw std::bad_variant_access if the case expected
        // an error.
        ASSERT_TRUE(std::holds_alternative<int>(c.expected)) << "chose camera " << chosen.index;
        EXPECT_EQ(chosen.index, std::get<int>(c.expected));
    } catch (const DeviceSelectionError& error) {
        ASSERT_TRUE(std::holds_alternative<DeviceSelectionError>(c.expected)) << "threw " << error.what();
        EXPECT_EQ(error, std::get<DeviceSelectionError>(c.expected));
    }
}

// Not chosen unless its index is given: alone it leads to explicitCameraRequired, and beside a
// plain external camera it is passed over.
const CameraInfo onlyContinuity = camera(0, "Phone", "p", false, true, false);

// The case names become part of the test names, so they must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, CameraChoice,
    testing::Values(
        CameraChoiceCase{"OnlyContinuityNeedsAnIndex", {onlyContinuity}, std::nullopt,
                         DeviceSelectionError::explicitCameraRequired()},
        CameraChoiceCase{"ExplicitContinuity", {onlyContinuity}, 0, 0},
        CameraChoiceCase{"NoCamera", {}, std::nullopt, DeviceSelectionError::cameraNotFound(std::nullopt)},
        CameraChoiceCase{"NoCameraWithIndex", {}, 3, DeviceSelectionError::cameraNotFound(3)},
        CameraChoiceCase{"MissingIndex", {onlyContinuity}, 1, DeviceSelectionError::cameraNotFound(1)},
        CameraChoiceCase{"BuiltInByDefault",
                         {camera(0, "A", "a", true, false, false), camera(1, "B", "b", false, false, false)},
                         std::nullopt, 0},
        CameraChoiceCase{"ExternalWhenNoBuiltIn", {onlyContinuity, camera(1, "B", "b", false, false, false)},
                         std::nullopt, 1}),
    [](const auto& param) { return param.param.name; });

TEST(MonitorChoice, NotFoundCarriesTheIndexAsGiven) {
    const std::vector<DisplayCandidate> two{{0, false, true}, {1, false, false}};
    // With no index the candidate that has a flag set is chosen; index 1 is honoured although
    // neither of its flags is set.
    EXPECT_EQ(DeviceSelection::monitorIndex(two, std::nullopt), 0);
    EXPECT_EQ(DeviceSelection::monitorIndex(two, 1), 1);
    try {
        DeviceSelection::monitorIndex(two, 7);
        FAIL();
    } catch (const DeviceSelectionError& error) {
        EXPECT_EQ(error, DeviceSelectionError::monitorNotFound(7));
    }
    try {
        DeviceSelection::monitorIndex({}, std::nullopt);
        FAIL();
    } catch (const DeviceSelectionError& error) {
        // An empty list reports the index as absent. Reporting 0 would suggest that somebody had
        // asked for monitor 0.
        EXPECT_EQ(error, DeviceSelectionError::monitorNotFound(std::nullopt));
        EXPECT_NE(error, DeviceSelectionError::monitorNotFound(0));
    }
}

TEST(BuiltInDisplay, OnlyPanelConnectorsCount) {
    // Names count with or without a hyphen and in either case, as "edp-2" shows.
    for (const char* panel : {"eDP-1", "eDP1", "LVDS-1", "LVDS1", "DSI-1", "edp-2"}) {
        EXPECT_TRUE(MonitorInfo::isBuiltInConnector(panel)) << panel;
    }
    // "DP-1" is the close call: it is the tail of "eDP-1", so a search for the letters anywhere in
    // the name could not replace a match at its start.
    for (const char* other : {"DP-1", "HDMI-A-1", "DVI-D-1", "VGA-1", "screen", "Virtual-1", ""}) {
        EXPECT_FALSE(MonitorInfo::isBuiltInConnector(other)) << other;
    }
}

TEST(MonitorDiscovery, WithoutAGuiApplicationThereAreNoDisplays) {
    // The check for a child keeps this from starting processes without end: a child that does have
    // an application fails at the assertion below instead.
    if (qGuiApp != nullptr && !isTestChild()) {
        // An earlier test of this process made the program's one application,
        // which lives until the process ends: ask a process that has none.
        EXPECT_EQ(runTestInChild(currentTestName(), {}), 0);
        return;
    }
    ASSERT_EQ(qGuiApp, nullptr);
    EXPECT_TRUE(DeviceSelection::availableMonitors().empty());
    std::ostringstream out;
    DeviceSelection::listMonitors(out);
    EXPECT_EQ(out.str(), "0 monitor(s) detected:\n");
    // Comes last, so it is not reached when the assertion above returns early.
    childRan();
}

TEST(MonitorDiscovery, OffscreenScreensAreListedAndSelectable) {
    // QGuiApplication keeps references to argc and argv, so they are declared before it and
    // outlive it; the name is a writable array because argv takes char*.
    int argc = 1;
    char name[] = "DeviceSelectionTests";
    char* argv[] = {name, nullptr};
    QGuiApplication app(argc, argv);
    const auto monitors = DeviceSelection::availableMonitors();
    ASSERT_EQ(monitors.size(), static_cast<std::size_t>(QGuiApplication::screens().size()));
    // Guards monitors[0] below.
    ASSERT_FALSE(monitors.empty());
    EXPECT_EQ(monitors[0].index, 0);
    EXPECT_TRUE(monitors[0].isPrimary());
    // No index is given, so the primary screen has to be the choice, the one the listing marks as
    // fallback.
    const MonitorInfo chosen = DeviceSelection::selectedMonitor(std::nullopt);
    EXPECT_EQ(chosen.screen, QGuiApplication::primaryScreen());
    EXPECT_GT(chosen.widthPixels(), 0);
    std::ostringstream out;
    DeviceSelection::listMonitors(out);
    // rfind with position 0 can match only at the very start, which makes this a test for a
    // prefix.
    EXPECT_EQ(out.str().rfind(std::to_string(monitors.size()) + " monitor(s) detected:\n", 0), 0u) << out.str();
    EXPECT_NE(out.str().find(" fallback=primary\n"), std::string::npos) << out.str();
}

}  // namespace
