#pragma once
// Runs a built program with its own arguments and environment and keeps its
// standard output and standard error apart, so that a test can hold the
// program to a silent standard error. No shell is involved: arguments reach
// the program exactly as given. Core dumps are switched off for the child.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

struct CapturedRun {
    // As a shell reports it: 128 + the signal for a killed program.
    int exitCode = -1;
    std::string output;
    std::string errorOutput;

    std::vector<std::string> lines() const {
        std::vector<std::string> all;
        std::istringstream in(output);
        for (std::string line; std::getline(in, line);) all.push_back(line);
        return all;
    }
};

struct ProgramLaunch {
    std::vector<std::string> arguments{};
    // Changes to this process's environment: a value sets, none removes.
    std::map<std::string, std::optional<std::string>> environment{};
    std::string program = DIVOR_PROGRAM;
    // Empty: this process's working directory.
    std::filesystem::path workingDirectory{};
    // Called in this process once the program runs, before its output is
    // collected (to wait for its window, to signal it).
    std::function<void(pid_t)> whileRunning{};
};

inline CapturedRun runCaptured(const ProgramLaunch& launch) {
    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const auto equals = text.find('=');
        if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : launch.environment) {
        if (value) {
            environment[name] = *value;
        } else {
            environment.erase(name);
        }
    }
    // Everything the child needs is made before the fork: after it, only
    // calls that are safe in a copy of a threaded process.
    std::vector<std::string> environmentTexts;
    for (const auto& [name, value] : environment) environmentTexts.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& text : environmentTexts) envp.push_back(text.data());
    envp.push_back(nullptr);
    std::vector<std::string> argumentTexts{launch.program};
    argumentTexts.insert(argumentTexts.end(), launch.arguments.begin(), launch.arguments.end());
    std::vector<char*> argv;
    for (std::string& text : argumentTexts) argv.push_back(text.data());
    argv.push_back(nullptr);
    const std::string directory = launch.workingDirectory.string();

    CapturedRun run;
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return run;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return run;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        const int input = ::open("/dev/null", O_RDONLY);
        ::dup2(input, STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        if (!directory.empty() && ::chdir(directory.c_str()) != 0) ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    if (child < 0) {
        ::close(out[0]);
        ::close(err[0]);
        return run;
    }
    if (launch.whileRunning) launch.whileRunning(child);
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
    if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.exitCode = 128 + WTERMSIG(status);
    return run;
}
