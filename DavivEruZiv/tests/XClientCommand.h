#pragma once
// A command the test runs beside the program under test, on the test's own X
// server (xdotool), whose standard output the test reads.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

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
        std::vector<char*> envp;
        for (std::string& text : environmentTexts) envp.push_back(text.data());
        envp.push_back(nullptr);
        std::vector<char*> argv;
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[1]);
        outputFd_ = pipeFds[0];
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
