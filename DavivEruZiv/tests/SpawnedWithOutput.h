#pragma once
// Starts a program for a test that reads its standard output through a pipe;
// its standard input and error are /dev/null. No shell is involved.
#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

// This process's environment with `changes` made (a value sets, none
// removes), as the "NAME=value" texts a program is started with.
inline std::vector<std::string> environmentChangedBy(const std::map<std::string, std::optional<std::string>>& changes) {
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        if (const auto equals = text.find('='); equals != std::string::npos) {
            variables[text.substr(0, equals)] = text.substr(equals + 1);
        }
    }
    for (const auto& [name, value] : changes) {
        if (value) {
            variables[name] = *value;
        } else {
            variables.erase(name);
        }
    }
    std::vector<std::string> texts;
    for (const auto& [name, value] : variables) texts.push_back(name + "=" + value);
    return texts;
}

struct SpawnedWithOutput {
    // -1 when it could not be started.
    pid_t pid = -1;
    int outputFd = -1;
};

// `arguments` begins with the program, a path or a name looked up on PATH;
// `environment` holds "NAME=value" texts.
inline SpawnedWithOutput spawnWithOutput(std::vector<std::string> arguments, std::vector<std::string> environment) {
    std::vector<char*> envp;
    for (std::string& text : environment) envp.push_back(text.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    SpawnedWithOutput spawned;
    // Both ends close on exec (dup2 clears the flag on the program's copy),
    // so no other child keeps the program's output open.
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return spawned;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (::posix_spawnp(&spawned.pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) spawned.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    spawned.outputFd = pipeFds[0];
    return spawned;
}
