#pragma once
// Runs one test of this test program again in a child process with some
// environment variables changed, for tests that need an application on
// another platform or screen than the program's own, or none at all. The child's output goes
// to the test's output; the answer is its exit code (-1 when it did not run
// or did not exit, -2 when it never reached childRan(): a filter that
// matches nothing passes too).
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DivorMacCore/Foundation/SystemRandom.h"

extern char** environ;

// The running test's full name, as --gtest_filter takes it.
inline std::string currentTestName() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->test_suite_name()) + "." + info->name();
}

inline constexpr const char* childMarkerVariable = "DIVOR_CHILD_TEST_MARKER";

// True in the child that runTestInChild started.
inline bool isTestChild() { return std::getenv(childMarkerVariable) != nullptr; }

// The child's last word: it got to the end of its checks.
inline void childRan() {
    if (const char* marker = std::getenv(childMarkerVariable)) std::ofstream(marker) << "ran\n";
}

// `launcher`, when given, starts the child: its words (the first an absolute
// path) come before the test program's, as `setpriv --reuid=65534 ... --`
// runs it as another user.
inline int runTestInChild(const std::string& testName, const std::map<std::string, std::string>& changes,
                          const std::vector<std::string>& launcher = {}) {
    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const auto equals = text.find('=');
        if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : changes) environment[name] = value;
    const std::filesystem::path marker =
        std::filesystem::temp_directory_path() / ("divor-child-" + SystemRandom::hexString(8));
    environment[childMarkerVariable] = marker.string();
    std::vector<std::string> environmentTexts;
    for (const auto& [name, value] : environment) environmentTexts.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& text : environmentTexts) envp.push_back(text.data());
    envp.push_back(nullptr);

    std::vector<std::string> arguments = launcher;
    arguments.insert(arguments.end(),
                     {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + testName});
    std::vector<char*> argv;
    for (std::string& text : arguments) argv.push_back(text.data());
    argv.push_back(nullptr);
    pid_t child = -1;
    if (::posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    int status = 0;
    pid_t waited = -1;
    while ((waited = ::waitpid(child, &status, 0)) < 0 && errno == EINTR) {
    }
    std::error_code ignored;
    const bool ran = std::filesystem::remove(marker, ignored);
    if (waited != child) {
        ADD_FAILURE() << "the child running " << testName << " could not be waited for: " << std::strerror(errno);
        return -1;
    }
    if (!WIFEXITED(status)) {
        ADD_FAILURE() << "the child running " << testName << " did not exit: "
                      << (WIFSIGNALED(status) ? std::string("ended by signal ") + ::strsignal(WTERMSIG(status)) +
                                                    (ran ? ", after its checks had ended" : ", before its checks ended")
                                              : "status " + std::to_string(status));
        return -1;
    }
    if (WEXITSTATUS(status) == 0 && !ran) return -2;
    return WEXITSTATUS(status);
}
