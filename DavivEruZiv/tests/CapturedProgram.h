#pragma once
// Runs a built program with its own arguments and environment and keeps its
// standard output and standard error apart, so that a test can hold the
// program to a silent standard error. No shell is involved: arguments reach
// the program exactly as given. Core dumps are switched off for the child.
//
// A run ends as soon as the program has answered, right or wrong: it exited,
// its output already settles what the test waits for (`answered`), or a
// watch beside it has seen what it waits for. `limit` only turns a program
// that never answers into a failure that says what it had written; the run's
// `ending` says which of these it was. A program held by its output for a few
// seconds (ProgramProgress.h) is ended at once, the ending naming what each
// of its threads sleeps in, as it does for one still running at `limit`.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "ProgramProgress.h"
#include "SpawnedWithOutput.h"

struct CapturedRun {
    // As a shell reports it: 128 + the signal for a killed program.
    int exitCode = -1;
    std::string output;
    std::string errorOutput;
    // How the wait for the program ended, for a failure to say.
    std::string ending;

    std::vector<std::string> lines() const {
        std::vector<std::string> all;
        std::istringstream in(output);
        for (std::string line; std::getline(in, line);) all.push_back(line);
        return all;
    }
};

// What a test prints when a run did not do what it expected.
inline std::ostream& operator<<(std::ostream& out, const CapturedRun& run) {
    return out << "the run " << run.ending << " (exit code " << run.exitCode << "); its output:\n"
               << run.output << (run.errorOutput.empty() ? "" : "its error output:\n" + run.errorOutput);
}

// A descriptor to wait on beside the program's output, and what to do once it
// can be read: answer true when the test now has its answer (the program is
// then ended), false to go on waiting.
struct ProgramWatch {
    int fd = -1;
    std::function<bool()> onReadable;
};

struct ProgramLaunch {
    std::vector<std::string> arguments{};
    // Changes to this process's environment: a value sets, none removes.
    std::map<std::string, std::optional<std::string>> environment{};
    std::string program = DIVOR_PROGRAM;
    // Empty: this process's working directory.
    std::filesystem::path workingDirectory{};
    // Called once the program runs: something to watch beside its output
    // (a window coming up); none when the run needs no watch.
    std::function<std::optional<ProgramWatch>(pid_t)> watch{};
    // Given all the program has written so far: true once that settles what
    // the test waits for (a line it expects, or one that rules it out). The
    // program is then ended with SIGKILL.
    std::function<bool(const std::string& output)> answered{};
    // How signalling an answer ends the program: SIGTERM lets it say goodbye.
    int endingSignal = SIGKILL;
    // A program that has not answered by then is ended and the run says so.
    // Far below ctest's limit, far above any start on a busy machine.
    std::chrono::seconds limit{120};
};

inline CapturedRun runCaptured(const ProgramLaunch& launch) {
    // Everything the child needs is made before the fork: after it, only
    // calls that are safe in a copy of a threaded process.
    std::vector<std::string> environmentTexts = environmentChangedBy(launch.environment);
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
    run.ending = "could not start the program";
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
    std::optional<ProgramWatch> watch;
    if (launch.watch) watch = launch.watch(child);

    // Readable once the program has ended, whoever else (a bus it started)
    // still holds its output open.
    const int exited = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    for (const int fd : {out[0], err[0]}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    const auto deadline = std::chrono::steady_clock::now() + launch.limit;
    pollfd streams[4] = {
        {out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {watch ? watch->fd : -1, POLLIN, 0}, {exited, POLLIN, 0}};
    std::string* sinks[2] = {&run.output, &run.errorOutput};
    bool ended = false;
    bool killed = false;
    // A program ended by a gentler signal gets this long to go before SIGKILL.
    constexpr std::chrono::seconds grace{30};
    auto killAt = deadline;
    const auto end = [&](int signal, std::string how) {
        if (!ended) ::kill(child, signal);
        ended = true;
        killed = signal == SIGKILL;
        killAt = std::chrono::steady_clock::now() + grace;
        run.ending = std::move(how);
    };
    // Reads what the program has written; false once neither stream can give more.
    const auto readOutput = [&] {
        bool more = false;
        for (int index = 0; index < 2; ++index) {
            while (streams[index].fd >= 0) {
                char buffer[4096];
                const ssize_t count = ::read(streams[index].fd, buffer, sizeof buffer);
                if (count > 0) {
                    sinks[index]->append(buffer, static_cast<std::size_t>(count));
                    continue;
                }
                if (count < 0 && errno == EINTR) continue;
                if (count < 0 && errno == EAGAIN) {
                    more = true;
                } else {
                    ::close(streams[index].fd);
                    streams[index].fd = -1;
                }
                break;
            }
        }
        return more;
    };
    run.ending = "ended by itself";
    ProgramProgress::Watch progress(child);
    while (true) {
        const auto now = std::chrono::steady_clock::now();
        if (!ended && now >= deadline) {
            end(SIGKILL, "was still running after " + std::to_string(launch.limit.count()) +
                             " s without an answer and was killed; its threads: " +
                             ProgramProgress::describedThreads(child));
        } else if (const auto held = ended ? std::nullopt
                                           : progress.stalled(run.output.size() + run.errorOutput.size())) {
            end(SIGKILL, "was killed: " + *held);
        } else if (ended && !killed && now >= killAt) {
            ::kill(child, SIGKILL);
            killed = true;
            run.ending += ", and killed " + std::to_string(grace.count()) + " s later when it had not gone";
        }
        const auto left = std::min<std::chrono::milliseconds>(
            std::chrono::duration_cast<std::chrono::milliseconds>((ended ? killAt : deadline) - now),
            ProgramProgress::Watch::checkEvery);
        const int waited = ::poll(streams, 4, killed ? -1 : static_cast<int>(std::max<long long>(left.count(), 0)));
        if (waited < 0 && errno != EINTR) {
            if (!ended) end(SIGKILL, "was killed when its output could no longer be waited on");
            break;
        }
        if (waited <= 0) continue;
        const bool more = readOutput();
        if (!ended && launch.answered && launch.answered(run.output)) {
            end(launch.endingSignal, "was ended by the test once its output had answered");
        }
        if (streams[2].fd >= 0 && streams[2].revents != 0) {
            // Read once: whatever the watch saw is settled now.
            streams[2].fd = -1;
            if (!ended && watch->onReadable()) {
                end(launch.endingSignal, "was ended by the test once its watch had answered");
            }
        }
        if (exited >= 0 ? streams[3].revents != 0 : !more && streams[0].fd < 0 && streams[1].fd < 0) break;
    }
    readOutput();
    for (const int fd : {streams[0].fd, streams[1].fd, exited}) {
        if (fd >= 0) ::close(fd);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.exitCode = 128 + WTERMSIG(status);
    return run;
}
