// The built program in preview mode on an Xvfb of the test's own: each
// state opens its window without a "stopped" line or a word on standard
// error, never connects to the proxy every client would use, leaves nothing
// in the temporary folder, and ends with 0 on SIGTERM; a monitor listing
// asked for beside it is never printed, and an installed copy whose
// divor_config.json names a mode no plan has still opens the preview. The
// window is waited for through the X server (xdotool's --sync), never on time.
// On the smallest screens it is made for, the window the X server holds
// lies whole on the screen in either language.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <QSettings>
#include <QString>

#include "DavivEruZiv/Copy/AppLanguage.h"
#include "DavivEruZiv/Copy/CopyWorkspace.h"
#include "DavivEruZiv/tests/CapturedProgram.h"
#include "DavivEruZiv/tests/LanguageScope.h"
#include "DavivEruZiv/tests/ScreenshotSupport.h"
#include "DavivEruZiv/tests/XClientCommand.h"
#include "DivorCaptureEngine/tests/XvfbServer.h"
#include "DivorMacCore/Foundation/FileDescriptor.h"
#include "DivorMacCore/tests/TestFolder.h"

namespace {

namespace fs = std::filesystem;

// A loopback port that only counts: whoever connects is queued by the
// kernel and never answered.
class CountingPort {
public:
    CountingPort() {
        socket_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (!socket_ || ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(socket_.get(), 16) != 0 ||
            ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        port_ = ntohs(address.sin_port);
    }

    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Whether a connection waits to be accepted.
    bool wasConnected() const {
        pollfd ready{socket_.get(), POLLIN, 0};
        return ::poll(&ready, 1, 0) > 0;
    }

private:
    FileDescriptor socket_;
    int port_ = 0;
};

struct PreviewRun : CapturedRun {
    bool windowShown = false;
};

// Starts `program` with `arguments` on `display`, waits for the workspace
// window of `title`, hands its X window to `whileShown`, sends SIGTERM and
// collects both output streams and the exit code.
PreviewRun runPreview(const std::string& program, const std::vector<std::string>& arguments,
                      const std::string& display, const std::map<std::string, std::string>& changes,
                      const std::string& title = "Before this session",
                      const std::function<void(const std::string& window)>& whileShown = {}) {
    ProgramLaunch launch;
    launch.program = program;
    launch.arguments = arguments;
    launch.environment = {{"ZORUZO_DIVOR_SYNTHETIC_CAMERA", std::nullopt}, {"QT_QPA_PLATFORM", std::nullopt}};
    for (const auto& [name, value] : changes) launch.environment[name] = value;
    bool windowShown = false;
    // The participant window, by its title. The wait ends when it shows or
    // the preview ends without it; the bound only turns a preview that never
    // opens into a failure.
    std::optional<XClientCommand> search;
    launch.watch = [&](pid_t) -> std::optional<ProgramWatch> {
        search.emplace(display,
                       std::vector<std::string>{"xdotool", "search", "--sync", "--onlyvisible", "--name", title});
        return ProgramWatch{search->outputFd(), [&] {
                                const std::vector<std::string> windows = search->lines();
                                windowShown = !windows.empty();
                                if (windowShown && whileShown) whileShown(windows.front());
                                return true;
                            }};
    };
    launch.endingSignal = SIGTERM;
    PreviewRun run;
    static_cast<CapturedRun&>(run) = runCaptured(launch);
    run.windowShown = windowShown;
    return run;
}

// The environment of a preview whose every folder lies under `root`; the
// folders it must find are made here.
std::map<std::string, std::string> previewEnvironment(const fs::path& root, const std::string& display) {
    fs::create_directories(root / "tmp");
    fs::create_directories(root / "config");
    fs::create_directories(root / "runtime");
    fs::permissions(root / "runtime", fs::perms::owner_all);
    return {{"DISPLAY", display},
            {"LANG", "C.UTF-8"},
            {"LC_ALL", "C.UTF-8"},
            {"HOME", (root / "home").string()},
            {"XDG_CONFIG_HOME", (root / "config").string()},
            {"XDG_DATA_HOME", (root / "data").string()},
            {"TMPDIR", (root / "tmp").string()},
            {"XDG_RUNTIME_DIR", (root / "runtime").string()}};
}

struct ProgramCase {
    std::string name;
    std::vector<std::string> arguments;
    // The divor_config.json of an installed copy; none runs the build's program.
    std::optional<std::string> installedConfiguration;
};

void PrintTo(const ProgramCase& c, std::ostream* out) { *out << c.name; }

const std::vector<ProgramCase> programCases = {
    {"available", {"--preview-workspace", "available"}, std::nullopt},
    {"preparation", {"--preview-workspace", "preparation"}, std::nullopt},
    {"uploading", {"--preview-workspace", "uploading"}, std::nullopt},
    {"locked", {"--preview-workspace", "locked"}, std::nullopt},
    {"failed", {"--preview-workspace", "failed"}, std::nullopt},
    {"complete", {"--preview-workspace", "complete"}, std::nullopt},
    {"MonitorListingIsNeverPrinted", {"--preview-workspace", "available", "--list-monitors"}, std::nullopt},
    {"InstalledWithAnUnknownConfiguredMode", {"--preview-workspace", "available"}, R"({"mode": "bogus"})"},
};

class WorkspacePreviewProgram : public testing::TestWithParam<ProgramCase> {};

TEST_P(WorkspacePreviewProgram, OpensAWindowTouchesNothingAndEndsWithZeroOnSIGTERM) {
    const ProgramCase& c = GetParam();
    XvfbServer xvfb;
    requireInstalledProgram("xdotool");
    TestFolder folder;
    std::string program = DIVOR_PROGRAM;
    if (c.installedConfiguration) {
        const fs::path installed = folder.path / "prefix" / "bin" / "DavivEruZiv";
        fs::create_directories(installed.parent_path());
        fs::copy_file(DIVOR_PROGRAM, installed);
        fs::permissions(installed, fs::perms::owner_all);
        fs::create_directories(folder.path / "prefix" / "share" / "DavivEruZiv");
        std::ofstream(folder.path / "prefix" / "share" / "DavivEruZiv" / "divor_config.json")
            << *c.installedConfiguration;
        program = installed.string();
    }
    const fs::path temporary = folder.path / "tmp";
    const fs::path configuration = folder.path / "config";
    std::map<std::string, std::string> environment = previewEnvironment(folder.path, xvfb.displayName());
    CountingPort proxy;
    ASSERT_NE(proxy.port(), 0);
    for (const char* name : {"http_proxy", "https_proxy", "ALL_PROXY"}) environment[name] = proxy.url();

    const PreviewRun run = runPreview(program, c.arguments, xvfb.displayName(), environment);
    EXPECT_TRUE(run.windowShown) << run.output;
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.errorOutput, "");
    EXPECT_EQ(run.output.find("[WorkspacePreview] stopped"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("monitor(s) detected"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("No target timeline"), std::string::npos) << run.output;
    EXPECT_FALSE(proxy.wasConnected()) << "a client reached for the network";
    for (const auto& left : fs::directory_iterator(temporary)) {
        ADD_FAILURE() << "left in the temporary folder: " << left.path();
    }
    // At most the interface language may be stored.
    for (const auto& entry : fs::recursive_directory_iterator(configuration)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || line.front() == '[') continue;
            EXPECT_EQ(line.rfind("language=", 0), 0u) << entry.path() << ": " << line;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Preview, WorkspacePreviewProgram, testing::ValuesIn(programCases),
                         [](const testing::TestParamInfo<ProgramCase>& c) { return c.param.name; });

struct ScreenCase {
    std::string name;
    int width;
    int height;
    AppLanguage language;
};

void PrintTo(const ScreenCase& c, std::ostream* out) { *out << c.name; }

const std::vector<ScreenCase> screenCases = {
    {"Screen900x620English", 900, 620, AppLanguage::english},
    {"Screen900x620Chinese", 900, 620, AppLanguage::chinese},
    {"Screen928x672English", 928, 672, AppLanguage::english},
    {"Screen928x672Chinese", 928, 672, AppLanguage::chinese},
};

// What `xdotool getwindowgeometry --shell` says of a window: X, Y, WIDTH, HEIGHT.
std::map<std::string, int> windowGeometry(const std::string& display, const std::string& window) {
    std::map<std::string, int> geometry;
    XClientCommand query(display, {"xdotool", "getwindowgeometry", "--shell", window});
    for (const std::string& line : query.lines()) {
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        geometry[line.substr(0, equals)] = std::atoi(line.c_str() + equals + 1);
    }
    return geometry;
}

class WorkspacePreviewOnSmallScreen : public testing::TestWithParam<ScreenCase> {};

// No window manager runs on the test's X server, so the participant
// window's X geometry is its whole frame, menu bar included. The window is
// sized and placed before it is mapped, so the mapped window is the one
// judged.
TEST_P(WorkspacePreviewOnSmallScreen, LiesWholeOnTheScreen) {
    const ScreenCase& c = GetParam();
    XvfbServer xvfb(c.width, c.height);
    requireInstalledProgram("xdotool");
    requireInstalledProgram("ffmpeg");
    TestFolder folder;
    const std::map<std::string, std::string> environment = previewEnvironment(folder.path, xvfb.displayName());
    // The language a participant chose before, as the program keeps it.
    {
        QSettings stored(QString::fromStdString((folder.path / "config" / "DavivEruZiv" / "DavivEruZiv.conf").string()),
                         QSettings::IniFormat);
        stored.setValue(AppLanguagePreference::settingsKey, QString::fromUtf8(storedText(c.language)));
        stored.sync();
        ASSERT_EQ(stored.status(), QSettings::NoError);
    }
    std::string title;
    {
        LanguageScope scope(c.language);
        title = Copy::Workspace::windowTitle();
    }
    const fs::path shot = ScreenshotSupport::folder() / ("workspace-preview-program-" + c.name + ".png");
    fs::create_directories(shot.parent_path());
    fs::remove(shot);
    std::map<std::string, int> geometry;
    const PreviewRun run = runPreview(
        DIVOR_PROGRAM, {"--preview-workspace", "locked"}, xvfb.displayName(), environment, title, [&](const std::string& window) {
            geometry = windowGeometry(xvfb.displayName(), window);
            const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
            XClientCommand grab(xvfb.displayName(), {"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "x11grab",
                                                     "-video_size", size, "-i", xvfb.displayName(), "-frames:v", "1",
                                                     "-y", shot.string()});
            grab.lines();
        });
    ASSERT_TRUE(run.windowShown) << "no window titled \"" << title << "\"; " << run;
    ASSERT_EQ(geometry.count("X") + geometry.count("Y") + geometry.count("WIDTH") + geometry.count("HEIGHT"), 4u)
        << "the X server gave no geometry";
    const int x = geometry["X"], y = geometry["Y"], width = geometry["WIDTH"], height = geometry["HEIGHT"];
    const std::string seen = std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) + "+" +
                             std::to_string(y);
    EXPECT_GE(x, 0) << seen;
    EXPECT_GE(y, 0) << seen;
    EXPECT_LE(x + width, c.width) << seen;
    EXPECT_LE(y + height, c.height) << seen;
    EXPECT_TRUE(fs::exists(shot)) << "no screenshot at " << shot;
    EXPECT_EQ(run.errorOutput, "");
}

INSTANTIATE_TEST_SUITE_P(Preview, WorkspacePreviewOnSmallScreen, testing::ValuesIn(screenCases),
                         [](const testing::TestParamInfo<ScreenCase>& c) { return c.param.name; });

}  // namespace
