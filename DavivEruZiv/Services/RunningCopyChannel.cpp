#include "DavivEruZiv/Services/RunningCopyChannel.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <QMetaObject>
#include <QObject>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "DivorMacCore/Foundation/FileDescriptor.h"
#include "DivorMacCore/Foundation/Log.h"

namespace fs = std::filesystem;

namespace {

std::string systemText(int error) { return std::generic_category().message(error); }

// The user of the process at the other end of a connected local socket, as
// the kernel recorded it when the connection (or, for a listener, its
// listen) was made.
std::optional<uid_t> peerUser(int socket) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials) {
        return std::nullopt;
    }
    return credentials.uid;
}

// The lock's folder, held open as the folder itself rather than its name:
// every spelling of it opens the one folder, and what is made or reached
// through the descriptor lies in it even if a name on the way changes later.
struct PrivateFolder {
    FileDescriptor descriptor;
    std::string refusal;
};

PrivateFolder openPrivateFolder(const fs::path& folder) {
    PrivateFolder opened;
    opened.descriptor.reset(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!opened.descriptor) {
        opened.refusal = "cannot open " + Log::escaped(folder.string()) + ": " + systemText(errno);
        return opened;
    }
    struct stat facts {};
    if (::fstat(opened.descriptor.get(), &facts) != 0) {
        opened.refusal = "cannot read " + Log::escaped(folder.string()) + ": " + systemText(errno);
    } else if (facts.st_uid != ::geteuid()) {
        opened.refusal = Log::escaped(folder.string()) + " belongs to another user";
    } else if ((facts.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        opened.refusal = Log::escaped(folder.string()) + " is open to other users";
    }
    if (!opened.refusal.empty()) opened.descriptor.reset();
    return opened;
}

// `name` in the folder held by `folder`, as a socket address. The kernel
// resolves /proc/self/fd/<n> to the folder itself, so the address is short
// however long the folder's path is.
std::optional<sockaddr_un> addressIn(const FileDescriptor& folder, const std::string& name) {
    const std::string path = "/proc/self/fd/" + std::to_string(folder.get()) + "/" + name;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() + 1 > sizeof address.sun_path) return std::nullopt;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

fs::path folderOf(const fs::path& lockFile) {
    return lockFile.has_parent_path() ? lockFile.parent_path() : fs::path(".");
}

struct Peer {
    FileDescriptor socket;
    double deadline = 0;
    std::string heard;
    bool readable = false;
    bool done = false;
};

}  // namespace

struct RunningCopyChannel::Door {
    Door(uid_t heardUser, std::function<void()> whenAsked, std::function<double()> time)
        : user(heardUser), onAsked(std::move(whenAsked)), clock(std::move(time)) {}

    // Makes the socket in `lockFile`'s folder; the reason when it cannot.
    std::string open(const fs::path& lockFile) {
        PrivateFolder opened = openPrivateFolder(folderOf(lockFile));
        if (!opened.descriptor) return opened.refusal;
        folder = std::move(opened.descriptor);
        name = socketFile(lockFile).filename().string();
        const std::string shown = Log::escaped(socketFile(lockFile).string());
        const std::optional<sockaddr_un> address = addressIn(folder, name);
        if (!address) return shown + " is too long a name";
        struct stat facts {};
        if (::fstatat(folder.get(), name.c_str(), &facts, AT_SYMLINK_NOFOLLOW) == 0) {
            // Only the holder of the lock listens, so a socket found here is
            // a crashed copy's; anything else is somebody's file, kept.
            if (!S_ISSOCK(facts.st_mode)) return shown + " is there and is not a socket";
            if (::unlinkat(folder.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
                return "cannot replace " + shown + ": " + systemText(errno);
            }
        }
        listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!listener) return "cannot make a socket: " + systemText(errno);
        if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
            const int error = errno;
            listener.reset();
            return "cannot make " + shown + ": " + systemText(error);
        }
        if (::fstatat(folder.get(), name.c_str(), &facts, AT_SYMLINK_NOFOLLOW) == 0) {
            bound = std::make_pair(facts.st_dev, facts.st_ino);
        }
        stop.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (::listen(listener.get(), static_cast<int>(peersAtOnce)) != 0 || !stop) {
            const int error = errno;
            close();
            return "cannot listen on " + shown + ": " + systemText(error);
        }
        context = std::make_unique<QObject>();
        worker = std::thread([this] { run(); });
        ::pthread_setname_np(worker.native_handle(), threadName);
        return {};
    }

    ~Door() {
        if (worker.joinable()) {
            // The counter cannot be full: it is written this once.
            ::eventfd_write(stop.get(), 1);
            worker.join();
        }
        // What was posted and not yet delivered goes with the context.
        context.reset();
        close();
        // One line in all, however many starts asked: the first one's line
        // is the come-forward's own.
        const std::size_t total = requests.load();
        if (total > 1) Log::app(std::to_string(total) + " refused starts asked for this window in all");
    }

    Door(const Door&) = delete;
    Door& operator=(const Door&) = delete;

    // Removes the socket when it is still the one made here.
    void close() {
        listener.reset();
        if (!bound) return;
        struct stat facts {};
        if (::fstatat(folder.get(), name.c_str(), &facts, AT_SYMLINK_NOFOLLOW) == 0 &&
            std::make_pair(facts.st_dev, facts.st_ino) == *bound) {
            ::unlinkat(folder.get(), name.c_str(), 0);
        }
        bound.reset();
    }

    // The channel's thread: accepts, hears and hangs up, and hands the main
    // thread at most one come-forward at a time.
    void run() {
        std::vector<Peer> peers;
        std::vector<pollfd> watched;
        // Whether the listener is left alone, and until when on the clock.
        bool resting = false;
        double restEnds = 0;
        for (;;) {
            watched.clear();
            watched.push_back({stop.get(), POLLIN, 0});
            // A full house leaves newcomers in the kernel's queue, and so
            // does a rest.
            const bool listening = peers.size() < peersAtOnce && !resting;
            watched.push_back({listening ? listener.get() : -1, POLLIN, 0});
            for (const Peer& peer : peers) watched.push_back({peer.socket.get(), POLLIN, 0});
            if (::poll(watched.data(), watched.size(), waitFor(peers, resting, restEnds)) < 0) {
                if (errno == EINTR || errno == ENOMEM) continue;
                Log::app("another start cannot call this window forward any more: " + systemText(errno));
                return;
            }
            if (watched[0].revents != 0) return;
            for (std::size_t index = 0; index < peers.size(); ++index) {
                peers[index].readable = watched[index + 2].revents != 0;
            }
            // Read after the wait, so that whatever a peer sees next was
            // decided at a time no earlier than its own connect.
            const double now = clock();
            if (resting && restEnds <= now) resting = false;
            std::erase_if(peers, [now](const Peer& peer) { return peer.deadline <= now; });
            for (Peer& peer : peers) {
                if (peer.readable) hear(peer);
            }
            std::erase_if(peers, [](const Peer& peer) { return peer.done; });
            if (watched[1].revents != 0 && !accept(peers, now)) {
                resting = true;
                restEnds = now + rest;
            }
        }
    }

    // Milliseconds until the first peer's patience or the rest ends; none
    // to wait for without either.
    int waitFor(const std::vector<Peer>& peers, bool resting, double restEnds) const {
        if (peers.empty() && !resting) return -1;
        double first = resting ? restEnds : peers.front().deadline;
        for (const Peer& peer : peers) first = std::min(first, peer.deadline);
        const double milliseconds = std::ceil((first - clock()) * 1000.0);
        return static_cast<int>(std::clamp(milliseconds, 0.0, static_cast<double>(INT_MAX)));
    }

    // Takes in the peers waiting in the kernel's queue; false when one of
    // them could not be taken for want of something the process lacks (a
    // descriptor, kernel memory): the peer waits on, and the listener would
    // wake the channel for it again at once.
    bool accept(std::vector<Peer>& peers, double now) {
        while (peers.size() < peersAtOnce) {
            FileDescriptor socket(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (!socket) {
                const int error = errno;
                if (error == ECONNABORTED || error == EINTR) continue;
                if (error == EAGAIN || error == EWOULDBLOCK) break;
                // One line while the process stays short, however many rests
                // it takes and however many peers it takes in meanwhile with
                // the descriptors of those it was done with.
                if (!takingRefused) {
                    Log::app("another start's call to this window waits: cannot take it now (" + systemText(error) +
                             ")");
                }
                takingRefused = true;
                return false;
            }
            // A stranger is closed here, unread.
            if (peerUser(socket.get()) != user) continue;
            Peer& peer = peers.emplace_back();
            peer.socket = std::move(socket);
            peer.deadline = now + patience;
        }
        // Every peer there was taken, or as many as are heard at once: the
        // process is no longer short.
        if (takingRefused) Log::app("another start's call to this window is taken again");
        takingRefused = false;
        return true;
    }

    void hear(Peer& peer) {
        char bytes[64];
        const std::size_t wanted = std::min(request.size() - peer.heard.size(), sizeof bytes);
        const ssize_t got = ::recv(peer.socket.get(), bytes, wanted, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        // Hung up before the request was whole, or broken: nothing asked.
        peer.done = got <= 0;
        if (got <= 0) return;
        peer.heard.append(bytes, static_cast<std::size_t>(got));
        if (peer.heard.size() < request.size()) return;
        peer.done = true;
        if (peer.heard == request) asked();
    }

    void asked() {
        requests.fetch_add(1);
        if (pending.exchange(true)) return;
        QMetaObject::invokeMethod(
            context.get(),
            [this] {
                pending.store(false);
                if (onAsked) onAsked();
            },
            Qt::QueuedConnection);
    }

    const uid_t user;
    const std::function<void()> onAsked;
    const std::function<double()> clock;
    FileDescriptor folder;
    std::string name;
    FileDescriptor listener;
    std::optional<std::pair<dev_t, ino_t>> bound;
    FileDescriptor stop;
    std::unique_ptr<QObject> context;
    // The channel's thread only: a peer could not be taken, and the queue
    // has not been taken in whole since.
    bool takingRefused = false;
    std::atomic<bool> pending = false;
    std::atomic<std::size_t> requests = 0;
    std::thread worker;
};

RunningCopyChannel::RunningCopyChannel(const fs::path& lockFile, std::function<void()> onAsked, uid_t user,
                                       std::function<double()> clock)
    : door_(std::make_unique<Door>(user, std::move(onAsked), std::move(clock))) {
    const std::string refusal = door_->open(lockFile);
    if (!refusal.empty()) Log::app("another start cannot call this window forward: " + refusal);
}

RunningCopyChannel::~RunningCopyChannel() = default;

bool RunningCopyChannel::listening() const { return door_->worker.joinable(); }

fs::path RunningCopyChannel::socketFile(const fs::path& lockFile) {
    fs::path socket = lockFile;
    return socket.replace_extension(".socket");
}

bool RunningCopyChannel::askToComeForward(const fs::path& lockFile) {
    const PrivateFolder folder = openPrivateFolder(folderOf(lockFile));
    if (!folder.descriptor) return false;
    const std::optional<sockaddr_un> address = addressIn(folder.descriptor, socketFile(lockFile).filename().string());
    if (!address) return false;
    const FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket) return false;
    // A local connect completes at once or fails (nobody listens, a socket
    // left by a crash, its queue full); it never leaves a wait behind.
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) return false;
    // Only this user can make a socket in the folder; this also keeps the
    // request from any other listener a superuser may have put there.
    if (peerUser(socket.get()) != ::geteuid()) return false;
    const ssize_t sent = ::send(socket.get(), request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return sent == static_cast<ssize_t>(request.size());
}
