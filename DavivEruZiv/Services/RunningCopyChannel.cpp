#include "DavivEruZiv/Services/RunningCopyChannel.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <QLocalServer>
#include <QLocalSocket>
#include <QObject>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>

#include "DivorMacCore/Foundation/FileDescriptor.h"
#include "DivorMacCore/Foundation/FileDigest.h"
#include "DivorMacCore/Foundation/Log.h"

namespace {

// The user of the process at the other end of a connected local socket, as
// the kernel recorded it when the connection was made.
std::optional<uid_t> peerUser(int socket) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials) {
        return std::nullopt;
    }
    return credentials.uid;
}

}  // namespace

RunningCopyChannel::RunningCopyChannel(const std::filesystem::path& lockFile, std::function<void()> onAsked,
                                       uid_t user)
    : user_(user), onAsked_(std::move(onAsked)), server_(std::make_unique<QLocalServer>()) {
    server_->setSocketOptions(QLocalServer::AbstractNamespaceOption);
    QObject::connect(server_.get(), &QLocalServer::newConnection, server_.get(), [this] { accept(); });
    if (!server_->listen(QString::fromStdString(name(lockFile, user)))) {
        Log::app("another start cannot call this window forward: " + Log::escaped(server_->errorString().toStdString()));
    }
}

RunningCopyChannel::~RunningCopyChannel() = default;

bool RunningCopyChannel::listening() const { return server_->isListening(); }

std::string RunningCopyChannel::name(const std::filesystem::path& lockFile, uid_t user) {
    // The path's digest keeps the name short and free of the path's bytes.
    return "DavivEruZiv-" + std::to_string(user) + "-" + FileDigest::sha256Hex(lockFile.string()).substr(0, 32);
}

void RunningCopyChannel::accept() {
    while (QLocalSocket* peer = server_->nextPendingConnection()) {
        QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
        if (peerUser(static_cast<int>(peer->socketDescriptor())) != user_) {
            peer->abort();
            peer->deleteLater();
            continue;
        }
        auto heard = std::make_shared<std::string>();
        QObject::connect(peer, &QLocalSocket::readyRead, peer, [this, peer, heard] { hear(peer, heard); });
        // What came with the connection is there before any notice of it.
        if (peer->bytesAvailable() > 0) hear(peer, heard);
    }
}

void RunningCopyChannel::hear(QLocalSocket* peer, const std::shared_ptr<std::string>& heard) {
    const qint64 wanted = static_cast<qint64>(request.size() - heard->size());
    if (wanted > 0) heard->append(peer->read(wanted).toStdString());
    if (heard->size() < request.size() && peer->state() == QLocalSocket::ConnectedState) return;
    const bool asked = *heard == request;
    peer->abort();
    peer->deleteLater();
    if (asked && onAsked_) onAsked_();
}

bool RunningCopyChannel::askToComeForward(const std::filesystem::path& lockFile, uid_t user) {
    const std::string channel = name(lockFile, user);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (channel.size() + 1 > sizeof address.sun_path) return false;
    // The abstract namespace: a zero byte, then the name, no terminator.
    std::memcpy(address.sun_path + 1, channel.data(), channel.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + channel.size());
    const FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket) return false;
    // A local connect completes at once or fails (nobody listens, or its
    // queue is full); it never leaves a wait behind.
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) return false;
    // Anybody may take a name in the abstract namespace: the request goes
    // only to this process's own user.
    if (peerUser(socket.get()) != ::geteuid()) return false;
    const ssize_t sent = ::send(socket.get(), request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return sent == static_cast<ssize_t>(request.size());
}
