// A test that reaches into the benchmarks: the check must name this line.
#include "bench/BusyProcesses.h"
