#pragma once
// Makes the test program the subreaper of whatever its children leave behind,
// so that a daemon a library in the program under test starts (and detaches
// from it) becomes a child of the test: found by its parent, waited for with
// a pidfd, and killed and reaped at the end whatever happened.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include "DivorMacCore/tests/ProcessFile.h"

class AdoptedProcesses {
public:
    // Children of the test with one of `names` as their command name; only
    // these are killed at the end.
    explicit AdoptedProcesses(std::set<std::string> names) : names_(std::move(names)) {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    }
    ~AdoptedProcesses() {
        for (const auto& [pid, name] : current()) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
    AdoptedProcesses(const AdoptedProcesses&) = delete;
    AdoptedProcesses& operator=(const AdoptedProcesses&) = delete;

    // Process id to command name.
    std::map<pid_t, std::string> current() const {
        std::map<pid_t, std::string> found;
        DIR* processes = ::opendir("/proc");
        if (!processes) return found;
        while (const dirent* entry = ::readdir(processes)) {
            const std::string name = entry->d_name;
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string stat = processFileFirstLine("/proc/" + name + "/stat");
            // "pid (command) state ppid ...": the command may hold spaces and parentheses.
            const auto open = stat.find('(');
            const auto close = stat.rfind(')');
            if (open == std::string::npos || close == std::string::npos || close < open) continue;
            std::istringstream rest(stat.substr(close + 1));
            std::string state;
            pid_t parent = 0;
            rest >> state >> parent;
            const std::string command = stat.substr(open + 1, close - open - 1);
            if (parent == ::getpid() && names_.count(command) != 0) found[std::stoi(name)] = command;
        }
        ::closedir(processes);
        return found;
    }

    // Sends `number` and reaps the process once it has ended; false when it
    // has not ended within `bound`, which only turns a hang into a failure.
    static bool endsOn(pid_t pid, int number, std::chrono::milliseconds bound) {
        // Debian 12's C library declares pidfd_open without C linkage.
        const int ending = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (ending < 0) return false;
        ::kill(pid, number);
        pollfd ended{ending, POLLIN, 0};
        const bool done = ::poll(&ended, 1, static_cast<int>(bound.count())) == 1;
        ::close(ending);
        if (done) ::waitpid(pid, nullptr, 0);
        return done;
    }

    // A process's (or thread's) blocked signals from its status file; all
    // bits set when it cannot be read.
    static std::uint64_t blockedSignals(const std::string& statusPath) {
        std::istringstream status(processFileText(statusPath));
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("SigBlk:\t", 0) == 0) return std::stoull(line.substr(8), nullptr, 16);
        }
        return ~std::uint64_t{0};
    }

private:
    std::set<std::string> names_;
};
