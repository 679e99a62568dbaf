#pragma once
// A command the test runs beside the program under test, on the test's own X
// server (xdotool), whose standard output the test reads.
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "SpawnedWithOutput.h"

extern char** environ;

// A child the test runs beside the program, on the test's X server, whose
// standard output the test reads. Ended and reaped when released.
class XClientCommand {
public:
    XClientCommand(const std::string& display, std::vector<std::string> arguments) {
        std::vector<std::string> environmentTexts;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            if (std::string(*entry).rfind("DISPLAY=", 0) != 0) environmentTexts.emplace_back(*entry);
        }
        environmentTexts.push_back("DISPLAY=" + display);
        const SpawnedWithOutput spawned = spawnWithOutput(std::move(arguments), std::move(environmentTexts));
        pid_ = spawned.pid;
        outputFd_ = spawned.outputFd;
    }

    ~XClientCommand() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (outputFd_ >= 0) ::close(outputFd_);
    }

    XClientCommand(const XClientCommand&) = delete;
    XClientCommand& operator=(const XClientCommand&) = delete;

    // Readable once the command has written or ended.
    int outputFd() const { return outputFd_; }

    // All it writes, once it has ended; its lines.
    std::vector<std::string> lines() {
        std::string text;
        char buffer[4096];
        for (ssize_t count; outputFd_ >= 0 && (count = ::read(outputFd_, buffer, sizeof buffer)) != 0;) {
            if (count > 0) text.append(buffer, static_cast<std::size_t>(count));
            if (count < 0 && errno != EINTR) break;
        }
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        std::vector<std::string> all;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) all.push_back(line);
        return all;
    }

private:
    pid_t pid_ = -1;
    int outputFd_ = -1;
};
