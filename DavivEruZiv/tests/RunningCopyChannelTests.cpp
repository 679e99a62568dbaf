// The running application's door for a start the lock refused: a request of
// this user's calls it forward once; a stranger, or anything but the request,
// is hung up on and changes nothing; the asking side hands the request only
// to a listener of its own user and never waits for one.
#include "DavivEruZiv/Services/RunningCopyChannel.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>

#include "DavivEruZiv/tests/GuiTestApplication.h"
#include "DivorMacCore/Foundation/FileDescriptor.h"
#include "DivorMacCore/tests/TestFolder.h"

namespace {

namespace fs = std::filesystem;

sockaddr_un abstractAddress(const std::string& name, socklen_t& length) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return address;
}

// A peer that says `said`, then nothing more, and waits, turning the application's event loop,
// until the channel has hung up on it: the channel has then decided.
// False when it could not connect, or was never hung up on.
bool sayAndWaitForTheHangUp(const std::string& channel, const std::string& said) {
    socklen_t length = 0;
    const sockaddr_un address = abstractAddress(channel, length);
    const FileDescriptor peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!peer || ::connect(peer.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) return false;
    if (::send(peer.get(), said.data(), said.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(said.size())) return false;
    // Said all it will say, as an asking start that has ended.
    ::shutdown(peer.get(), SHUT_WR);
    // Only turns a channel that never answers into a failure.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents();
        pollfd hangUp{peer.get(), POLLIN, 0};
        if (::poll(&hangUp, 1, 10) > 0) {
            char byte = 0;
            if (::recv(peer.get(), &byte, 1, MSG_DONTWAIT) <= 0) return true;
        }
    }
    return false;
}

class RunningCopyChannelTest : public testing::Test {
protected:
    RunningCopyChannelTest() { guiTestApplication(); }

    const TestFolder settings;
    const fs::path lockFile = settings.path / "DavivEruZiv.lock";
    int asked = 0;
};

TEST_F(RunningCopyChannelTest, ARequestOfThisUserCallsItForwardOnce) {
    const RunningCopyChannel channel(lockFile, [this] { ++asked; });
    ASSERT_TRUE(channel.listening());

    ASSERT_TRUE(RunningCopyChannel::askToComeForward(lockFile));
    // Heard on the event loop; the bound only turns a request never heard
    // into a failure.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (asked == 0 && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    EXPECT_EQ(asked, 1);

    ASSERT_TRUE(sayAndWaitForTheHangUp(RunningCopyChannel::name(lockFile, ::geteuid()), RunningCopyChannel::request));
    EXPECT_EQ(asked, 2);
}

TEST_F(RunningCopyChannelTest, AnythingButTheRequestChangesNothing) {
    const RunningCopyChannel channel(lockFile, [this] { ++asked; });
    const std::string name = RunningCopyChannel::name(lockFile, ::geteuid());
    for (const std::string& said : {std::string("come forward"), std::string("COME FORWARD\n"),
                                   RunningCopyChannel::request.substr(1) + "\n", std::string(4096, 'x')}) {
        EXPECT_TRUE(sayAndWaitForTheHangUp(name, said)) << said.substr(0, 20);
    }
    EXPECT_EQ(asked, 0);
}

// The channel of a copy run by another user, as the kernel records the
// peer: this test's own process is the stranger here.
TEST_F(RunningCopyChannelTest, AStrangersRequestIsHungUpOnUnheard) {
    const uid_t someoneElse = ::geteuid() + 1;
    const RunningCopyChannel channel(lockFile, [this] { ++asked; }, someoneElse);
    ASSERT_TRUE(channel.listening());
    EXPECT_TRUE(sayAndWaitForTheHangUp(RunningCopyChannel::name(lockFile, someoneElse), RunningCopyChannel::request));
    EXPECT_EQ(asked, 0) << "a peer of another user was obeyed";
}

TEST_F(RunningCopyChannelTest, EachLockFileAndUserHasItsOwnName) {
    const std::string name = RunningCopyChannel::name(lockFile, 1000);
    EXPECT_NE(name, RunningCopyChannel::name(settings.path / "other" / "DavivEruZiv.lock", 1000));
    EXPECT_NE(name, RunningCopyChannel::name(lockFile, 1001));
    EXPECT_LT(name.size() + 1, sizeof(sockaddr_un{}.sun_path));
}

TEST_F(RunningCopyChannelTest, ANameTakenAlreadyLeavesTheSecondChannelClosed) {
    const RunningCopyChannel first(lockFile, [this] { ++asked; });
    const RunningCopyChannel second(lockFile, [] { ADD_FAILURE() << "the second channel heard a request"; });
    EXPECT_TRUE(first.listening());
    EXPECT_FALSE(second.listening());
}

TEST_F(RunningCopyChannelTest, WithNobodyListeningTheAskEndsAtOnce) {
    EXPECT_FALSE(RunningCopyChannel::askToComeForward(lockFile));
}

// Anybody may take a name in the abstract namespace: a listener run by
// another user on this user's name is never handed the request. Needs a
// superuser to be that other user.
TEST_F(RunningCopyChannelTest, AListenerOfAnotherUserIsNotAsked) {
    if (::geteuid() != 0) GTEST_SKIP() << "only a superuser can run a listener as another user";
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const std::string name = RunningCopyChannel::name(lockFile, ::geteuid());
    const pid_t squatter = ::fork();
    if (squatter == 0) {
        socklen_t length = 0;
        const sockaddr_un address = abstractAddress(name, length);
        const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0 ||
            ::bind(listener, reinterpret_cast<const sockaddr*>(&address), length) != 0 || ::listen(listener, 4) != 0) {
            ::_exit(1);
        }
        // The listener was made as the other user: the kernel records that user.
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
