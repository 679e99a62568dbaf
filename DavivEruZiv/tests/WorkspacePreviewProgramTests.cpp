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

#include "DivorCaptureEngine/tests/XvfbServer.h"
#include "DivorMacCore/Foundation/FileDescriptor.h"
#include "DivorMacCore/tests/TestFolder.h"

extern char** environ;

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

struct PreviewRun {
    int exitCode = -1;
    bool windowShown = false;
    std::string output;
    std::string errorOutput;
};

// Starts `program` with `arguments` on `display`, waits for the workspace
// window, sends SIGTERM and collects both output streams and the exit code.
PreviewRun runPreview(const std::string& program, const std::vector<std::string>& arguments,
                      const std::string& display, const std::map<std::string, std::string>& changes) {
    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const auto equals = text.find('=');
        if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
    }
    environment.erase("ZORUZO_DIVOR_SYNTHETIC_CAMERA");
    environment.erase("QT_QPA_PLATFORM");
    for (const auto& [name, value] : changes) environment[name] = value;
    std::vector<std::string> environmentTexts;
    for (const auto& [name, value] : environment) environmentTexts.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& text : environmentTexts) envp.push_back(text.data());
    envp.push_back(nullptr);
    std::vector<std::string> argumentTexts{program};
    argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& text : argumentTexts) argv.push_back(text.data());
    argv.push_back(nullptr);

    PreviewRun run;
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return run;
    if (::pipe2(err, O_CLOEXEC) != 0) return run;
    const pid_t child = ::fork();
    if (child == 0) {
        const int input = ::open("/dev/null", O_RDONLY);
        ::dup2(input, STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    if (child < 0) return run;

    // The participant window, titled in English here; the bound only turns
    // a preview that never opens into a failure.
    const std::string wait = "DISPLAY=" + display +
                             " timeout 120 xdotool search --sync --onlyvisible --name 'Before this session'"
                             " >/dev/null 2>&1";
    run.windowShown = std::system(wait.c_str()) == 0;
    ::kill(child, SIGTERM);

    pollfd streams[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.output, &run.errorOutput};
    int open = 2;
    while (open > 0) {
        if (::poll(streams, 2, -1) < 0) continue;
        for (int index = 0; index < 2; ++index) {
            if (streams[index].fd < 0 || streams[index].revents == 0) continue;
            char buffer[4096];
            const ssize_t count = ::read(streams[index].fd, buffer, sizeof buffer);
            if (count > 0) {
                sinks[index]->append(buffer, static_cast<std::size_t>(count));
            } else if (count == 0 || errno != EINTR) {
                ::close(streams[index].fd);
                streams[index].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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
    ASSERT_FALSE(xvfb.displayName().empty()) << "Xvfb could not be started here";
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
