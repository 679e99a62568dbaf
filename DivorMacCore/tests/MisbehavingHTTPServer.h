#pragma once
// A server on 127.0.0.1 that reads each request whole and then answers as the
// test's script writes, byte by byte if need be: an answer without end, one
// far too long, one that trickles. It serves one connection at a time on its
// own thread ("loopback-raw") until the test ends; a script ends as soon as
// the client has gone or the server is being torn down.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

class MisbehavingHTTPServer {
public:
    // The script's side of one connection.
    class Answer {
    public:
        Answer(int fdValue, MisbehavingHTTPServer& serverValue) : fd(fdValue), server(serverValue) {}
        // False once the client is gone or the test is ending.
        bool write(std::string_view bytes) {
            while (!bytes.empty()) {
                if (server.stopping) return false;
                const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return false;
                bytes.remove_prefix(static_cast<std::size_t>(n));
            }
            return true;
        }
        // False when the test is ending meanwhile.
        bool pause(std::chrono::milliseconds duration) {
            std::unique_lock guard(server.lock);
            return !server.stopped.wait_for(guard, duration, [this] { return server.stopping.load(); });
        }

    private:
        int fd;
        MisbehavingHTTPServer& server;
    };
    using Script = std::function<void(Answer&)>;

    explicit MisbehavingHTTPServer(Script scriptValue) : script(std::move(scriptValue)) {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 8) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        port = ntohs(address.sin_port);
        thread = std::thread([this] { serve(); });
        ::pthread_setname_np(thread.native_handle(), "loopback-raw");
    }
    ~MisbehavingHTTPServer() {
        {
            const std::lock_guard guard(lock);
            stopping = true;
        }
        stopped.notify_all();
        // Wakes the accept.
        ::shutdown(listener, SHUT_RDWR);
        thread.join();
        ::close(listener);
    }
    MisbehavingHTTPServer(const MisbehavingHTTPServer&) = delete;
    MisbehavingHTTPServer& operator=(const MisbehavingHTTPServer&) = delete;

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    // Blocks until a whole request has arrived.
    void awaitRequest() {
        std::unique_lock guard(lock);
        arrived.wait(guard, [this] { return served > 0; });
    }

private:
    void serve() {
        while (!stopping) {
            const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (readRequest(connection)) {
                {
                    const std::lock_guard guard(lock);
                    ++served;
                }
                arrived.notify_all();
                Answer answer(connection, *this);
                script(answer);
            }
            ::close(connection);
        }
    }

    // The header lines, then as many body bytes as Content-Length says.
    static bool readRequest(int connection) {
        std::string received;
        std::size_t headerEnd = std::string::npos;
        char buffer[65536];
        while (headerEnd == std::string::npos) {
            const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
            if (n <= 0) return false;
            received.append(buffer, static_cast<std::size_t>(n));
            headerEnd = received.find("\r\n\r\n");
        }
        std::size_t bodyLength = 0;
        std::string lower = received.substr(0, headerEnd);
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (const auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
            bodyLength = std::stoul(lower.substr(at + 17));
        }
        while (received.size() - (headerEnd + 4) < bodyLength) {
            const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
            if (n <= 0) return false;
            received.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }

    Script script;
    int listener = -1;
    int port = 0;
    std::mutex lock;
    std::condition_variable stopped;
    std::condition_variable arrived;
    std::atomic<bool> stopping{false};
    int served = 0;
    std::thread thread;
};
