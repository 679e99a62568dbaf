#pragma once
// Runs the built program as a participant would: on a private Xvfb with the
// synthetic camera, reading its output line by line as it comes and pressing
// keys through the X server's test extension (xdotool). Waits are for output
// lines, bounded only so that a broken run fails instead of hanging; a
// program held by its output for a few seconds while a wait runs
// (ProgramProgress.h) is killed at once, and its output then ends with a line
// naming what each of its threads slept in.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "DivorCaptureEngine/tests/BusyMachineEvidence.h"
#include "DivorCaptureEngine/tests/XvfbServer.h"
#include "DivorMacCore/tests/TestFolder.h"
#include "ProgramInATerminal.h"
#include "ProgramProgress.h"
#include "SpawnedWithOutput.h"


class StandaloneProgram {
public:
    // ctest stops an entry at its TIMEOUT (cmake/DivorTargets.cmake): 300 s
    // for each suite it holds, and 600 s for a whole recording. Every wait of
    // a test ends a minute before that, so a run that hangs fails saying what
    // it saw instead of being stopped without a word. Generous all the same:
    // a loaded machine encodes slowly, and a grid plan runs for minutes.
    static constexpr std::chrono::seconds shortTestWaits{240};
    static constexpr std::chrono::seconds recordingTestWaits{540};

    // The preflight says ready once its camera has delivered a second of
    // frames at the requested rate: seconds after the start, and well under
    // a minute with every processor busy. A run still not ready after this
    // never will be.
    static constexpr std::chrono::seconds preflightLimit{120};
    static constexpr std::chrono::seconds preflightRecovery{5};

    using Deadline = std::chrono::steady_clock::time_point;
    static Deadline deadlineIn(std::chrono::seconds waits) { return std::chrono::steady_clock::now() + waits; }

    // A variable mapped to nothing in `environmentChanges` is removed.
    using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

    // Where the program's standard output leads: a pipe the test reads, or a
    // terminal (ProgramInATerminal.h) that the test can close.
    enum class Output { pipe, terminal };

    // Every wait gives up at `deadline`: a test running several programs
    // gives each the one deadline of the test.
    StandaloneProgram(const std::string& displayName, const std::vector<std::string>& arguments,
                      const EnvironmentChanges& environmentChanges = {},
                      Deadline deadline = deadlineIn(shortTestWaits), Output output = Output::pipe)
        : displayName_(displayName), deadline_(deadline) {
        // English screens, and a settings file of this run's own; the test's
        // own changes come last and win.
        EnvironmentChanges changes = {{"DISPLAY", displayName},
                                      {"QT_QPA_PLATFORM", "xcb"},
                                      {"ZORUZO_DIVOR_SYNTHETIC_CAMERA", "1"},
                                      {"LC_ALL", "C.UTF-8"},
                                      {"LANG", "C.UTF-8"},
                                      {"XDG_CONFIG_HOME", settings_.path.string()}};
        for (const auto& [name, value] : environmentChanges) changes[name] = value;
        std::vector<std::string> environmentTexts = environmentChangedBy(changes);
        std::vector<std::string> argumentTexts{DIVOR_PROGRAM};
        argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
        const SpawnedWithOutput spawned = output == Output::terminal
                                              ? spawnInTerminal(argumentTexts, environmentTexts)
                                              : spawnWithOutput(argumentTexts, environmentTexts);
        pid_ = spawned.pid;
        outputFd_ = spawned.outputFd;
        if (pid_ > 0) progress_.emplace(pid_);
    }

    ~StandaloneProgram() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (outputFd_ >= 0) ::close(outputFd_);
        if (endFd_ >= 0) ::close(endFd_);
    }

    StandaloneProgram(const StandaloneProgram&) = delete;
    StandaloneProgram& operator=(const StandaloneProgram&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    Deadline deadline() const { return deadline_; }

    // Reads until a line holding `fragment` has arrived; the whole line, or
    // empty when the output ended or the time ran out first.
    std::string waitForLine(const std::string& fragment) { return waitForLineBefore(fragment, {}); }

    // Waits for the preflight to say it is ready, at most `preflightLimit`;
    // when it does not, says what the program said of its preflight last.
    // The synthetic camera keeps its rate, so the preflight's first judgement
    // of it (once a whole second of frames has come) is ready but on a
    // machine so busy that the camera's thread missed frames in that second.
    // The rate is measured over the last second, so such a second passes: a
    // first judgement that is not ready is given `preflightRecovery` more to
    // turn ready, since a preflight that is never ready says nothing more.
    testing::AssertionResult preflightReady() {
        const std::string ready = "[DavivEruZiv] preflight ready";
        const Deadline limit = std::min(deadline_, deadlineIn(preflightLimit));
        const auto waited = std::chrono::steady_clock::now();
        std::vector<std::string> endings = runEndings();
        endings.push_back(notReady);
        if (!waitForLineBefore(ready, endings, limit).empty()) return testing::AssertionSuccess();
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - waited).count();
        const std::string firstJudgement = lastLineHolding(notReady);
        if (!firstJudgement.empty() &&
            !waitForLineBefore(ready, runEndings(), std::min(limit, deadlineIn(preflightRecovery))).empty()) {
            return testing::AssertionSuccess();
        }
        const std::string preflight = lastLineHolding("[DavivEruZiv] preflight ");
        const std::string last = lastLineHolding("");
        if (!firstJudgement.empty()) {
            return testing::AssertionFailure() << "the preflight's first judgement of the synthetic camera, after "
                                               << seconds << " s, was not ready: \"" << firstJudgement << "\", and "
                                               << preflightRecovery.count() << " s later it still was not; its last "
                                               << "line: \"" << last << "\"";
        }
        return testing::AssertionFailure()
               << "no \"" << ready << "\" after " << seconds << " s ("
               << (ended_ ? "the program's output ended" : "the program still runs") << "); its last preflight line: "
               << (preflight.empty() ? "none" : "\"" + preflight + "\"") << "; its last line: \"" << last << "\"";
    }

    // The program's line when the preflight's first judgement of the camera
    // was not ready.
    static constexpr const char* notReady = "[DavivEruZiv] preflight not ready: ";

    // As waitForLine, for a line that can only come before the run's ending:
    // gives up at the first line holding one of `endings` instead of waiting
    // for what will never come. That line is left for a later wait to find.
    std::string waitForLineBefore(const std::string& fragment,
                                  const std::vector<std::string>& endings = runEndings()) {
        return waitForLineBefore(fragment, endings, deadline_);
    }

    std::string waitForLineBefore(const std::string& fragment, const std::vector<std::string>& endings,
                                  Deadline deadline) {
        while (true) {
            while (scanned_ < output_.size()) {
                const auto end = output_.find('\n', scanned_);
                if (end == std::string::npos) break;
                const std::string line = output_.substr(scanned_, end - scanned_);
                if (line.find(fragment) != std::string::npos) {
                    scanned_ = end + 1;
                    return line;
                }
                if (holdsAny(line, endings)) return {};
                scanned_ = end + 1;
            }
            if (!readMore(deadline)) return {};
        }
    }

    // After one of these the program writes nothing more that a walk waits
    // for: its result (the result page then waits for a key), a start that
    // failed (its alert waits for one), or Space ignored while the preflight
    // was not ready (the preflight waits for the next).
    static const std::vector<std::string>& runEndings() {
        static const std::vector<std::string> endings{"[DavivEruZiv] result ",
                                                      "[DavivEruZiv] standalone capture could not start",
                                                      startIgnored};
        return endings;
    }

    // The program's line when Space came before the preflight said ready.
    static constexpr const char* startIgnored = "[DavivEruZiv] start ignored: the preflight is not ready";

    // Whether the program may still write lines that come before its ending:
    // it runs, and none of `runEndings` has been read from it.
    bool beforeItsEnd() const {
        if (ended_ || outputFd_ < 0) return false;
        std::size_t start = 0;
        for (auto end = output_.find('\n'); end != std::string::npos; end = output_.find('\n', start)) {
            if (holdsAny(output_.substr(start, end - start), runEndings())) return false;
            start = end + 1;
        }
        return true;
    }

    // Waits until `fd` can be read or the program has written more, which is
    // read in; false once its output has ended or the time ran out.
    bool waitForOutputOr(int fd, std::chrono::steady_clock::time_point deadline) { return readMore(deadline, fd); }

    // The program's line saying the recording was refused at its start
    // because the camera missed its frame rate, or that Space was ignored
    // because the preflight had just found the camera off its rate; empty
    // when there is none.
    std::string cameraRateRefusal() const {
        const std::string failure = "[DavivEruZiv] failure at recording: ";
        if (const auto at = output_.find(failure + "Camera delivers "); at != std::string::npos) {
            const std::string line = output_.substr(at + failure.size(), output_.find('\n', at) - at - failure.size());
            return line.find(" frames per second, outside ") != std::string::npos ? line : std::string();
        }
        const std::string ignored = std::string(startIgnored) + " (Camera frame rate out of range)";
        if (output_.find(ignored) != std::string::npos) return ignored.substr(std::string("[DavivEruZiv] ").size());
        return {};
    }

    // The exit code once the program has ended; -1 when it did not end in
    // time or ended by a signal (ending() says which).
    int waitForExit() {
        while (readMore(deadline_)) {
        }
        if (!ended_ || pid_ <= 0) return -1;
        if (terminalClosed_ && !endsBy(deadline_)) {
            ending_ = "still running at the test's deadline";
            return -1;
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        if (WIFSIGNALED(status)) {
            ending_ = "ended by signal " + std::to_string(WTERMSIG(status)) + " (" + ::strsignal(WTERMSIG(status)) + ")";
        } else {
            ending_ = "exited with " + std::to_string(WEXITSTATUS(status));
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // How the program ended, in words; empty before waitForExit() saw it end.
    const std::string& ending() const { return ending_; }

    // Closes the terminal the program was started in, as its window closes:
    // the program's output, to the test, ends here.
    void closeTerminal() {
        if (outputFd_ >= 0) ::close(outputFd_);
        outputFd_ = -1;
        ended_ = true;
        terminalClosed_ = true;
    }

    // A descriptor that turns readable once the program has ended, for a
    // test's own waits on other events; -1 when there is none. Closed with
    // the program.
    int endDescriptor() {
        if (endFd_ < 0 && pid_ > 0) endFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
        return endFd_;
    }

    // One key through XTEST, to the window that has the keyboard; true when
    // xdotool delivered it.
    bool press(const std::string& key) const {
        return std::system(("DISPLAY=" + displayName_ + " xdotool key " + key + " >/dev/null 2>&1").c_str()) == 0;
    }

    // Dismisses the alert titled `title` with Return once it is on screen.
    // Without a window manager the keyboard follows the pointer, which rests
    // in the middle of the screen, over the centred alert.
    bool answerAlert(const std::string& title) const {
        const std::string display = "DISPLAY=" + displayName_;
        return std::system((display + " xdotool search --sync --onlyvisible --name '" + title + "' >/dev/null 2>&1")
                               .c_str()) == 0 &&
               press("Return");
    }

    void signal(int number) const {
        if (pid_ > 0) ::kill(pid_, number);
    }

    const std::string& output() const { return output_; }

private:
    // The last complete line holding `fragment`; empty when there is none.
    std::string lastLineHolding(const std::string& fragment) const {
        std::string found;
        std::size_t start = 0;
        for (auto end = output_.find('\n'); end != std::string::npos; end = output_.find('\n', start)) {
            const std::string line = output_.substr(start, end - start);
            if (line.find(fragment) != std::string::npos) found = line;
            start = end + 1;
        }
        return found;
    }

    static bool holdsAny(const std::string& line, const std::vector<std::string>& fragments) {
        for (const std::string& fragment : fragments) {
            if (line.find(fragment) != std::string::npos) return true;
        }
        return false;
    }

    // Whether the program ends by `deadline`, without its output to tell.
    bool endsBy(Deadline deadline) {
        const int end = endDescriptor();
        if (end < 0) return false;
        pollfd ended{end, POLLIN, 0};
        while (true) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            const int polled = ::poll(&ended, 1, static_cast<int>(left.count()));
            if (polled > 0) return true;
            if (polled < 0 && errno != EINTR) return false;
        }
    }

    // Waits for output, or for `other` (when given) to be readable; true when
    // either came, false once the output has ended or the time ran out.
    bool readMore(std::chrono::steady_clock::time_point deadline, int other = -1) {
        pollfd ready[2] = {{outputFd_, POLLIN, 0}, {other, POLLIN, 0}};
        while (true) {
            if (ended_ || outputFd_ < 0) return false;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            const auto slice = std::min<std::chrono::milliseconds>(left, ProgramProgress::Watch::checkEvery);
            const int polled = ::poll(ready, other >= 0 ? 2 : 1, static_cast<int>(slice.count()));
            if (polled > 0) break;
            if (polled < 0 && errno != EINTR) return false;
            if (const auto held = progress_ ? progress_->stalled(output_.size()) : std::nullopt) {
                // Ended here, so that no later wait of the test waits on it again.
                ::kill(pid_, SIGKILL);
                ended_ = true;
                if (!output_.empty() && output_.back() != '\n') output_ += '\n';
                output_ += "(the test killed the program: " + *held + ")\n";
                return false;
            }
        }
        if (ready[0].revents == 0) return true;
        char buffer[4096];
        const ssize_t n = ::read(outputFd_, buffer, sizeof buffer);
        if (n <= 0) {
            ended_ = true;
            return false;
        }
        output_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    std::string displayName_;
    Deadline deadline_;
    TestFolder settings_;
    pid_t pid_ = -1;
    int outputFd_ = -1;
    bool ended_ = false;
    bool terminalClosed_ = false;
    int endFd_ = -1;
    std::string ending_;
    std::string output_;
    std::size_t scanned_ = 0;
    std::optional<ProgramProgress::Watch> progress_;
};

// Whether `program` refused its recording at the start because the camera
// missed its frame rate: the running test has then failed, naming the load
// other processes put on the machine. The synthetic camera stamps every frame
// at its due time and keeps a V4L2 session's buffers, so only a camera thread
// starved for a quarter of a second misses the rate.
inline bool refusedForTheCameraRate(const StandaloneProgram& program,
                                    const BusyMachineEvidence::ForeignLoad& load) {
    BusyMachineEvidence::Refusal refusal;
    refusal.causes = {program.cameraRateRefusal()};
    if (refusal.causes.front().empty()) return false;
    ADD_FAILURE() << BusyMachineEvidence::refused("the recorder refused the synthetic camera at the start", refusal,
                                                  load.read());
    return true;
}
