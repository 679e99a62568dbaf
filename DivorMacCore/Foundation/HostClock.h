#pragma once
// The one host clock: CLOCK_MONOTONIC in seconds. Camera frames, display ticks
// and timers are all measured on it, so their times compare directly.
namespace HostClock {

double now();

}  // namespace HostClock
