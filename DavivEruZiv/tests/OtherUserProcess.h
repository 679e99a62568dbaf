#pragma once
// A process of another user beside the test (uid and gid 65534, "nobody" on
// Debian), for what only the kernel tells users apart: it does one thing as
// that user and holds on to what it opened (a file, a lock on it) until the
// test lets it go. Only a superuser can start one: a test probes that itself
// (::geteuid() == 0) and skips otherwise. Between its fork and its end the
// child makes system calls only, as a copy of a threaded process must.
#include <fcntl.h>
#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

class OtherUserProcess {
public:
    static constexpr uid_t user = 65534;

    // `act` runs in the child as that user, makes system calls only, and
    // answers 0, or the errno that stopped it.
    explicit OtherUserProcess(const std::function<int()>& act) {
        int said[2];
        int release[2];
        if (::pipe2(said, O_CLOEXEC) != 0) return;
        if (::pipe2(release, O_CLOEXEC) != 0) {
            ::close(said[0]);
            ::close(said[1]);
            return;
        }
        child_ = ::fork();
        if (child_ == 0) {
            ::close(said[0]);
            ::close(release[1]);
            int result = -1;
            if (::setgroups(0, nullptr) == 0 && ::setresgid(user, user, user) == 0 &&
                ::setresuid(user, user, user) == 0) {
                result = act();
            }
            (void)!::write(said[1], &result, sizeof result);
            // Holds on until the test lets go: its end of the pipe closes.
            char nothing = 0;
            while (::read(release[0], &nothing, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);
        }
        ::close(said[1]);
        ::close(release[0]);
        release_ = release[1];
        if (child_ > 0) {
            int result = -1;
            while (true) {
                const ssize_t got = ::read(said[0], &result, sizeof result);
                if (got < 0 && errno == EINTR) continue;
                if (got == static_cast<ssize_t>(sizeof result)) result_ = result;
                break;
            }
        }
        ::close(said[0]);
    }

    ~OtherUserProcess() {
        if (release_ >= 0) ::close(release_);
        if (child_ > 0) {
            while (::waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }

    OtherUserProcess(const OtherUserProcess&) = delete;
    OtherUserProcess& operator=(const OtherUserProcess&) = delete;

    // 0 once the act was done; the errno that stopped it; -1 when the child
    // could not become the other user or said nothing.
    int result() const { return result_; }

private:
    pid_t child_ = -1;
    int release_ = -1;
    int result_ = -1;
};
