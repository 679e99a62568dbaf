#pragma once
// The running participant application's door for a start the lock refused:
// a launcher's second click has no terminal for its line, so the running
// copy shows its window instead. The copy listens on a socket in Linux's
// abstract namespace (nothing on disk to outlive a crash) named after the
// user and the lock file, so a refused start reaches the copy holding the
// same lock on this computer; a copy on another computer sharing the home is
// out of reach and the refusal's line is all that start says.
//
// Only this user is heard: the kernel's record of who connected (its
// SO_PEERCRED credentials), never anything the peer says, decides, and a
// stranger is hung up on unread. The one request is a fixed short text. The
// asking side never waits: its connect and its one write are nonblocking,
// and a listener that is not this user, or not ready at once, is left alone.
// Main thread.
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

class QLocalServer;
class QLocalSocket;

class RunningCopyChannel final {
public:
    // The whole protocol.
    static inline const std::string request = "come forward\n";

    // Listens for starts refused by `lockFile`'s lock; `onAsked` runs on the
    // main thread for each request of a peer whose user is `user`. A name
    // taken already (a stranger squatting on it) leaves the channel closed
    // with one line: the application runs on, it only cannot be called
    // forward.
    RunningCopyChannel(const std::filesystem::path& lockFile, std::function<void()> onAsked,
                       uid_t user = ::geteuid());
    ~RunningCopyChannel();
    RunningCopyChannel(const RunningCopyChannel&) = delete;
    RunningCopyChannel& operator=(const RunningCopyChannel&) = delete;

    bool listening() const;

    // The channel's name for `lockFile` and `user`, without the abstract
    // namespace's leading zero byte.
    static std::string name(const std::filesystem::path& lockFile, uid_t user);

    // Hands the request to `user`'s copy listening for `lockFile`, when one
    // listens, runs as this process's user and takes it at once; whether it
    // was handed over. Never blocks.
    static bool askToComeForward(const std::filesystem::path& lockFile, uid_t user = ::geteuid());

private:
    void accept();
    void hear(QLocalSocket* peer, const std::shared_ptr<std::string>& heard);

    uid_t user_;
    std::function<void()> onAsked_;
    std::unique_ptr<QLocalServer> server_;
};
