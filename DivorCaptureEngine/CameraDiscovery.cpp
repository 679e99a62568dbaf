/*
 * Builds the numbered list of cameras to choose from. scan walks the video nodes in number order,
 * asks each one through the probe in CameraScanSources, and turns the answers into devices with a
 * name and an id. It then separates ids that collide, adds the synthetic camera when that is
 * switched on, and leaves sorting and numbering to ordered. Since folders and probe are passed in,
 * the walk itself is not tied to the real system; systemSources supplies the probe and the switch
 * for that.
 */
#include "DivorCaptureEngine/CameraDiscovery.h"

#include <QString>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <system_error>
#include <tuple>

namespace fs = std::filesystem;

namespace {

// Lower ranks are listed first. isContinuityCamera is tested first, so it outweighs isBuiltInType
// when both are set.
int rank(const CameraDevice& device) {
    if (device.isContinuityCamera) return 2;
    return device.isBuiltInType ? 0 : 1;
}

// Used for sort keys only: an accented letter stored as one code point or as letter plus accent
// gives the same key, while the device keeps its own spelling.
std::string normalized(const std::string& text) {
    return QString::fromStdString(text).normalized(QString::NormalizationForm_C).toStdString();
}

std::optional<std::string> firstLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    // An unreadable or empty file gives nullopt, but a line of mere white space gives an empty
    // string, so callers can meet both.
    if (!in || !std::getline(in, line)) return std::nullopt;
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    return line;
}

// video0 before video2 before video10.
std::optional<int> nodeNumber(const std::string& name) {
    if (name.rfind("video", 0) != 0 || name.size() == 5) return std::nullopt;
    int number = 0;
    for (const char c : name.substr(5)) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        // "video10" goes 0, 1, 10; comparing numbers instead of text is what puts it after
        // "video2".
        number = number * 10 + (c - '0');
    }
    return number;
}

}  // namespace

namespace CameraDiscovery {

std::vector<CameraInfo> ordered(std::vector<CameraDevice> devices) {
    struct Keyed {
        int rank;
        std::string name;
        std::string id;
        CameraDevice device;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(devices.size());
    for (auto& device : devices) {
        // Braced initialisers are evaluated left to right, so the rank and both keys are read
        // before the device is moved away.
        keyed.push_back({rank(device), normalized(device.localizedName), normalized(device.uniqueID), std::move(device)});
    }
    // UTF-8 bytes compare in code-point order.
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        // Devices equal in all three keys keep the order they came in, because the sort is stable.
        return std::tie(a.rank, a.name, a.id) < std::tie(b.rank, b.name, b.id);
    });
    std::vector<CameraInfo> cameras;
    cameras.reserve(keyed.size());
    // The size is read before the element is added, so indices run 0, 1, 2 in sorted order.
    for (auto& k : keyed) cameras.push_back({static_cast<int>(cameras.size()), std::move(k.device)});
    return cameras;
}

bool isBuiltIn(const fs::path& sysfsDeviceLink) {
    std::error_code error;
    // Resolves the links to the real sysfs path, whose parent folders are the hardware the node
    // hangs on; the loop below climbs these.
    const fs::path device = fs::canonical(sysfsDeviceLink, error);
    if (error) return false;  // no backing device: a virtual node
    for (fs::path dir = device; !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
        if (dir.filename() == "virtual") return false;
        // The nearest USB device (not interface) carries the port's verdict.
        if (fs::exists(dir / "idVendor", error) && fs::exists(dir / "removable", error)) {
            // Any other word, or a file that cannot be read, counts as not built in.
            return firstLine(dir / "removable") == "fixed";
        }
    }
    // No USB device was found on the way up, so the camera sits on another bus and counts as built
    // in.
    return true;
}

bool isSyntheticCameraSwitchOn(const char* value) {
    if (value == nullptr) return false;
    std::string lowered(value);
    // Case is ignored but spaces are not: "ON" switches it on, "on " does not. The unsigned char
    // parameter matters because tolower is undefined for negative values.
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lowered == "1" || lowered == "true" || lowered == "yes" || lowered == "on";
}

std::vector<CameraInfo> scan(const CameraScanSources& sources) {
    std::vector<std::pair<int, std::string>> nodes;
    std::error_code error;
    // With the error code, a folder that cannot be opened gives an empty walk instead of an
    // exception, and the synthetic camera can still be listed.
    for (const auto& entry : fs::directory_iterator(sources.videoClass, error)) {
        const std::string name = entry.path().filename().string();
        if (const auto number = nodeNumber(name)) nodes.emplace_back(*number, name);
    }
    std::sort(nodes.begin(), nodes.end());

    std::vector<CameraDevice> devices;
    for (const auto& [number, name] : nodes) {
        const fs::path classEntry = sources.videoClass / name;
        const fs::path node = sources.deviceFolder / name;
        const VideoNodeAnswer answer = sources.probe(node);
        CameraDevice device;
        device.path = node.string();
        device.isBuiltInType = isBuiltIn(classEntry / "device");
        if (answer.outcome == VideoNodeAnswer::Outcome::answered) {
            if (!answer.capability.canCapture || !answer.capability.canStream) continue;
            device.localizedName = answer.capability.card;
            // A driver that reports no bus address leaves the node path as the only id.
            device.uniqueID = answer.capability.busInfo.empty() ? device.path : answer.capability.busInfo;
        } else if (answer.outcome == VideoNodeAnswer::Outcome::denied ||
                   answer.outcome == VideoNodeAnswer::Outcome::busy) {
            // Listed so that choosing it reports the missing permission, or
            // the program that holds it. Only the first node of a device is
            // its camera; the others carry metadata.
            const auto nodeIndex = firstLine(classEntry / "index");
            // A node whose index cannot be read is kept, since nothing shows that it is a
            // secondary one.
            if (nodeIndex && *nodeIndex != "0") continue;
            device.localizedName = firstLine(classEntry / "name").value_or(name);
            // The bus address would have come from the probe, which got no answer. The id can
            // therefore change once the camera does answer.
            device.uniqueID = device.path;
        } else {
            continue;
        }
        if (device.localizedName.empty()) device.localizedName = name;
        devices.push_back(std::move(device));
    }
    // Cameras with an infrared sensor beside the colour one show two capture
    // nodes on one bus address; the node name tells them apart.
    std::map<std::string, int> sharedIDs;
    // Counted in full before any id changes, so every node of a shared address gets a suffix: two
    // nodes on "usb-1" become "usb-1/video0" and "usb-1/video2", while a lone one keeps "usb-1".
    for (const auto& d : devices) ++sharedIDs[d.uniqueID];
    for (auto& d : devices) {
        if (sharedIDs[d.uniqueID] > 1) d.uniqueID += "/" + fs::path(d.path).filename().string();
    }
    if (sources.syntheticCameraEnabled) {
        CameraDevice synthetic;
        synthetic.uniqueID = syntheticCameraID;
        synthetic.localizedName = syntheticCameraName;
        synthetic.backend = CameraBackend::synthetic;
        // It stands in for the computer's own camera, so that a collection
        // that requires the built-in camera can be recorded without hardware.
        synthetic.isBuiltInType = true;
        devices.push_back(std::move(synthetic));
    }
    return ordered(std::move(devices));
}

CameraScanSources systemSources() {
    CameraScanSources sources;
    // The kernel object is created once and captured, so all probes made through these sources
    // share it.
    sources.probe = [kernel = systemV4L2Kernel()](const fs::path& node) { return probeVideoNode(node, kernel); };
    sources.syntheticCameraEnabled = isSyntheticCameraSwitchOn(std::getenv(syntheticCameraVariable));
    return sources;
}

VideoNodeAnswer probeVideoNode(const fs::path& node) { return probeVideoNode(node, systemV4L2Kernel()); }

VideoNodeAnswer probeVideoNode(const fs::path& node, const std::shared_ptr<V4L2Kernel>& kernel) {
    try {
        const V4L2Device device(node.string(), kernel);
        return {VideoNodeAnswer::Outcome::answered, device.capability()};
    } catch (const std::system_error& failure) {
        // The error number decides what scan does: denied and busy nodes are still listed, while
        // any other failure, such as ENODEV, becomes unusable and is left out.
        const int code = failure.code().value();
        if (code == EACCES || code == EPERM) return {VideoNodeAnswer::Outcome::denied, {}};
        if (code == EBUSY) return {VideoNodeAnswer::Outcome::busy, {}};
        return {VideoNodeAnswer::Outcome::unusable, {}};
    }
}

}  // namespace CameraDiscovery
