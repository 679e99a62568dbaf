// The built program in preview mode on an Xvfb of the test's own: each
// state opens its window without a "stopped" line or a word on standard
// error, never connects to the proxy every client would use, leaves nothing
// in the temporary folder, and ends with 0 on SIGTERM; a monitor listing
// asked for beside it is never printed, and an installed copy whose
// divor_config.json names a mode no plan has still opens the preview. The
// window is waited for through the X server (xdotool's --sync), never on time.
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
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "DavivEruZiv/tests/CapturedProgram.h"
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
// window, sends SIGTERM and collects both output streams and the exit code.
PreviewRun runPreview(const std::string& program, const std::vector<std::string>& arguments,
                      const std::string& display, const std::map<std::string, std::string>& changes) {
    ProgramLaunch launch;
    launch.program = program;
    launch.arguments = arguments;
    launch.environment = {{"ZORUZO_DIVOR_SYNTHETIC_CAMERA", std::nullopt}, {"QT_QPA_PLATFORM", std::nullopt}};
    for (const auto& [name, value] : changes) launch.environment[name] = value;
    bool windowShown = false;
    // The participant window, titled in English here. The wait ends when it
    // shows or the preview ends without it; the bound only turns a preview
    // that never opens into a failure.
    std::optional<XClientCommand> search;
    launch.watch = [&](pid_t) -> std::optional<ProgramWatch> {
        search.emplace(display, std::vector<std::string>{"xdotool", "search", "--sync", "--onlyvisible", "--name",
                                                         "Before this session"});
        return ProgramWatch{search->outputFd(), [&] {
                                windowShown = !search->lines().empty();
                                return true;
                            }};
    };
    launch.endingSignal = SIGTERM;
    PreviewRun run;
    static_cast<CapturedRun&>(run) = runCaptured(launch);
    run.windowShown = windowShown;
    return run;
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
    const fs::path runtime = folder.path / "runtime";
    fs::create_directories(temporary);
    fs::create_directories(configuration);
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    CountingPort proxy;
    ASSERT_NE(proxy.port(), 0);

    const PreviewRun run = runPreview(program, c.arguments, xvfb.displayName(),
                                      {{"DISPLAY", xvfb.displayName()},
                                       {"LANG", "C.UTF-8"},
                                       {"LC_ALL", "C.UTF-8"},
                                       {"HOME", (folder.path / "home").string()},
                                       {"XDG_CONFIG_HOME", configuration.string()},
                                       {"XDG_DATA_HOME", (folder.path / "data").string()},
                                       {"TMPDIR", temporary.string()},
                                       {"XDG_RUNTIME_DIR", runtime.string()},
                                       {"http_proxy", proxy.url()},
                                       {"https_proxy", proxy.url()},
                                       {"ALL_PROXY", proxy.url()}});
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

}  // namespace
