#pragma once
// Runs the built DavivEruZiv program and collects its standard output and exit code.
#include <array>
#include <cstdio>
#include <string>
#include <sys/wait.h>

struct ProgramResult {
    int exitCode = -1;
    std::string output;
};

inline ProgramResult runProgram(const std::string& arguments, const std::string& environment = "") {
    const std::string command = environment + " " + DIVOR_PROGRAM + " " + arguments + " 2>/dev/null";
    ProgramResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return result;
    std::array<char, 4096> buffer{};
    std::size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.output.append(buffer.data(), n);
    const int status = ::pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}
