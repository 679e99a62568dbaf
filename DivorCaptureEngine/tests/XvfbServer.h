#pragma once
// A private Xvfb for tests and probes that need a real X server. Xvfb writes
// its display number to a pipe once it accepts clients (-displayfd), so nobody
// polls for the socket. Numbers are drawn from a high range, away from the
// displays people and other test runs use; a taken number makes Xvfb exit
// without writing, and another is tried.
//
// Xvfb and xdotool are part of the test machine (scripts/setup installs
// them), so one that is missing or does not start throws here: a test fails
// on it, never skips, whichever test it is.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "DivorMacCore/Foundation/SystemRandom.h"

extern char** environ;

// A program the tests need is not there, or would not start.
struct TestMachineFault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws TestMachineFault when no executable `program` is on the PATH.
inline void requireInstalledProgram(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "";
    while (true) {
        const auto colon = rest.find(':');
        const std::string folder(rest.substr(0, colon));
        if (::access(((folder.empty() ? "." : folder) + "/" + program).c_str(), X_OK) == 0) return;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    throw TestMachineFault(program + " is not installed (scripts/setup installs it)");
}

class XvfbServer {
public:
    // Starts Xvfb with a screen of `width` by `height` (1920x1080 unless
    // told); throws TestMachineFault, saying why, when it could not start.
    explicit XvfbServer(int width = 1920, int height = 1080)
        : screen_(std::to_string(width) + "x" + std::to_string(height) + "x24") {
        std::string failure;
        for (int attempt = 0; attempt < 8 && displayName_.empty(); ++attempt) {
            failure = launch(":" + std::to_string(1000 + SystemRandom::uniformBelow(30000)));
        }
        if (displayName_.empty()) throw TestMachineFault("Xvfb could not be started: " + failure);
    }

    ~XvfbServer() { terminate(); }

    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    const std::string& displayName() const { return displayName_; }

private:
    // Empty once the server accepts clients; otherwise why it does not.
    std::string launch(std::string display) {
        // Both ends close on exec, so no other child started meanwhile keeps
        // the pipe open; Xvfb gets its end as descriptor 3 (dup2 clears the flag).
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) return std::string("no pipe: ") + std::strerror(errno);
        std::vector<std::string> args{"Xvfb", display, "-displayfd", "3", "-screen", "0", screen_, "-nolisten", "tcp",
                                      // Without it the server resets whenever its last client leaves and
                                      // refuses connections meanwhile.
                                      "-noreset",
                                      // Nothing of ours draws through OpenGL; with GLX the server loads
                                      // Mesa's software renderer at every start, nearly half of a
                                      // start's processor time.
                                      "-extension", "GLX"};
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 3);
        // Xvfb must not hold the test's output open (a runner waits for it to
        // close), and its chatter would bury the test's own.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int spawned = ::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[1]);
        if (spawned != 0) {
            pid_ = -1;
            ::close(pipeFds[0]);
            return spawned == ENOENT ? "Xvfb is not installed (scripts/setup installs it)"
                                     : std::string("Xvfb did not run: ") + std::strerror(spawned);
        }
        std::string number;
        pollfd ready{pipeFds[0], POLLIN, 0};
        // Bounded only so that a broken Xvfb fails the caller instead of hanging it.
        while (::poll(&ready, 1, 20000) > 0) {
            char c = 0;
            if (::read(pipeFds[0], &c, 1) != 1 || c == '\n') break;
            number.push_back(c);
        }
        ::close(pipeFds[0]);
        if (number.empty()) {
            terminate();
            return "Xvfb " + display + " ended or stayed silent without accepting clients";
        }
        displayName_ = ":" + number;
        return {};
    }

    void terminate() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    std::string screen_;
    pid_t pid_ = -1;
    std::string displayName_;
};
