// The running application's door for a start the lock refused: a request of
// this user's calls it forward, however the start spelled the lock's folder;
// another user can neither reach the door nor take its place, a stranger or
// anything but the request is hung up on and changes nothing; the door's own
// thread does all the hearing, so a flood reaches the window as one
// come-forward and the log as one line, and a silent peer is hung up on once
// its patience ends; a process out of descriptors leaves the door resting,
// costing no processor, and it serves again once some are free; the asking
// side hands the request only to a listener of its own user and never waits
// for one.
#include "DavivEruZiv/Services/RunningCopyChannel.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DavivEruZiv/tests/GuiTestApplication.h"
#include "DivorMacCore/Foundation/FileDescriptor.h"
#include "DivorMacCore/Foundation/SecureFiles.h"
#include "DivorMacCore/tests/CapturedStandardOutput.h"
#include "DivorCaptureEngine/tests/CapturedLog.h"
#include "DivorCaptureEngine/tests/EventLoopWait.h"
#include "DivorMacCore/tests/TestFolder.h"

namespace {

namespace fs = std::filesystem;

// Only turns a channel that never answers into a failure.
constexpr int patienceOfTheTest = 30'000;

sockaddr_un addressOf(const fs::path& socket) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    return address;
}

FileDescriptor connectedTo(const fs::path& socket) {
    const sockaddr_un address = addressOf(socket);
    FileDescriptor peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (peer && ::connect(peer.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) peer.reset();
    return peer;
}

// Whether the other end of `peer` hung up within `milliseconds`.
bool hungUp(int peer, int milliseconds) {
    pollfd hangUp{peer, POLLIN, 0};
    if (::poll(&hangUp, 1, milliseconds) <= 0) return false;
    char byte = 0;
    return ::recv(peer, &byte, 1, MSG_DONTWAIT) <= 0;
}

// A peer that says `said`, then nothing more, and waits until the channel
// has hung up on it: the channel has then decided. The application's event
// loop never turns meanwhile: the channel hears on its own thread. False
// when it could not connect or write for another reason, or was never hung
// up on.
bool sayAndWaitForTheHangUp(const fs::path& socket, const std::string& said) {
    const FileDescriptor peer = connectedTo(socket);
    if (!peer) return false;
    if (::send(peer.get(), said.data(), said.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(said.size())) {
        // A stranger may be hung up on before it says a word.
        return errno == EPIPE || errno == ECONNRESET;
    }
    // Said all it will say, as an asking start that has ended.
    ::shutdown(peer.get(), SHUT_WR);
    return hungUp(peer.get(), patienceOfTheTest);
}

// The id of this process's thread named `name`; none when there is none.
std::optional<pid_t> threadNamed(const std::string& name) {
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        if (comm == name) return static_cast<pid_t>(std::stol(task.path().filename().string()));
    }
    return std::nullopt;
}

// The processor time, in clock ticks, of the thread whose /proc stat file
// `stat` holds open: read again in place, since no file may be opened while
// the descriptors are used up, and without a stream, whose first cast
// UndefinedBehaviorSanitizer checks through a pipe it cannot make then.
// -1 when it cannot be read.
long ticksOf(int stat) {
    char text[1024];
    const ssize_t got = ::pread(stat, text, sizeof text - 1, 0);
    if (got <= 0) return -1;
    text[got] = '\0';
    // The fields after the name, which is in parentheses and may hold
    // anything: the state first, user and system time the 12th and 13th.
    const char* field = std::strrchr(text, ')');
    if (field == nullptr) return -1;
    long ticks = 0;
    for (int index = 0; index < 13; ++index) {
        field = std::strchr(field + 1, ' ');
        if (field == nullptr) return -1;
        if (index >= 11) ticks += std::strtol(field + 1, nullptr, 10);
    }
    return ticks;
}

// This thread's processor time, in clock ticks.
long ownTicks() {
    timespec spent{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &spent);
    const long perSecond = ::sysconf(_SC_CLK_TCK);
    return static_cast<long>(spent.tv_sec) * perSecond + spent.tv_nsec / (1'000'000'000L / perSecond);
}

// Every descriptor this process may still open, taken under a soft limit
// lowered to just above its highest open one, as a process that ran out has
// none left; given back, with the limit, at the end.
class DescriptorsUsedUp {
public:
    DescriptorsUsedUp() {
        if (::getrlimit(RLIMIT_NOFILE, &before_) != 0) return;
        int highest = 0;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
            highest = std::max(highest, std::stoi(entry.path().filename().string()));
        }
        rlimit lowered = before_;
        lowered.rlim_cur = static_cast<rlim_t>(highest) + 17;
        if (lowered.rlim_cur < before_.rlim_cur) {
            if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) return;
            lowered_ = true;
        }
        for (;;) {
            FileDescriptor taken(::open("/dev/null", O_RDONLY | O_CLOEXEC));
            if (!taken) {
                usedUp_ = errno == EMFILE;
                break;
            }
            taken_.push_back(std::move(taken));
        }
    }

    ~DescriptorsUsedUp() { giveBack(); }
    DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
    DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;

    bool usedUp() const { return usedUp_; }

    // One descriptor free again; the process stays short once it is taken.
    void giveBackOne() {
        if (!taken_.empty()) taken_.pop_back();
    }

    void giveBack() {
        taken_.clear();
        if (lowered_) ::setrlimit(RLIMIT_NOFILE, &before_);
        lowered_ = false;
    }

private:
    rlimit before_{};
    bool lowered_ = false;
    bool usedUp_ = false;
    std::vector<FileDescriptor> taken_;
};

// The log while it lives, into `taken` at its end; shown again then when the
// test has failed, since the failure's own words went into it.
class ReplayedLog {
public:
    explicit ReplayedLog(std::string& taken) : taken_(taken) { captureStandardOutput(); }
    ~ReplayedLog() {
        taken_ = capturedStandardOutput();
        if (testing::Test::HasFailure()) std::cerr << "what was written meanwhile:\n" << taken_;
    }
    ReplayedLog(const ReplayedLog&) = delete;
    ReplayedLog& operator=(const ReplayedLog&) = delete;

private:
    std::string& taken_;
};

class RunningCopyChannelTest : public testing::Test {
protected:
    RunningCopyChannelTest() {
        guiTestApplication();
        SecureFiles::createPrivateDirectories(folder);
    }

    // Runs the events, sleeping between them, until `asked` reached `count`.
    void waitUntilAsked(int count) {
        waitFor([this, count] { return asked >= count; }, patienceOfTheTest);
    }

    const TestFolder settings;
    // As the lock makes it: the user's alone.
    const fs::path folder = settings.path / "DavivEruZiv";
    const fs::path lockFile = folder / "DavivEruZiv.lock";
    const fs::path socket = RunningCopyChannel::socketFile(lockFile);
    int asked = 0;
};

TEST_F(RunningCopyChannelTest, ARequestOfThisUserCallsItForwardOnce) {
    const RunningCopyChannel channel(lockFile, [this] { ++asked; });
    ASSERT_TRUE(channel.listening());
    EXPECT_EQ(socket, folder / "DavivEruZiv.socket");

    ASSERT_TRUE(RunningCopyChannel::askToComeForward(lockFile));
    waitUntilAsked(1);
    EXPECT_EQ(asked, 1);

    ASSERT_TRUE(sayAndWaitForTheHangUp(socket, RunningCopyChannel::request));
    waitUntilAsked(2);
    QCoreApplication::processEvents();
    EXPECT_EQ(asked, 2);
}

TEST_F(RunningCopyChannelTest, AnythingButTheRequestChangesNothing) {
    const RunningCopyChannel channel(lockFile, [this] { ++asked; });
    for (const std::string& said : {std::string("come forward"), std::string("COME FORWARD\n"),
                                    RunningCopyChannel::request.substr(1) + "\n", std::string(4096, 'x')}) {
        EXPECT_TRUE(sayAndWaitForTheHangUp(socket, said)) << said.substr(0, 20);
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(asked, 0);
}

// The channel of a copy run by another user, as the kernel records the
// peer: this test's own process is the stranger here. Many of them cost
// the window's thread nothing: it never turns while they are hung up on.
TEST_F(RunningCopyChannelTest, AStrangersRequestIsHungUpOnUnheard) {
    const uid_t someoneElse = ::geteuid() + 1;
    const RunningCopyChannel channel(
        lockFile, [this] { ++asked; }, someoneElse);
    ASSERT_TRUE(channel.listening());
    for (int stranger = 0; stranger < 50; ++stranger) {
        ASSERT_TRUE(sayAndWaitForTheHangUp(socket, RunningCopyChannel::request)) << "stranger " << stranger;
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(asked, 0) << "a peer of another user was obeyed";
}

// Each way a start may reach the lock's folder: the listener's spelling,
// then the asker's, both under the test's folder.
struct ChannelSpellingCase {
    const char* name;
    std::function<std::pair<fs::path, fs::path>(const fs::path& settings, const fs::path& folder)> spell;
};

void PrintTo(const ChannelSpellingCase& c, std::ostream* out) { *out << c.name; }

class RunningCopyChannelSpelling : public RunningCopyChannelTest,
                                   public testing::WithParamInterface<ChannelSpellingCase> {};

TEST_P(RunningCopyChannelSpelling, ReachesTheCopyHoldingTheLock) {
    const auto [listenerLock, askerLock] = GetParam().spell(settings.path, folder);
    const RunningCopyChannel channel(listenerLock, [this] { ++asked; });
    ASSERT_TRUE(channel.listening()) << listenerLock;
    ASSERT_TRUE(RunningCopyChannel::askToComeForward(askerLock)) << askerLock << " did not reach " << listenerLock;
    waitUntilAsked(1);
    EXPECT_EQ(asked, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Spellings, RunningCopyChannelSpelling,
    testing::Values(
        ChannelSpellingCase{"DotSegmentAndDoubledSlashes",
                            [](const fs::path& settings, const fs::path& folder) {
                                return std::pair{folder / "DavivEruZiv.lock",
                                                 fs::path(settings.string() + "/.//DavivEruZiv//DavivEruZiv.lock")};
                            }},
        ChannelSpellingCase{"LinkToTheSettingsFolder",
                            [](const fs::path& settings, const fs::path& folder) {
                                fs::create_directory_symlink(settings, settings / "config-link");
                                return std::pair{folder / "DavivEruZiv.lock",
                                                 settings / "config-link" / "DavivEruZiv" / "DavivEruZiv.lock"};
                            }},
        ChannelSpellingCase{
            "ListenerThroughALink",
            [](const fs::path& settings, const fs::path& folder) {
                fs::create_directory_symlink(folder, settings / "lock-link");
                return std::pair{settings / "lock-link" / "DavivEruZiv.lock", folder / "DavivEruZiv.lock"};
            }},
        // Longer than a socket address holds.
        ChannelSpellingCase{"FolderLongerThanAnAddress",
                            [](const fs::path& settings, const fs::path&) {
                                const fs::path deep =
                                    settings / std::string(100, 'd') / std::string(100, 'e') / "DavivEruZiv";
                                SecureFiles::createPrivateDirectories(deep);
                                return std::pair{deep / "DavivEruZiv.lock", deep / "." / "DavivEruZiv.lock"};
                            }}),
    [](const testing::TestParamInfo<ChannelSpellingCase>& c) { return std::string(c.param.name); });

// A folder another user may enter, or not the user's at all, or a file of
// another kind under the socket's name: the program runs on without a
// channel and says so in one line, and no socket is made there (nor the
// file replaced); a start asks nothing there either.
struct ChannelFolderCase {
    const char* name;
    // Why this case cannot be made on this machine; empty when it was made.
    std::function<std::string(const fs::path& folder)> make;
};

void PrintTo(const ChannelFolderCase& c, std::ostream* out) { *out << c.name; }

class RunningCopyChannelFolder : public RunningCopyChannelTest,
                                 public testing::WithParamInterface<ChannelFolderCase> {};

TEST_P(RunningCopyChannelFolder, IsRefusedWithOneLine) {
    const std::string cannot = GetParam().make(folder);
    if (!cannot.empty()) GTEST_SKIP() << cannot;

    captureStandardOutput();
    {
        const RunningCopyChannel channel(lockFile, [this] { ++asked; });
        EXPECT_FALSE(channel.listening());
        EXPECT_FALSE(fs::is_socket(fs::symlink_status(socket))) << "a socket was made where it may not be";
        EXPECT_FALSE(RunningCopyChannel::askToComeForward(lockFile));
    }
    const std::string log = capturedStandardOutput();
    const std::string line = "[DavivEruZiv] another start cannot call this window forward: ";
    EXPECT_EQ(log.rfind(line, 0), 0U) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Folders, RunningCopyChannelFolder,
    testing::Values(ChannelFolderCase{"OpenToOthers",
                                      [](const fs::path& folder) {
                                          fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read |
                                                                      fs::perms::group_exec | fs::perms::others_read |
                                                                      fs::perms::others_exec);
                                          return std::string();
                                      }},
                    ChannelFolderCase{"OpenToTheGroup",
                                      [](const fs::path& folder) {
                                          fs::permissions(folder, fs::perms::owner_all | fs::perms::group_exec);
                                          return std::string();
                                      }},
                    ChannelFolderCase{"AnotherUsers",
                                      [](const fs::path& folder) {
                                          if (::geteuid() != 0)
                                              return std::string("only a superuser can give a folder away");
                                          if (::chown(folder.c_str(), 65534, 65534) != 0)
                                              return std::string("chown refused");
                                          return std::string();
                                      }},
                    ChannelFolderCase{"Missing",
                                      [](const fs::path& folder) {
                                          fs::remove(folder);
                                          return std::string();
                                      }},
                    // Somebody's file under the socket's name: kept.
                    ChannelFolderCase{"AFileUnderTheSocketsName",
                                      [](const fs::path& folder) {
                                          std::ofstream(RunningCopyChannel::socketFile(folder / "DavivEruZiv.lock"))
                                              << "mine";
                                          return std::string();
                                      }}),
    [](const testing::TestParamInfo<ChannelFolderCase>& c) { return std::string(c.param.name); });

// The socket file belongs to the holder of the lock. With nobody listening,
// or only a crashed copy's socket left, a start's ask ends at once; the next
// holder listens in that socket's place, and at its end takes away its own
// socket only, never one made since in its place.
TEST_F(RunningCopyChannelTest, TheSocketFileFollowsTheHolderOfTheLock) {
    EXPECT_FALSE(RunningCopyChannel::askToComeForward(lockFile)) << "asked with no socket at all";
    {
        const sockaddr_un address = addressOf(socket);
        const FileDescriptor crashed(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_EQ(::bind(crashed.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
            << std::strerror(errno);
    }
    ASSERT_TRUE(fs::is_socket(socket));
    EXPECT_FALSE(RunningCopyChannel::askToComeForward(lockFile)) << "asked a crashed copy's socket";

    auto earlier = std::make_unique<RunningCopyChannel>(lockFile, [this] { ++asked; });
    ASSERT_TRUE(earlier->listening()) << "a crashed copy's socket kept the holder out";
    ASSERT_TRUE(RunningCopyChannel::askToComeForward(lockFile));
    waitUntilAsked(1);
    EXPECT_EQ(asked, 1);

    {
        const RunningCopyChannel later(lockFile, [this] { asked += 100; });
        ASSERT_TRUE(later.listening());
        earlier.reset();
        ASSERT_TRUE(fs::is_socket(socket)) << "an earlier channel's end removed the later one's socket";
        ASSERT_TRUE(RunningCopyChannel::askToComeForward(lockFile));
        waitUntilAsked(101);
        EXPECT_EQ(asked, 101);
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket))) << "the socket outlived its channel";
}

// A peer that connects and says nothing is heard out for the channel's
// patience, on its clock, and then hung up on. The channel looks at its
// clock each time a peer wakes it, before it hears that peer, so a later
// peer's answer tells that the silent one was judged at the new time: the
// steps below need no waiting on time.
TEST_F(RunningCopyChannelTest, ASilentPeerIsHungUpOnOnceItsPatienceEnds) {
    std::atomic<double> now = 100.0;
    const RunningCopyChannel channel(
        lockFile, [this] { ++asked; }, ::geteuid(), [&now] { return now.load(); });
    ASSERT_TRUE(channel.listening());

    const FileDescriptor silent = connectedTo(socket);
    ASSERT_TRUE(silent);
    // Taken in at 100, before this later peer.
    ASSERT_TRUE(sayAndWaitForTheHangUp(socket, RunningCopyChannel::request));

    now = 100.0 + RunningCopyChannel::patience * 0.9;
    ASSERT_TRUE(sayAndWaitForTheHangUp(socket, RunningCopyChannel::request));
    EXPECT_FALSE(hungUp(silent.get(), 0)) << "hung up on before its patience ended";

    now = 100.0 + RunningCopyChannel::patience;
    ASSERT_TRUE(sayAndWaitForTheHangUp(socket, RunningCopyChannel::request));
    EXPECT_TRUE(hungUp(silent.get(), 0)) << "a silent peer was held past its patience";
}

// Starts asking as fast as they can: the window's thread, busy elsewhere
// (a recording), finds one come-forward when it turns, and the log one line
// at the end.
TEST_F(RunningCopyChannelTest, AFloodIsOneComeForwardAndOneLine) {
    constexpr int flood = 300;
    captureStandardOutput();
    {
        const RunningCopyChannel channel(lockFile, [this] { ++asked; });
        ASSERT_TRUE(channel.listening());
        for (int request = 0; request < flood; ++request) {
            ASSERT_TRUE(sayAndWaitForTheHangUp(socket, RunningCopyChannel::request)) << "request " << request;
        }
        EXPECT_EQ(asked, 0) << "heard on the window's thread";
        waitUntilAsked(1);
        QCoreApplication::processEvents();
        EXPECT_EQ(asked, 1) << "requests heard while one was due came one by one";

        // Once that one is done, the next request is a come-forward again.
        ASSERT_TRUE(RunningCopyChannel::askToComeForward(lockFile));
        waitUntilAsked(2);
        EXPECT_EQ(asked, 2);
    }
    EXPECT_EQ(capturedStandardOutput(),
              "[DavivEruZiv] " + std::to_string(flood + 1) + " refused starts asked for this window in all\n");
}

// A process out of descriptors cannot take a peer, and the peer waiting in
// the kernel's queue would wake the door at once again and again: it rests
// instead. The test's thread spends processor time of its own as the
// measure: a door that spun would have had as much on a machine with a
// processor to spare, and about as much on one whose processors are all
// busy, where the two threads share alike. Once descriptors are free, the
// waiting peer's request is heard, as is the next.
TEST_F(RunningCopyChannelTest, OutOfDescriptorsItRestsAndServesOnceSomeAreFree) {
    std::atomic<double> now = 100.0;
    std::atomic<int> looks = 0;
    std::string log;
    {
        // What the door logs; a failure's own words, written meanwhile, are
        // shown again at the end.
        const ReplayedLog captured(log);
        const RunningCopyChannel channel(
            lockFile, [this] { ++asked; }, ::geteuid(),
            [&now, &looks] {
                ++looks;
                return now.load();
            });
        ASSERT_TRUE(channel.listening());
        const std::optional<pid_t> doorThread = threadNamed(RunningCopyChannel::threadName);
        ASSERT_TRUE(doorThread) << "no thread named " << RunningCopyChannel::threadName;
        const FileDescriptor stat(
            ::open(("/proc/self/task/" + std::to_string(*doorThread) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(stat);
        // Made before the descriptors run out: a connect takes none of the asker's.
        const FileDescriptor peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(peer);
        const sockaddr_un address = addressOf(socket);
        const int looksIdle = looks.load();

        DescriptorsUsedUp usedUp;
        ASSERT_TRUE(usedUp.usedUp()) << "the descriptors could not be used up";
        ASSERT_EQ(::connect(peer.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
            << std::strerror(errno);
        ASSERT_EQ(::send(peer.get(), RunningCopyChannel::request.data(), RunningCopyChannel::request.size(),
                         MSG_NOSIGNAL),
                  static_cast<ssize_t>(RunningCopyChannel::request.size()));
        // The door looks at its clock when the peer wakes it and again after
        // it tried to take the peer in.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(patienceOfTheTest);
        while (looks.load() < looksIdle + 2 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
        ASSERT_GE(looks.load(), looksIdle + 2) << "the door never woke for the peer";

        const long doorBefore = ticksOf(stat.get());
        const long ownBefore = ownTicks();
        constexpr long measure = 30;
        while (ownTicks() - ownBefore < measure) {
        }
        const long doorAfter = ticksOf(stat.get());
        ASSERT_GE(doorBefore, 0) << "the door's processor time cannot be read";
        EXPECT_LE(doorAfter - doorBefore, measure / 10)
            << "the door's thread had " << doorAfter - doorBefore << " ticks of processor time while this one had "
            << measure << ", looking at its clock " << looks.load() - looksIdle << " times since the peer came";

        usedUp.giveBack();
        now = 100.0 + RunningCopyChannel::rest;
        waitUntilAsked(1);
        ASSERT_EQ(asked, 1) << "the waiting peer was not heard once descriptors were free";
        ASSERT_TRUE(RunningCopyChannel::askToComeForward(lockFile));
        waitUntilAsked(2);
        EXPECT_EQ(asked, 2);
    }
    EXPECT_EQ(CapturedLog::occurrences(log, "another start's call to this window waits: cannot take it now ("), 1u)
        << log;
}

// While the process stays short, the door may still take a peer in with a
// descriptor that comes free (one it was done with, as here), and then
// fails to take the next: that is no news, and the log has one line for the
// shortage however often it happens, and one more once every waiting peer
// is taken in again. The door's rests end by the test's clock.
TEST_F(RunningCopyChannelTest, ShortOfDescriptorsTheLogHasOneLineAndOneWhenItServesAgain) {
    std::atomic<double> now = 100.0;
    std::atomic<int> looks = 0;
    // Counted apart from the fixture's: while the descriptors are used up,
    // UndefinedBehaviorSanitizer cannot check a call on the fixture.
    int heardCount = 0;
    const auto heard = [&heardCount](int count) {
        waitFor([&heardCount, count] { return heardCount >= count; }, patienceOfTheTest);
        return heardCount;
    };
    std::string log;
    {
        const ReplayedLog captured(log);
        const RunningCopyChannel channel(
            lockFile, [&heardCount] { ++heardCount; }, ::geteuid(),
            [&now, &looks] {
                ++looks;
                return now.load();
            });
        ASSERT_TRUE(channel.listening());
        // Made before the descriptors run out: a connect takes none of the asker's.
        std::vector<FileDescriptor> peers;
        for (int peer = 0; peer < 3; ++peer) {
            peers.emplace_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            ASSERT_TRUE(peers.back());
        }
        const sockaddr_un address = addressOf(socket);
        const int looksIdle = looks.load();

        DescriptorsUsedUp usedUp;
        ASSERT_TRUE(usedUp.usedUp()) << "the descriptors could not be used up";
        for (const FileDescriptor& peer : peers) {
            ASSERT_EQ(::connect(peer.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
                << std::strerror(errno);
            ASSERT_EQ(::send(peer.get(), RunningCopyChannel::request.data(), RunningCopyChannel::request.size(),
                             MSG_NOSIGNAL),
                      static_cast<ssize_t>(RunningCopyChannel::request.size()));
        }
        const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(patienceOfTheTest);
        while (looks.load() < looksIdle + 2 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
        ASSERT_GE(looks.load(), looksIdle + 2) << "the door never woke for the peers";

        // One descriptor comes free at a time: the door takes one peer in
        // with it, fails on the next, and hears the one it took, which
        // frees the descriptor for the next rest's end.
        usedUp.giveBackOne();
        for (int count = 1; count <= 2; ++count) {
            now = now + RunningCopyChannel::rest;
            ASSERT_EQ(heard(count), count) << "the peer taken in with the free descriptor was not heard";
        }
        usedUp.giveBack();
        now = now + RunningCopyChannel::rest;
        ASSERT_EQ(heard(3), 3) << "the last waiting peer was not heard once descriptors were free";
    }
    const std::string shortLine = "another start's call to this window waits: cannot take it now (";
    const std::string againLine = "another start's call to this window is taken again";
    EXPECT_EQ(CapturedLog::occurrences(log, shortLine), 1u) << log;
    EXPECT_EQ(CapturedLog::occurrences(log, againLine), 1u) << log;
    EXPECT_LT(log.find(shortLine), log.find(againLine)) << log;
}

// Where the kernel tells users apart: another user cannot reach the door,
// nor put a socket of its own in the folder. Needs a superuser to be that
// other user.
TEST_F(RunningCopyChannelTest, AnotherUserCanNeitherReachNorTakeTheDoor) {
    if (::geteuid() != 0) GTEST_SKIP() << "only a superuser can run a peer as another user";
    const RunningCopyChannel channel(lockFile, [this] { ++asked; });
    ASSERT_TRUE(channel.listening());
    const sockaddr_un door = addressOf(socket);
    const sockaddr_un squat = addressOf(folder / "DavivEruZiv.socket.squat");
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t other = ::fork();
    if (other == 0) {
        ::close(report[0]);
        // 's': this machine cannot make the other user; 'c': it connected;
        // 'b': it bound; '-': neither.
        char said = '-';
        const int peer = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const int squatter = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
            said = 's';
        } else if (::connect(peer, reinterpret_cast<const sockaddr*>(&door), sizeof door) == 0) {
            said = 'c';
        } else if (::bind(squatter, reinterpret_cast<const sockaddr*>(&squat), sizeof squat) == 0) {
            said = 'b';
        }
        if (said == 'c') (void)!::send(peer, "come forward\n", 13, MSG_NOSIGNAL);
        (void)!::write(report[1], &said, 1);
        ::_exit(0);
    }
    ::close(report[1]);
    char said = 0;
    const bool told = ::read(report[0], &said, 1) == 1;
    ::close(report[0]);
    ::waitpid(other, nullptr, 0);
    ASSERT_TRUE(told) << "the other user's process ended without a word";
    if (said == 's') GTEST_SKIP() << "this superuser cannot become another user here";
    EXPECT_EQ(said, '-') << (said == 'c' ? "another user reached the door" : "another user made a socket beside it");
    QCoreApplication::processEvents();
    EXPECT_EQ(asked, 0);
}

// A listener that is another user's on this user's socket (put there by a
// superuser) is never handed the request. Needs a superuser to be that
// other user.
TEST_F(RunningCopyChannelTest, AListenerOfAnotherUserIsNotAsked) {
    if (::geteuid() != 0) GTEST_SKIP() << "only a superuser can run a listener as another user";
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const sockaddr_un address = addressOf(socket);
    const pid_t squatter = ::fork();
    if (squatter == 0) {
        // Made in the folder as its owner, then listening as the other
        // user: the kernel records who listens.
        const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0 ||
            ::listen(listener, 4) != 0) {
            ::_exit(1);
        }
        ::close(ready[0]);
        if (::write(ready[1], "l", 1) != 1) ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char listening = 0;
    const bool up = ::read(ready[0], &listening, 1) == 1;
    ::close(ready[0]);
    if (up) {
        EXPECT_FALSE(RunningCopyChannel::askToComeForward(lockFile)) << "the request went to a stranger";
    }
    ::kill(squatter, SIGKILL);
    ::waitpid(squatter, nullptr, 0);
    ASSERT_TRUE(up) << "the other user's listener did not start";
}

}  // namespace
