/*
 * Checks how video devices become a numbered camera list: the sort order, the kind given to each
 * camera, the built-in test and a whole scan. The scan tests build a small sysfs tree in a test
 * folder and answer the device probe from a lambda, so no real camera is opened. Order and scan
 * results are compared as flat strings of index, name and identifier. The tree has to be filled
 * before the scan runs, because the scan reads it from disk.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "DivorCaptureEngine/CameraDiscovery.h"
#include "DivorMacCore/tests/TestFolder.h"

namespace fs = std::filesystem;

namespace {

// With the flags left at false the device counts as an external camera, so a case names just the
// flags it is about.
CameraDevice device(std::string name, std::string id, bool builtIn = false, bool continuity = false,
                    bool deskView = false) {
    CameraDevice d;
    d.localizedName = std::move(name);
    d.uniqueID = std::move(id);
    d.isBuiltInType = builtIn;
    d.isContinuityCamera = continuity;
    d.isDeskViewType = deskView;
    return d;
}

// Gives strings such as "0:Cam/usb-1", so one comparison covers numbering, order, name and
// identifier. The number is the camera's own index field, not the loop position, so a list in the
// right order but wrongly numbered still fails.
std::vector<std::string> namesAndIDs(const std::vector<CameraInfo>& cameras) {
    std::vector<std::string> out;
    for (const auto& c : cameras) out.push_back(std::to_string(c.index) + ":" + c.device.localizedName + "/" + c.device.uniqueID);
    return out;
}

struct OrderCase {
    std::string name;
    std::vector<CameraDevice> devices;
    std::vector<std::string> expected;
};
// A case prints as its name, so that CTest's name for it stays the same from run to run.
void PrintTo(const OrderCase& testCase, std::ostream* out) { *out << testCase.name; }

class CameraOrder : public testing::TestWithParam<OrderCase> {};

// Built-in cameras come first and Continuity cameras last, whatever their names: C sorts before Z
// by name, yet follows it as a Continuity camera. Within a group the name decides by code point,
// so B (0x42) precedes b (0x62), which precedes É (0xC9). Equal names fall to the identifier, so
// usb-1 comes before usb-2.
TEST_P(CameraOrder, NumbersBuiltInFirstThenByNameThenID) {
    EXPECT_EQ(namesAndIDs(CameraDiscovery::ordered(GetParam().devices)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CameraOrder,
    testing::Values(
        OrderCase{"KindsInTheirGroups",
                  {device("Z", "z"), device("C", "c", false, true), device("A", "a", false, false, true),
                   device("B", "b", true)},
                  {"0:B/b", "1:A/a", "2:Z/z", "3:C/c"}},
        OrderCase{"SameNameOrderedByID", {device("Cam", "usb-2"), device("Cam", "usb-1")}, {"0:Cam/usb-1", "1:Cam/usb-2"}},
        OrderCase{"BuiltInContinuityRanksLast", {device("A", "a", true, true), device("Z", "z")}, {"0:Z/z", "1:A/a"}},
        OrderCase{"CaseSensitiveCodePointOrder", {device("b", "1"), device("B", "2"), device("É", "3")},
                  {"0:B/2", "1:b/1", "2:É/3"}},
        OrderCase{"CanonicallyEqualNamesFallToTheID",
                  {device("Cam\xC3\xA9", "2"), device("Came\xCC\x81", "1")},  // é precomposed and decomposed
                  {"0:Came\xCC\x81/1", "1:Cam\xC3\xA9/2"}},
        OrderCase{"EmptyList", {}, {}}),
    [](const auto& param) { return param.param.name; });

// The Continuity flag outweighs both type flags: B is also of built-in type and C also a desk
// view, yet both are Continuity cameras. The input A, B, C, D, E therefore comes back as A, D, E,
// B, C, which is the order the indexes below rely on.
TEST(CameraKinds, FollowTheFirstMatchingFlag) {
    const auto cameras = CameraDiscovery::ordered({device("A", "a", true), device("B", "b", true, true),
                                                   device("C", "c", false, true, true), device("D", "d", false, false, true),
                                                   device("E", "e")});
    // Stops the test here on a wrong count, since the lines below index up to 4.
    ASSERT_EQ(cameras.size(), 5u);
    EXPECT_EQ(cameras[0].kind(), CameraKind::builtIn);
    EXPECT_EQ(cameras[1].kind(), CameraKind::deskView);
    EXPECT_EQ(cameras[2].kind(), CameraKind::external);
    EXPECT_EQ(cameras[3].kind(), CameraKind::continuity) << "built-in type but a Continuity camera";
    // isBuiltIn follows the kind, not the raw isBuiltInType flag, which is set on this device.
    EXPECT_FALSE(cameras[3].isBuiltIn());
    EXPECT_EQ(cameras[4].kind(), CameraKind::continuity) << "Continuity desk view";
}

// A small sysfs: /sys/devices/... with USB devices, /sys/class/video4linux links.
class FakeSysfs {
public:
    // The dev folder stays empty: nodes are added to the class folder alone, and the tests' probes
    // answer by path without opening anything.
    FakeSysfs() { fs::create_directories(videoClass()); fs::create_directories(devFolder()); }

    fs::path videoClass() const { return folder.path / "class" / "video4linux"; }
    fs::path devFolder() const { return folder.path / "dev"; }

    // Adds a device folder under sys/devices; `removable` empty means no USB device.
    fs::path addDevice(const std::string& relative, const std::string& usbDevice = "", const std::string& removable = "") {
        const fs::path dir = folder.path / "devices" / relative;
        fs::create_directories(dir);
        // The attributes go in the USB device's folder, one level above the interface folder that
        // is returned. For 1-5/1-5:1.0 they lie in 1-5, so the code under test has to look upwards
        // from the camera's own folder to find them.
        if (!usbDevice.empty()) {
            const fs::path usb = folder.path / "devices" / usbDevice;
            write(usb / "idVendor", "046d");
            write(usb / "removable", removable);
        }
        return dir;
    }

    // The index defaults to 0, as on a device's capture node; the tests pass 1 for its metadata
    // node.
    void addNode(const std::string& node, const fs::path& deviceDir, const std::string& name, const std::string& index = "0") {
        const fs::path entry = videoClass() / node;
        fs::create_directories(entry);
        // An empty `deviceDir` leaves the link out, which stands for a node with no device behind
        // it.
        if (!deviceDir.empty()) fs::create_directory_symlink(deviceDir, entry / "device");
        write(entry / "name", name);
        write(entry / "index", index);
    }

    static void write(const fs::path& file, const std::string& text) {
        // Existing folders are no error here, so two interfaces can be added under one USB device.
        fs::create_directories(file.parent_path());
        // The line break is there because sysfs attributes end in one; readers have to strip it
        // before comparing or showing the text.
        std::ofstream(file) << text << "\n";
    }

    TestFolder folder;
};

TEST(CameraBuiltIn, ClassifiedFromTheUSBPortOrBus) {
    FakeSysfs sys;
    struct Case {
        const char* name;
        fs::path device;
        bool expected;
    };
    // Of the USB ports, just the one reported as fixed counts as built in; "unknown" is treated
    // like "removable". Devices without USB attributes are told apart by where they sit: the
    // platform camera is built in, the virtual one is not. A path that does not exist gives false.
    const std::vector<Case> cases{
        {"FixedUSBPort", sys.addDevice("pci0/usb1/1-5/1-5:1.0", "pci0/usb1/1-5", "fixed"), true},
        {"RemovableUSBPort", sys.addDevice("pci0/usb1/1-2/1-2:1.0", "pci0/usb1/1-2", "removable"), false},
        {"UnknownUSBPort", sys.addDevice("pci0/usb1/1-3/1-3:1.0", "pci0/usb1/1-3", "unknown"), false},
        {"PlatformCamera", sys.addDevice("platform/ipu-camera"), true},
        {"VirtualLoopback", sys.addDevice("virtual/video4linux/video9"), false},
        {"NoBackingDevice", sys.folder.path / "missing", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CameraDiscovery::isBuiltIn(c.device), c.expected);
    }
}

TEST(CameraScan, ListsCaptureNodesWithPermissionsAndOrder) {
    FakeSysfs sys;
    const auto laptop = sys.addDevice("pci0/usb1/1-5/1-5:1.0", "pci0/usb1/1-5", "fixed");
    const auto webcam = sys.addDevice("pci0/usb1/1-2/1-2:1.0", "pci0/usb1/1-2", "removable");
    const auto locked = sys.addDevice("pci0/usb2/2-1/2-1:1.0", "pci0/usb2/2-1", "removable");
    // The two nodes of a device differ here in node number and index file. For video0 to video3
    // the probe's answer also tells capture from metadata, but for the denied and busy pairs it
    // carries no details, so sysfs has to show that video11 and video21 are not cameras.
    sys.addNode("video0", webcam, "Logi C920");
    sys.addNode("video1", webcam, "Logi C920", "1");           // metadata node of the webcam
    sys.addNode("video2", laptop, "Integrated Camera");
    sys.addNode("video3", laptop, "Integrated Camera", "1");  // metadata
    sys.addNode("video10", locked, "Locked Cam");
    sys.addNode("video11", locked, "Locked Cam", "1");
    const auto held = sys.addDevice("pci0/usb2/2-2/2-2:1.0", "pci0/usb2/2-2", "removable");
    sys.addNode("video20", held, "Held Cam");  // another program holds it, and its driver opens it to one at a time
    sys.addNode("video21", held, "Held Cam", "1");
    // No device link and an unusable probe answer: this node must not appear in the list.
    sys.addNode("video12", fs::path(), "Gone");
    // This node has no entry in `answers`, so probing it would throw from at() and fail the test;
    // the scan has to pass over it by name.
    sys.addNode("vbi0", fs::path(), "Teletext");

    std::map<std::string, VideoNodeAnswer> answers{
        {"video0", {VideoNodeAnswer::Outcome::answered, {"HD Pro Webcam C920", "usb-0000:00:14.0-2", true, true}}},
        {"video1", {VideoNodeAnswer::Outcome::answered, {"HD Pro Webcam C920", "usb-0000:00:14.0-2", false, true}}},
        {"video2", {VideoNodeAnswer::Outcome::answered, {"Integrated Camera", "usb-0000:00:14.0-5", true, true}}},
        {"video3", {VideoNodeAnswer::Outcome::answered, {"Integrated Camera", "usb-0000:00:14.0-5", false, true}}},
        {"video10", {VideoNodeAnswer::Outcome::denied, {}}},
        {"video11", {VideoNodeAnswer::Outcome::denied, {}}},
        {"video20", {VideoNodeAnswer::Outcome::busy, {}}},
        {"video21", {VideoNodeAnswer::Outcome::busy, {}}},
        {"video12", {VideoNodeAnswer::Outcome::unusable, {}}},
    };
    CameraScanSources sources;
    sources.videoClass = sys.videoClass();
    sources.deviceFolder = sys.devFolder();
    sources.probe = [&](const fs::path& node) { return answers.at(node.filename().string()); };

    for (const bool synthetic : {false, true}) {
        SCOPED_TRACE(synthetic ? "with the synthetic camera" : "without the synthetic camera");
        sources.syntheticCameraEnabled = synthetic;
        const auto cameras = CameraDiscovery::scan(sources);
        // A node that could not be queried has no driver name or bus string, so the sysfs name and
        // the device path take their place.
        const std::string locked10 = "Locked Cam/" + (sys.devFolder() / "video10").string();
        const std::string held20 = "Held Cam/" + (sys.devFolder() / "video20").string();
        const std::vector<std::string> expected =
            synthetic ? std::vector<std::string>{"0:DavivEruZiv Synthetic Camera/synthetic-camera",
                                                 "1:Integrated Camera/usb-0000:00:14.0-5",
                                                 "2:HD Pro Webcam C920/usb-0000:00:14.0-2", "3:" + held20,
                                                 "4:" + locked10}
                      : std::vector<std::string>{"0:Integrated Camera/usb-0000:00:14.0-5",
                                                 "1:HD Pro Webcam C920/usb-0000:00:14.0-2", "2:" + held20,
                                                 "3:" + locked10};
        ASSERT_EQ(namesAndIDs(cameras), expected);
        // The synthetic camera stands in for the computer's own camera: it
        // is sorted and chosen among the built-in ones.
        const CameraInfo& integrated = cameras[synthetic ? 1 : 0];
        EXPECT_EQ(integrated.kind(), CameraKind::builtIn);
        // The path points into the device folder, where the node is opened, and not to the sysfs
        // entry the scan found it by.
        EXPECT_EQ(integrated.device.path, (sys.devFolder() / "video2").string());
        // The last camera is the one whose probe was denied; it still gets a kind.
        EXPECT_EQ(cameras.back().kind(), CameraKind::external);
        if (synthetic) {
            EXPECT_EQ(cameras[0].device.backend, CameraBackend::synthetic);
            EXPECT_EQ(cameras[0].kind(), CameraKind::builtIn);
        }
    }
}

// Both interfaces of one USB device report the same bus string, which would give two cameras one
// identifier. The node name is therefore added to both, not just to the second. Where a device has
// a single capture node, as in the scan above, the bus string stands alone.
TEST(CameraScan, TwoCaptureNodesOfOneDeviceGetDistinctIdentifiers) {
    FakeSysfs sys;
    const auto laptop = sys.addDevice("pci0/usb1/1-5/1-5:1.0", "pci0/usb1/1-5", "fixed");
    const auto infrared = sys.addDevice("pci0/usb1/1-5/1-5:1.2", "pci0/usb1/1-5", "fixed");
    sys.addNode("video0", laptop, "Integrated Camera");
    sys.addNode("video2", infrared, "Integrated Camera");
    CameraScanSources sources;
    sources.videoClass = sys.videoClass();
    sources.deviceFolder = sys.devFolder();
    sources.probe = [](const fs::path&) {
        return VideoNodeAnswer{VideoNodeAnswer::Outcome::answered, {"Integrated Camera", "usb-0000:00:14.0-5", true, true}};
    };
    EXPECT_EQ(namesAndIDs(CameraDiscovery::scan(sources)),
              (std::vector<std::string>{"0:Integrated Camera/usb-0000:00:14.0-5/video0",
                                        "1:Integrated Camera/usb-0000:00:14.0-5/video2"}));
}

TEST(CameraScan, NoVideoClassMeansNoCameras) {
    TestFolder folder;
    CameraScanSources sources;
    sources.videoClass = folder.path / "absent";
    // Throws if called, so the test also shows that nothing is probed when the class folder is
    // absent.
    sources.probe = [](const fs::path&) -> VideoNodeAnswer { throw std::logic_error("no node to probe"); };
    EXPECT_TRUE(CameraDiscovery::scan(sources).empty());
}

// Case is ignored but spaces are not trimmed, so " 1" is off, as is any other word, such as
// "enabled".
TEST(SyntheticCameraSwitch, AcceptsTheFourWordsInAnyCase) {
    for (const char* on : {"1", "true", "YES", "On"}) EXPECT_TRUE(CameraDiscovery::isSyntheticCameraSwitchOn(on)) << on;
    for (const char* off : {"", "0", "no", "off", " 1", "enabled"}) {
        EXPECT_FALSE(CameraDiscovery::isSyntheticCameraSwitchOn(off)) << off;
    }
    // A null pointer counts as off, just as the empty string does.
    EXPECT_FALSE(CameraDiscovery::isSyntheticCameraSwitchOn(nullptr));
}

}  // namespace
