/*
 * Finds displays and cameras, chooses one by index or by policy, and prints listings of them.
 * Discovered devices are reduced to small candidates, SelectionPolicy answers with an index, and
 * that index is looked up again in the same discovered list to return the full record. A choice
 * that cannot be made ends in a DeviceSelectionError. Listings are first built as strings, then
 * written to a stream. Nothing is cached between calls, so an index is tied to the scan that
 * produced it.
 */
#include "DivorCaptureEngine/DeviceSelection.h"

#include <QGuiApplication>

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <map>
#include <memory>

#include "DivorCaptureEngine/CameraDiscovery.h"
#include "DivorCaptureEngine/CaptureContracts.h"
#include "DivorMacCore/Foundation/Log.h"

namespace {

// XCB allocates replies with malloc and leaves them to the caller, so they must be released with
// free rather than delete.
struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
};
template <typename Reply>
using ReplyPointer = std::unique_ptr<Reply, FreeReply>;

// On X11 a screen's display number is its RandR output, found by the output
// name that Qt gives the screen.
std::map<std::string, std::uint32_t> randrOutputs() {
    // Stays empty on other platforms or without an X connection, so callers get no match rather
    // than an error.
    std::map<std::string, std::uint32_t> outputs;
    if (QGuiApplication::platformName() != QLatin1String("xcb")) return outputs;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (connection == nullptr) return outputs;
    // Walks the root window of each X screen. Names share one map, and emplace keeps the first
    // output if a name occurs twice.
    for (auto roots = xcb_setup_roots_iterator(xcb_get_setup(connection)); roots.rem > 0; xcb_screen_next(&roots)) {
        // The "current" request returns the configuration the server already knows, without the
        // hardware probe of the plain request. With a null error pointer a failure shows up only
        // as a null reply, and that root is skipped.
        const ReplyPointer<xcb_randr_get_screen_resources_current_reply_t> resources(
            xcb_randr_get_screen_resources_current_reply(
                connection, xcb_randr_get_screen_resources_current(connection, roots.data->root), nullptr));
        if (!resources) continue;
        const xcb_randr_output_t* ids = xcb_randr_get_screen_resources_current_outputs(resources.get());
        const int count = xcb_randr_get_screen_resources_current_outputs_length(resources.get());
        for (int i = 0; i < count; ++i) {
            // The timestamp ties the query to the configuration the output ids came from. Each
            // query waits for its reply, one round trip per output.
            const ReplyPointer<xcb_randr_get_output_info_reply_t> info(xcb_randr_get_output_info_reply(
                connection, xcb_randr_get_output_info(connection, ids[i], resources->config_timestamp), nullptr));
            if (!info) continue;
            // The name in the reply has no terminating zero, so the string must be built with its
            // separate length.
            const auto* name = reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get()));
            const auto length = static_cast<std::size_t>(xcb_randr_get_output_info_name_length(info.get()));
            outputs.emplace(std::string(name, length), ids[i]);
        }
    }
    return outputs;
}

// to_chars ignores the locale, so the separator is a point everywhere: 1.5 becomes "1.50".
std::string twoDecimals(double value) {
    std::array<char, 64> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, 2);
    return std::string(buffer.data(), result.ptr);
}

}  // namespace

namespace DeviceSelection {

std::vector<MonitorInfo> availableMonitors() {
    std::vector<MonitorInfo> monitors;
    if (qGuiApp == nullptr) return monitors;
    const bool onX11 = QGuiApplication::platformName() == QLatin1String("xcb");
    const auto outputs = randrOutputs();
    const QList<QScreen*> screens = QGuiApplication::screens();
    for (int i = 0; i < static_cast<int>(screens.size()); ++i) {
        QScreen* screen = screens[i];
        std::uint32_t displayID = 0;
        if (onX11) {
            const auto output = outputs.find(screen->name().toStdString());
            // The index stays the position in Qt's list: if the second of three screens has no
            // output, the result holds indices 0 and 2.
            if (output == outputs.end()) continue;
            displayID = output->second;
        } else {
            // Platforms without RandR (offscreen, a bare Wayland session) give
            // no display numbers; the position stands in so the screen stays usable.
            displayID = static_cast<std::uint32_t>(i + 1);
        }
        monitors.push_back({i, screen, displayID});
    }
    return monitors;
}

// The thrown error carries the requested index, or none when the policy found no display by
// itself.
int monitorIndex(const std::vector<DisplayCandidate>& displays, std::optional<int> explicitIndex) {
    const auto chosen = SelectionPolicy::displayIndex(displays, explicitIndex);
    if (!chosen) throw DeviceSelectionError::monitorNotFound(explicitIndex);
    return *chosen;
}

MonitorInfo selectedMonitor(std::optional<int> explicitIndex) {
    const auto monitors = availableMonitors();
    std::vector<DisplayCandidate> candidates;
    for (const auto& m : monitors) candidates.push_back({m.index, m.isBuiltIn(), m.isPrimary()});
    const int chosen = monitorIndex(candidates, explicitIndex);
    // Compares the stored index instead of subscripting, because indices can have gaps after
    // screens were left out.
    for (const auto& m : monitors) {
        if (m.index == chosen) return m;
    }
    // Reached only if the policy names an index that is not in the list.
    throw DeviceSelectionError::monitorNotFound(explicitIndex);
}

std::vector<CameraInfo> availableCameras() { return CameraDiscovery::scan(CameraDiscovery::systemSources()); }

// A requested index that yields no camera is reported with that index. Without a request the error
// tells two cases apart: cameras exist but none may be picked automatically, or the list is empty.
CameraInfo chooseCamera(const std::vector<CameraInfo>& cameras, std::optional<int> explicitIndex) {
    std::vector<CameraCandidate> candidates;
    for (const auto& c : cameras) candidates.push_back({c.index, c.isBuiltIn(), c.isContinuity(), c.isDeskView()});
    if (const auto chosen = SelectionPolicy::cameraIndex(candidates, explicitIndex)) {
        for (const auto& c : cameras) {
            if (c.index == *chosen) return c;
        }
    }
    if (explicitIndex) throw DeviceSelectionError::cameraNotFound(explicitIndex);
    if (!cameras.empty()) throw DeviceSelectionError::explicitCameraRequired();
    throw DeviceSelectionError::cameraNotFound(std::nullopt);
}

// Scans once, so the choice and the returned record come from the same list.
CameraInfo selectedCamera(std::optional<int> explicitIndex) { return chooseCamera(availableCameras(), explicitIndex); }

std::vector<std::string> monitorListing(const std::vector<MonitorDescription>& monitors) {
    std::vector<std::string> lines{std::to_string(monitors.size()) + " monitor(s) detected:"};
    for (const auto& m : monitors) {
        // Gives, for example, "  [0] eDP-1 2880x1800 backing_px (1440x900 points @2.00x)
        // display_id=66".
        std::string line = "  [" + std::to_string(m.index) + "] " + m.name + " " + std::to_string(m.widthPixels) + "x" +
                           std::to_string(m.heightPixels) + " backing_px (" + std::to_string(m.widthPoints) + "x" +
                           std::to_string(m.heightPoints) + " points @" + twoDecimals(m.scale) + "x) display_id=" +
                           std::to_string(m.displayID);
        // A monitor gets at most one mark; one that is both built-in and primary shows only the
        // built-in mark.
        if (m.isBuiltIn) {
            line += " default=built-in";
        } else if (m.isPrimary) {
            line += " fallback=primary";
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

std::vector<std::string> cameraListing(const std::vector<CameraInfo>& cameras) {
    std::vector<std::string> lines{std::to_string(cameras.size()) + " camera(s) detected:"};
    for (const auto& c : cameras) {
        // The card name and bus of a USB camera are whatever the device says
        // about itself: a line break or a terminal escape in them would forge
        // a line of the listing or act on the terminal.
        std::string line = "  [" + std::to_string(c.index) + "] " + Log::escaped(c.device.localizedName) +
                           " id=" + Log::escaped(c.device.uniqueID);
        std::string labels;
        // The comma goes in front of each label but the first, so two labels read
        // "continuity,desk-view" and no trailing comma needs removing.
        const auto add = [&](const char* label) { labels += (labels.empty() ? "" : ",") + std::string(label); };
        if (c.isBuiltIn()) add("built-in");
        if (c.isContinuity()) add("continuity");
        if (c.isDeskView()) add("desk-view");
        if (!labels.empty()) line += " [" + labels + "]";
        lines.push_back(std::move(line));
    }
    return lines;
}

void listMonitors(std::ostream& out) {
    std::vector<MonitorDescription> descriptions;
    for (const auto& m : availableMonitors()) descriptions.push_back(m.description());
    for (const auto& line : monitorListing(descriptions)) out << line << '\n';
    // A line break by itself does not flush, so this pushes the finished listing out before
    // returning.
    out.flush();
}

void listCameras(std::ostream& out) {
    for (const auto& line : cameraListing(availableCameras())) out << line << '\n';
    out.flush();
}

}  // namespace DeviceSelection
