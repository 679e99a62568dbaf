#pragma once
// Runs the built DavivEruZiv program and collects its standard output and exit code.
// `environment` and `arguments` are shell words: `environment` what env(1)
// takes before the program ("NAME=value", "-u NAME", or a command such as
// "env -u NAME" that runs it). The run is CapturedProgram.h's: bounded, and ended at
// once when the program is held by its output; a run that did not end by
// itself says why after its output.
#include <string>

#include "CapturedProgram.h"

struct ProgramResult {
    int exitCode = -1;
    std::string output;
};

inline ProgramResult runProgram(const std::string& arguments, const std::string& environment = "") {
    // The shell becomes env, and env the program (each execs), so that the
    // run watches the program itself.
    const std::string command = "exec env " + environment + " " + DIVOR_PROGRAM + " " + arguments + " 2>/dev/null";
    const CapturedRun run = runCaptured({.arguments = {"-c", command}, .program = "/bin/sh"});
    ProgramResult result{.exitCode = run.exitCode, .output = run.output};
    if (run.ending != "ended by itself") result.output += "\n(the run " + run.ending + ")";
    return result;
}
