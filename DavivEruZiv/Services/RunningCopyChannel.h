#pragma once
// The running participant application's door for a start the lock refused:
// a launcher's second click has no terminal for its line, so the running
// copy shows its window instead. The copy listens on a socket file beside
// the lock file, in the lock's own folder, which only its user may enter
// (the lock makes it 0700; the channel refuses to listen or ask in one that
// is another user's or open to others). So no other user can take the name
// first or reach the listener at all, and whatever spelling a start used
// for the folder (a "./", a "//", a link on the way) it finds the one socket
// of the copy holding that lock. Only the holder of the lock listens; it
// replaces a socket a crashed copy left and removes its own at its end. On
// a home shared over NFS the socket only joins processes of one computer: a
// copy on another computer is out of reach and the refusal's line is all
// that start says.
//
// Only this user is heard: the kernel's record of who connected (its
// SO_PEERCRED credentials), never anything the peer says, decides, and a
// stranger is hung up on unread. The one request is a fixed short text.
// Peers are accepted and heard on the channel's own thread, so neither a
// flood nor a silent peer costs the window's thread anything: requests
// heard while one come-forward still waits for the main thread join it, a
// peer that has not said the request within `patience` is hung up on, and
// the number of requests goes to the log once, at the end, instead of a
// line each. A process out of descriptors cannot take a peer, and the
// waiting peer would wake the channel again at once, for ever: the channel
// then leaves its listener alone for `rest` and tries again, the peers
// waiting in the kernel's queue meanwhile with their requests, heard once a
// descriptor is free. The log says so in one line while the process stays
// short, whatever peers the channel takes in meanwhile with the descriptors
// of those it was done with, and in one more once it takes in every peer
// waiting again. The asking side never waits: its connect and its one
// write are nonblocking, and a listener that is not this user, or not ready
// at once, is left alone. Constructed and destroyed on the main thread.
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "DivorMacCore/Foundation/HostClock.h"

class RunningCopyChannel final {
public:
    // The whole protocol.
    static inline const std::string request = "come forward\n";

    // Seconds a peer has to say the request before it is hung up on.
    static constexpr double patience = 1.0;

    // Peers heard at once; later ones wait in the kernel's short queue, and
    // a start that finds that full gives up at once.
    static constexpr std::size_t peersAtOnce = 16;

    // Seconds the listener is left alone after a peer could not be taken
    // (no descriptor or no kernel memory left).
    static constexpr double rest = 0.5;

    // The name of the channel's thread.
    static constexpr const char* threadName = "come-forward";

    // Listens for starts refused by `lockFile`'s lock, replacing a socket
    // left by a copy that crashed; only the holder of that lock may make
    // one. `onAsked` runs on the main thread for a request of a peer whose
    // user is `user`, once for all requests heard while it is still due.
    // `clock` (seconds) times each peer's patience and the channel's rests.
    // A folder that is not this user's alone, or a socket that cannot be
    // made, leaves the channel closed with one line: the application runs
    // on, it only cannot be called forward.
    RunningCopyChannel(const std::filesystem::path& lockFile, std::function<void()> onAsked, uid_t user = ::geteuid(),
                       std::function<double()> clock = HostClock::now);
    ~RunningCopyChannel();
    RunningCopyChannel(const RunningCopyChannel&) = delete;
    RunningCopyChannel& operator=(const RunningCopyChannel&) = delete;

    bool listening() const;

    // The socket file for `lockFile`: beside it, its name with ".socket"
    // for its extension.
    static std::filesystem::path socketFile(const std::filesystem::path& lockFile);

    // Hands the request to this process's user's copy listening beside
    // `lockFile`, when one listens and takes it at once; whether it was
    // handed over. Never blocks.
    static bool askToComeForward(const std::filesystem::path& lockFile);

private:
    struct Door;
    std::unique_ptr<Door> door_;
};
