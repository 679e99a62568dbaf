/*
 * Folds the seconds and nanoseconds of the monotonic clock into one double.
 */
#include "DivorMacCore/Foundation/HostClock.h"

#include <ctime>

namespace HostClock {

double now() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace HostClock
