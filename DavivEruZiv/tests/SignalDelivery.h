#pragma once
// Whether a signal sent to a process has been taken by it, as the kernel
// tells in /proc: a second signal of one kind sent while the first is still
// pending is merged into it and never counted apart.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <thread>
#include "DivorMacCore/tests/ProcessFile.h"

// The signal is no longer pending in `process`: its handler has run or runs
// now, so one sent next is counted apart from it. False once `limit` passed.
inline bool deliveredBefore(pid_t process, int number, std::chrono::steady_clock::time_point limit) {
    const std::uint64_t bit = std::uint64_t{1} << (number - 1);
    const std::string path = "/proc/" + std::to_string(process) + "/status";
    while (std::chrono::steady_clock::now() < limit) {
        std::istringstream status(processFileText(path));
        std::uint64_t pending = 0;
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("SigPnd:\t", 0) == 0 || line.rfind("ShdPnd:\t", 0) == 0) {
                pending |= std::stoull(line.substr(8), nullptr, 16);
            }
        }
        if ((pending & bit) == 0) return true;
        // The kernel says when the handler has taken the signal; nothing to
        // wait for but the next look at its answer.
        std::this_thread::yield();
    }
    return false;
}
