#pragma once
// Starts divor-test-control-plane for one test and stops it again. The server
// reads its standard input until it closes, so it also stops when this
// process dies without running the destructor.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

extern char** environ;

class LoopbackControlPlaneServer final {
public:
    static inline const std::string program = std::string(DIVOR_BINARY_DIR) + "/DivorTestSupport/divor-test-control-plane";

    LoopbackControlPlaneServer() {
        int input[2];
        int output[2];
        if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        char* arguments[] = {const_cast<char*>(program.c_str()), nullptr};
        const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, arguments, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(input[0]);
        close(output[1]);
        stdinWriter = input[1];
        if (spawned != 0) {
            close(output[0]);
            close(stdinWriter);
            throw std::runtime_error("cannot start " + program);
        }
        // The first line is the port; the server writes it once it listens.
        std::string line;
        char c = 0;
        while (read(output[0], &c, 1) == 1 && c != '\n') line.push_back(c);
        close(output[0]);
        try {
            port = std::stoi(line);
        } catch (const std::exception&) {
            stop();
            throw std::runtime_error("the server did not announce a port: " + line);
        }
    }

    ~LoopbackControlPlaneServer() { stop(); }

    LoopbackControlPlaneServer(const LoopbackControlPlaneServer&) = delete;
    LoopbackControlPlaneServer& operator=(const LoopbackControlPlaneServer&) = delete;

    std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port); }

    // Closes the server's standard input and returns its exit status.
    int closeInputAndWait() {
        if (stdinWriter >= 0) close(stdinWriter);
        stdinWriter = -1;
        return reap();
    }

    // Sends SIGTERM and returns the exit status.
    int terminateAndWait() {
        if (child > 0) kill(child, SIGTERM);
        return reap();
    }

    int port = 0;

private:
    void stop() {
        if (child > 0) terminateAndWait();
        if (stdinWriter >= 0) close(stdinWriter);
        stdinWriter = -1;
    }

    int reap() {
        int status = 0;
        if (child <= 0) return -1;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        child = -1;
        return status;
    }

    pid_t child = -1;
    int stdinWriter = -1;
};
