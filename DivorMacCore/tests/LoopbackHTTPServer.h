#pragma once
// A cpp-httplib server on 127.0.0.1 with a free port, listening for the life
// of the object. Tests add their routes before it starts.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

class LoopbackHTTPServer {
public:
    explicit LoopbackHTTPServer(const std::function<void(httplib::Server&)>& routes) {
        routes(server);
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        pthread_setname_np(thread.native_handle(), "loopback-http");
        // stop() only takes effect once the accept loop runs.
        waitUntilAccepting();
    }
    ~LoopbackHTTPServer() {
        server.stop();
        thread.join();
    }
    LoopbackHTTPServer(const LoopbackHTTPServer&) = delete;
    LoopbackHTTPServer& operator=(const LoopbackHTTPServer&) = delete;

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

    httplib::Server server;
    int port = 0;

private:
    // The server closes a connection that says nothing only after accepting
    // it, so its close tells that the accept loop runs. No handler sees it.
    void waitUntilAccepting() const {
        const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (probe < 0) return;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            ::shutdown(probe, SHUT_WR);
            char byte = 0;
            ssize_t count = 0;
            while ((count = ::read(probe, &byte, 1)) > 0 || (count < 0 && errno == EINTR)) {
            }
        }
        ::close(probe);
    }

    std::thread thread;
};
