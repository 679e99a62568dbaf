// A program that dies right after something wrote its last words to fd 2
// (glibc before an abort, libstdc++ before an uncaught exception's abort, a
// library's destructor after main): the built program, with a test library
// preloaded that makes it die so at a chosen moment (last-words/LastWords.cpp):
// at its start, in the middle of its run or after main. Since fds 1 and 2
// lead to the log's pipe, the words are on their way out, or just went out
// as a line, when the process dies; they still reach the real standard error,
// once. A standard
// output the test fills and never reads keeps the log's own line from ever
// going out, so the words can only come as last words. Nothing waits on
// time: the test reads until the program's standard error ends; the bound
// only turns a program that never ends into a failure that says what it saw.
// Beside them: a flood before the death leaves its last 64 KiB only, a
// standard error nobody reads never holds the death, a second thread's fault
// does not cut the words, and Qt's own causes of an end (its fatal error, its
// exit once the X server went away) reach standard error once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <chrono>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "DavivEruZiv/tests/CapturedProgram.h"
#include "DavivEruZiv/tests/ProgramProgress.h"
#include "DavivEruZiv/tests/XClientCommand.h"
#include "DavivEruZiv/tests/last-words/Flood.h"
#include "DivorCaptureEngine/tests/XvfbServer.h"
#include "DivorMacCore/Foundation/FileDescriptor.h"
#include "DivorMacCore/tests/TestFolder.h"
#include "SpawnedWithOutput.h"

namespace {

const std::string words = "the test's last words\n";
const std::string terminateWords =
    "terminate called after throwing an instance of 'std::runtime_error'\n"
    "  what():  the test's uncaught exception\n";

enum class Output { heldFull, read };

void PrintTo(Output output, std::ostream* out) { *out << (output == Output::read ? "read" : "held full"); }

struct LastWordsCase {
    std::string name;
    // How the preloaded library ends the program (DIVOR_TEST_LAST_WORDS).
    std::string death;
    Output output;
    // Exactly what reaches standard error.
    std::string lastWords;
    int exitCode;
};

void PrintTo(const LastWordsCase& c, std::ostream* out) { *out << c.name; }

struct EndedRun {
    int exitCode = -1;
    std::string output;
    std::string errorOutput;
    std::string ending = "could not be started";
};

std::ostream& operator<<(std::ostream& out, const EndedRun& run) {
    return out << "the program " << run.ending << " (exit code " << run.exitCode << "); its standard error:\n"
               << run.errorOutput << "\nits standard output:\n"
               << run.output;
}

// A pipe whose reader stopped: the test fills it and never reads it.
void fill(int writeEnd) {
    const int flags = ::fcntl(writeEnd, F_GETFL);
    ::fcntl(writeEnd, F_SETFL, flags | O_NONBLOCK);
    const std::string page(4096, 'x');
    while (::write(writeEnd, page.data(), page.size()) > 0) {
    }
    while (::write(writeEnd, "x", 1) == 1) {
    }
    ::fcntl(writeEnd, F_SETFL, flags);
}

std::vector<std::string> describePlan() { return {DIVOR_PROGRAM, "--describe-plan", "--mode", "grid", "--seed", "3"}; }

// The environment of a program the preloaded library makes die as `death` says.
std::vector<std::string> dyingEnvironment(const std::string& death, const std::filesystem::path& home,
                                          std::optional<std::string> told = std::nullopt) {
    return environmentChangedBy({{"LD_PRELOAD", DIVOR_LAST_WORDS_PRELOAD},
                                 {"DIVOR_TEST_LAST_WORDS", death},
                                 {"DIVOR_TEST_LAST_WORDS_TOLD", std::move(told)},
                                 {"HOME", home.string()},
                                 {"XDG_CONFIG_HOME", (home / "config").string()},
                                 {"DISPLAY", std::nullopt},
                                 {"WAYLAND_DISPLAY", std::nullopt},
                                 {"QT_QPA_PLATFORM", "offscreen"},
                                 {"LANG", "C.UTF-8"},
                                 {"LC_ALL", "C.UTF-8"}});
}

// `--describe-plan` with the preloaded library, its own settings folder and
// no display; SIGABRT and SIGPIPE at their default action and no core file.
EndedRun runDying(const std::string& death, Output output, const std::filesystem::path& home) {
    std::vector<std::string> environment = dyingEnvironment(death, home);
    std::vector<std::string> arguments = describePlan();
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    EndedRun run;
    int outputEnds[2];
    int errorEnds[2];
    if (::pipe2(outputEnds, O_CLOEXEC) != 0) return run;
    const FileDescriptor outputRead(outputEnds[0]);
    FileDescriptor outputWrite(outputEnds[1]);
    if (::pipe2(errorEnds, O_CLOEXEC) != 0) return run;
    const FileDescriptor errorRead(errorEnds[0]);
    FileDescriptor errorWrite(errorEnds[1]);
    if (output == Output::heldFull) fill(outputWrite.get());
    const pid_t child = ::fork();
    if (child == 0) {
        const int input = ::open("/dev/null", O_RDONLY);
        ::dup2(input, STDIN_FILENO);
        ::dup2(outputWrite.get(), STDOUT_FILENO);
        ::dup2(errorWrite.get(), STDERR_FILENO);
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        for (const int number : {SIGABRT, SIGPIPE}) ::signal(number, SIG_DFL);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    outputWrite.reset();
    errorWrite.reset();
    if (child < 0) return run;
    for (const int fd : {outputRead.get(), errorRead.get()}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // The held output is never read: only the program's end closes its error.
    pollfd streams[2] = {{errorRead.get(), POLLIN, 0}, {output == Output::read ? outputRead.get() : -1, POLLIN, 0}};
    std::string* sinks[2] = {&run.errorOutput, &run.output};
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    run.ending = "ended";
    while (streams[0].fd >= 0 || streams[1].fd >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            run.ending = "was still running after 60 s and was killed";
            ::kill(child, SIGKILL);
            break;
        }
        if (::poll(streams, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        for (int index = 0; index < 2; ++index) {
            if (streams[index].fd < 0 || streams[index].revents == 0) continue;
            char buffer[4096];
            const ssize_t count = ::read(streams[index].fd, buffer, sizeof buffer);
            if (count > 0) {
                sinks[index]->append(buffer, static_cast<std::size_t>(count));
            } else if (count == 0 || errno != EAGAIN) {
                streams[index].fd = -1;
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

class LastWords : public testing::TestWithParam<LastWordsCase> {};

TEST_P(LastWords, ReachTheRealStandardErrorAsTheyWereWritten) {
    const LastWordsCase& c = GetParam();
    const TestFolder home;
    const EndedRun run = runDying(c.death, c.output, home.path);
    EXPECT_EQ(run.exitCode, c.exitCode) << run;
    EXPECT_EQ(run.errorOutput, c.lastWords) << "the last words were lost, cut or doubled: " << run;
}

INSTANTIATE_TEST_SUITE_P(
    Program, LastWords,
    testing::Values(
        LastWordsCase{"AnAbortBeforeTheLogCouldReadThem", "abort", Output::heldFull, words, 128 + SIGABRT},
        LastWordsCase{"AnAbortOnceTheLogTookThemOnTheirWayOut", "abort,taken", Output::heldFull, words, 128 + SIGABRT},
        LastWordsCase{"AnUncaughtException", "throw,taken", Output::heldFull, words + terminateWords, 128 + SIGABRT},
        LastWordsCase{"AWriteAfterMainAndItsEndsDrain", "after-main", Output::read, words, 0}),
    [](const testing::TestParamInfo<LastWordsCase>& c) { return c.param.name; });

// With a standard output that reads, the log may have written the words as
// its own line a moment before the abort: they come on standard error all
// the same, once.
TEST(LastWordsWhileStandardOutputReads, ComeOnStandardErrorThoughTheLogMayHavePassedThemOn) {
    const TestFolder home;
    const EndedRun run = runDying("abort,taken", Output::read, home.path);
    EXPECT_EQ(run.exitCode, 128 + SIGABRT) << run;
    EXPECT_EQ(run.errorOutput, words) << "the last words were lost, cut or doubled: " << run;
}

// In the middle of a run: the workspace preview's window is up on an Xvfb of
// the test's own, the log has been writing to a standard output that reads,
// and only then does a thread of the program write to fd 2 and die.
struct MidRunCase {
    std::string name;
    std::string death;
    std::string lastWords;
};

void PrintTo(const MidRunCase& c, std::ostream* out) { *out << c.name; }

class LastWordsMidRun : public testing::TestWithParam<MidRunCase> {};

TEST_P(LastWordsMidRun, ReachTheRealStandardErrorOnce) {
    const MidRunCase& c = GetParam();
    XvfbServer xvfb;
    requireInstalledProgram("xdotool");
    const TestFolder folder;
    const std::filesystem::path fifo = folder.path / "die-now";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    // Read and write: opening it never waits for the program, and the byte
    // waits in it for the program's reader.
    const FileDescriptor told(::open(fifo.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(told) << std::strerror(errno);

    ProgramLaunch launch;
    launch.arguments = {"--preview-workspace", "available"};
    launch.environment = {{"LD_PRELOAD", DIVOR_LAST_WORDS_PRELOAD},
                          {"DIVOR_TEST_LAST_WORDS", c.death},
                          {"DIVOR_TEST_LAST_WORDS_WHEN", fifo.string()},
                          {"DISPLAY", xvfb.displayName()},
                          {"WAYLAND_DISPLAY", std::nullopt},
                          {"QT_QPA_PLATFORM", std::nullopt},
                          {"ZORUZO_DIVOR_SYNTHETIC_CAMERA", std::nullopt},
                          {"LANG", "C.UTF-8"},
                          {"LC_ALL", "C.UTF-8"}};
    bool windowShown = false;
    bool toldToDie = false;
    std::optional<XClientCommand> search;
    launch.watch = [&](pid_t) -> std::optional<ProgramWatch> {
        search.emplace(xvfb.displayName(), std::vector<std::string>{"xdotool", "search", "--sync", "--onlyvisible",
                                                                    "--name", "Before this session"});
        return ProgramWatch{search->outputFd(), [&] {
                                windowShown = !search->lines().empty();
                                toldToDie = windowShown && ::write(told.get(), "x", 1) == 1;
                                // The program's death ends the run.
                                return !toldToDie;
                            }};
    };
    const CapturedRun run = runCaptured(launch);
    ASSERT_TRUE(windowShown) << "the preview's window never came up: " << run;
    ASSERT_TRUE(toldToDie) << std::strerror(errno);
    EXPECT_EQ(run.exitCode, 128 + SIGABRT) << run;
    EXPECT_TRUE(run.errorOutput.ends_with(c.lastWords)) << "the last words were lost or cut: " << run;
    EXPECT_EQ(run.errorOutput.find(words), run.errorOutput.rfind(words)) << "the last words came twice: " << run;
}

INSTANTIATE_TEST_SUITE_P(
    Program, LastWordsMidRun,
    testing::Values(MidRunCase{"AnAbortOnceTheLogTookThemOnTheirWayOut", "abort,taken", words},
                    MidRunCase{"AnUncaughtException", "throw,taken", words + terminateWords}),
    [](const testing::TestParamInfo<MidRunCase>& c) { return c.param.name; });

// A real fault: glibc's own words before its abort, or, in a program built
// with the address sanitizer, the sanitizer's report, which goes straight to
// the real standard error before the sanitizer ends the program with 1.
TEST(LastWordsOfARealFault, AnInvalidFreeIsToldOnStandardError) {
    const TestFolder home;
    const EndedRun run = runDying("invalid-free", Output::heldFull, home.path);
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(run.exitCode, 1) << run;
    EXPECT_NE(run.errorOutput.find("ERROR: AddressSanitizer: attempting free on address which was not malloc()-ed"),
              std::string::npos)
        << "the sanitizer's report was lost: " << run;
#else
    EXPECT_EQ(run.exitCode, 128 + SIGABRT) << run;
    EXPECT_EQ(run.errorOutput, "free(): invalid pointer\n") << "glibc's last words were lost: " << run;
#endif
}

// A library that writes a megabyte to fd 2 and aborts: the last 64 KiB of it
// reach standard error, exactly, whether or not the log wrote them as lines.
class LastWordsOfAFlood : public testing::TestWithParam<Output> {};

TEST_P(LastWordsOfAFlood, AreItsLast64KiB) {
    const TestFolder home;
    constexpr std::size_t megabyte = 1024 * 1024;
    constexpr std::size_t kept = 64 * 1024;
    const EndedRun run = runDying("flood:" + std::to_string(megabyte), GetParam(), home.path);
    const std::string flood = floodBefore(megabyte);
    const std::string& got = run.errorOutput;
    EXPECT_EQ(run.exitCode, 128 + SIGABRT) << "the program " << run.ending;
    EXPECT_LE(got.size(), kept) << got.size() << " bytes reached standard error";
    EXPECT_TRUE(got == flood.substr(megabyte - kept))
        << got.size() << " bytes reached standard error; they begin with \"" << got.substr(0, 40)
        << "\" and end with \"" << got.substr(got.size() - std::min<std::size_t>(got.size(), 40))
        << "\"; the last 64 KiB begin with \"" << flood.substr(megabyte - kept, 40) << "\"";
}

INSTANTIATE_TEST_SUITE_P(Program, LastWordsOfAFlood, testing::Values(Output::heldFull, Output::read),
                         [](const testing::TestParamInfo<Output>& c) {
                             return c.param == Output::read ? std::string("WhileStandardOutputReads")
                                                            : std::string("WhileStandardOutputIsHeld");
                         });

// Standard error a pipe nobody reads, with room for one page: the last words
// take what it accepts, and the death then ends by its own signal. The
// library tells the test when its abort begins; from then on the bound only
// turns a death held for ever into a failure that says where it sleeps.
TEST(LastWordsIntoAPipeNobodyReads, NeverHoldTheDeath) {
    const TestFolder home;
    constexpr std::size_t flooded = 32 * 1024;
    constexpr std::size_t pipeBytes = 64 * 1024;
    constexpr std::size_t page = 4096;
    int errorEnds[2];
    int toldEnds[2];
    ASSERT_EQ(::pipe2(errorEnds, O_CLOEXEC), 0);
    const FileDescriptor errorRead(errorEnds[0]);
    FileDescriptor errorWrite(errorEnds[1]);
    ASSERT_EQ(::pipe2(toldEnds, O_CLOEXEC), 0);
    const FileDescriptor toldRead(toldEnds[0]);
    FileDescriptor toldWrite(toldEnds[1]);
    ASSERT_EQ(::fcntl(errorWrite.get(), F_SETPIPE_SZ, static_cast<int>(pipeBytes)), static_cast<int>(pipeBytes));
    ::fcntl(errorWrite.get(), F_SETFL, O_NONBLOCK);
    const std::string filler(page, 'x');
    for (std::size_t filled = 0; filled + page < pipeBytes; filled += page) {
        ASSERT_EQ(::write(errorWrite.get(), filler.data(), page), static_cast<ssize_t>(page));
    }
    ::fcntl(errorWrite.get(), F_SETFL, 0);

    std::vector<std::string> environment = dyingEnvironment("flood:" + std::to_string(flooded), home.path, "3");
    std::vector<std::string> arguments = describePlan();
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        const int nothing = ::open("/dev/null", O_RDWR);
        ::dup2(nothing, STDIN_FILENO);
        ::dup2(nothing, STDOUT_FILENO);
        ::dup2(errorWrite.get(), STDERR_FILENO);
        // dup2 onto itself would keep close-on-exec.
        if (toldWrite.get() == 3) {
            ::fcntl(3, F_SETFD, 0);
        } else {
            ::dup2(toldWrite.get(), 3);
        }
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        ::signal(SIGABRT, SIG_DFL);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ASSERT_GT(child, 0) << std::strerror(errno);
    errorWrite.reset();
    toldWrite.reset();
    const FileDescriptor exited(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
    // The library's byte, not the end of a child that died before it.
    pollfd told{toldRead.get(), POLLIN, 0};
    char byte = 0;
    const bool began = ::poll(&told, 1, 120'000) == 1 && ::read(toldRead.get(), &byte, 1) == 1;
    pollfd end{exited.get(), POLLIN, 0};
    const bool ended = began && ::poll(&end, 1, 10'000) == 1;
    const std::string threads = ended ? std::string() : ProgramProgress::describedThreads(child);
    ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(began) << "the library never began its death";
    ASSERT_TRUE(ended) << "the death was held 10 s by a standard error nobody reads; its threads: " << threads;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << "status " << status;
    std::string taken;
    ::fcntl(errorRead.get(), F_SETFL, O_NONBLOCK);
    char buffer[4096];
    for (ssize_t count; (count = ::read(errorRead.get(), buffer, sizeof buffer)) > 0;) {
        taken.append(buffer, static_cast<std::size_t>(count));
    }
    ASSERT_GE(taken.size(), pipeBytes - page);
    taken.erase(0, pipeBytes - page);
    EXPECT_EQ(taken, floodBefore(flooded).substr(0, page)) << "the last words did not fill the room there was";
}

// A second thread's fault while the first one's last words are written waits
// for their end: they are neither cut nor lost, and the process dies by the
// fault.
TEST(LastWordsOfTwoFaults, AreNotCutByTheSecond) {
    const TestFolder home;
    const EndedRun run = runDying("two-faults", Output::heldFull, home.path);
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(run.exitCode, 1) << run;
    EXPECT_TRUE(run.errorOutput.starts_with(words)) << "the last words were lost or cut: " << run;
#else
    EXPECT_EQ(run.exitCode, 128 + SIGSEGV) << run;
    EXPECT_EQ(run.errorOutput, words) << "the last words were lost, cut or doubled: " << run;
#endif
}

// Qt's own fatal error, before any window: the cause it gives on its way to
// an abort reaches standard error once, as on a plain standard error.
TEST(CauseOfAnEndingOnStandardError, QtsFatalErrorIsToldOnce) {
    ProgramLaunch launch;
    launch.arguments = {"--preview-workspace", "available"};
    launch.environment = {{"QT_QPA_PLATFORM", "nonsense"},
                          {"DISPLAY", std::nullopt},
                          {"WAYLAND_DISPLAY", std::nullopt},
                          {"LANG", "C.UTF-8"},
                          {"LC_ALL", "C.UTF-8"}};
    const CapturedRun run = runCaptured(launch);
    const std::string cause = "Could not find the Qt platform plugin \"nonsense\"";
    EXPECT_EQ(run.exitCode, 128 + SIGABRT) << run;
    const std::size_t first = run.errorOutput.find(cause);
    EXPECT_NE(first, std::string::npos) << "the cause did not reach standard error: " << run;
    EXPECT_EQ(first, run.errorOutput.rfind(cause)) << "the cause came twice: " << run;
}

// An X server that goes away under a window: Qt ends the process itself
// with 1, an end the program did not choose, and says why first.
TEST(CauseOfAnEndingOnStandardError, AnXServerThatWentAwayIsToldOnce) {
    std::optional<XvfbServer> xvfb(std::in_place);
    requireInstalledProgram("xdotool");
    const std::string display = xvfb->displayName();
    ProgramLaunch launch;
    launch.arguments = {"--preview-workspace", "available"};
    launch.environment = {{"DISPLAY", display},
                          {"WAYLAND_DISPLAY", std::nullopt},
                          {"QT_QPA_PLATFORM", std::nullopt},
                          {"ZORUZO_DIVOR_SYNTHETIC_CAMERA", std::nullopt},
                          {"LANG", "C.UTF-8"},
                          {"LC_ALL", "C.UTF-8"}};
    bool windowShown = false;
    std::optional<XClientCommand> search;
    launch.watch = [&](pid_t) -> std::optional<ProgramWatch> {
        search.emplace(display, std::vector<std::string>{"xdotool", "search", "--sync", "--onlyvisible", "--name",
                                                         "Before this session"});
        return ProgramWatch{search->outputFd(), [&] {
                                windowShown = !search->lines().empty();
                                // The server's end ends the run.
                                if (windowShown) xvfb.reset();
                                return !windowShown;
                            }};
    };
    const CapturedRun run = runCaptured(launch);
    ASSERT_TRUE(windowShown) << "the preview's window never came up: " << run;
    const std::string cause = "The X11 connection broke";
    EXPECT_EQ(run.exitCode, 1) << run;
    const std::size_t first = run.errorOutput.find(cause);
    EXPECT_NE(first, std::string::npos) << "the cause did not reach standard error: " << run;
    EXPECT_EQ(first, run.errorOutput.rfind(cause)) << "the cause came twice: " << run;
}

}  // namespace
