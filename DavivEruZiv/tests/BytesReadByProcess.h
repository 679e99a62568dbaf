#pragma once
// What a process has read so far, as the kernel counts it: every byte that
// read(2), pread(2) and their kind handed it ("rchar" of /proc/<pid>/io),
// from files, pipes and sockets alike. A count, never a time: a test bounds
// the reading something costs with it. None when the system does not say.
#include <sys/types.h>

#include <cstdint>
#include <sstream>
#include <optional>
#include <string>
#include "DivorMacCore/tests/ProcessFile.h"

inline std::optional<std::uint64_t> bytesReadByProcess(pid_t process) {
    std::istringstream io(processFileText("/proc/" + std::to_string(process) + "/io"));
    for (std::string key; io >> key;) {
        std::uint64_t value = 0;
        if (!(io >> value)) return std::nullopt;
        if (key == "rchar:") return value;
    }
    return std::nullopt;
}
