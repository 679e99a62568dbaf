#pragma once
// Load for the benches' loaded figures: spinning processes, each pinned to
// one of the given cores; killed with the bench (and by the kernel if the
// bench dies first).
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstddef>
#include <thread>
#include <vector>

class BusyProcesses {
public:
    BusyProcesses(int perCore, const std::vector<int>& cores) {
        for (const int core : cores) {
            for (int i = 0; i < perCore; ++i) {
                const pid_t child = ::fork();
                if (child == 0) {
                    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                    cpu_set_t one;
                    CPU_ZERO(&one);
                    CPU_SET(static_cast<std::size_t>(core), &one);
                    ::sched_setaffinity(0, sizeof one, &one);
                    // A compiler may not drop a loop that touches volatile memory.
                    volatile unsigned long spin = 0;
                    for (;;) spin = spin + 1;
                }
                if (child > 0) children_.push_back(child);
            }
        }
    }
    ~BusyProcesses() {
        for (const pid_t child : children_) ::kill(child, SIGKILL);
        for (const pid_t child : children_) ::waitpid(child, nullptr, 0);
    }
    BusyProcesses(const BusyProcesses&) = delete;
    BusyProcesses& operator=(const BusyProcesses&) = delete;
    std::size_t count() const { return children_.size(); }

private:
    std::vector<pid_t> children_;
};

// Every core of the machine.
inline std::vector<int> allCores() {
    std::vector<int> cores;
    for (unsigned core = 0; core < std::max(1u, std::thread::hardware_concurrency()); ++core) {
        cores.push_back(static_cast<int>(core));
    }
    return cores;
}

// The first `most` cores of the affinity the process was started with, so
// that `taskset` decides where a bench and its busy processes run; empty
// when it cannot be read.
inline std::vector<int> affinityCores(std::size_t most = CPU_SETSIZE) {
    cpu_set_t inherited;
    CPU_ZERO(&inherited);
    if (::sched_getaffinity(0, sizeof inherited, &inherited) != 0) {
        std::perror("sched_getaffinity");
        return {};
    }
    std::vector<int> cores;
    for (int core = 0; core < CPU_SETSIZE && cores.size() < most; ++core) {
        if (CPU_ISSET(static_cast<std::size_t>(core), &inherited)) cores.push_back(core);
    }
    return cores;
}
