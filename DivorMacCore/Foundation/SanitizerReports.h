#pragma once
// Where the program runs with a sanitizer's runtime loaded (a build of
// scripts/sanitize), its reports go straight to a descriptor of the caller's
// rather than to whatever fd 2 leads to then, and before such a runtime ends
// the process itself (a report that halts, leaks found at the end) it calls
// the caller back. GCC links each sanitizer's runtime as a library of its
// own, each with its own report file and its own end: every one loaded is
// told. Without one, nothing happens.
namespace SanitizerReports {

// Each runtime gets a copy of `descriptor` of its own: the undefined-behaviour
// runtime starts only at its first report, and its start then closes the
// address runtime's report file. `beforeDeath` must be async-signal-safe.
// Once, before fd 2 leads elsewhere.
void sendTo(int descriptor, void (*beforeDeath)());

}  // namespace SanitizerReports
