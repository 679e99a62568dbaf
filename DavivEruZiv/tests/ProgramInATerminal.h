#pragma once
// Starts a program as a terminal window starts it: in a session of its own
// whose controlling terminal is a pseudo-terminal, the terminal its standard
// input, output and error. The test holds the master, the window's side:
// it reads there what the program writes, and closing it is the window
// closing, on which the kernel hangs the terminal up and sends SIGHUP to the
// program, which leads the terminal's session. Output is not post-processed
// (no "\r" before each "\n"), so that lines read as they were written.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "SpawnedWithOutput.h"

// `arguments` begins with the program's path; `environment` holds
// "NAME=value" texts. The output descriptor is the master.
inline SpawnedWithOutput spawnInTerminal(std::vector<std::string> arguments, std::vector<std::string> environment) {
    SpawnedWithOutput spawned;
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return spawned;
    char slave[128];
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, slave, sizeof slave) != 0) {
        ::close(master);
        return spawned;
    }
    std::vector<char*> envp;
    for (std::string& text : environment) envp.push_back(text.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // Only async-signal-safe calls in the child: the test program has threads.
    const pid_t child = ::fork();
    if (child == 0) {
        // The master's one copy stays the test's, or closing it hangs nothing up.
        ::close(master);
        // As a shell starts it, whatever the test program was started with.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction byDefault {};
        byDefault.sa_handler = SIG_DFL;
        sigemptyset(&byDefault.sa_mask);
        for (const int number : {SIGHUP, SIGPIPE, SIGXFSZ}) ::sigaction(number, &byDefault, nullptr);
        if (::setsid() < 0) ::_exit(127);
        const int terminal = ::open(slave, O_RDWR);
        if (terminal < 0 || ::ioctl(terminal, TIOCSCTTY, 0) != 0) ::_exit(127);
        termios settings{};
        if (::tcgetattr(terminal, &settings) == 0) {
            settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
            ::tcsetattr(terminal, TCSANOW, &settings);
        }
        for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor) ::dup2(terminal, descriptor);
        if (terminal > STDERR_FILENO) ::close(terminal);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    if (child < 0) {
        ::close(master);
        return spawned;
    }
    spawned.pid = child;
    spawned.outputFd = master;
    return spawned;
}
