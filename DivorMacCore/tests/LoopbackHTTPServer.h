#pragma once
// A cpp-httplib server on 127.0.0.1 with a free port, listening for the life
// of the object. Tests add their routes before it starts.
#include <httplib.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

class LoopbackHTTPServer {
public:
    explicit LoopbackHTTPServer(const std::function<void(httplib::Server&)>& routes) {
        routes(server);
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        // stop() only takes effect once the accept loop runs.
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
    std::thread thread;
};
