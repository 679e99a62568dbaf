// divor-test-control-plane: the strict control plane over HTTP on 127.0.0.1,
// for the end-to-end tests of the client and the upload. Usage:
//   divor-test-control-plane [--port N]
// Port 0 (the default) takes a free port. The first line on standard output
// is the port, written once the server accepts connections. Signed part
// addresses point back at this server. It stops on SIGTERM or SIGINT, or when
// its standard input closes, so a test that dies leaves no server behind; held
// requests are let go first. Test controls: see StrictControlPlaneTransport.h;
// what it answers beyond the strict plane (resumed claims, client-failure
// reports, GET /_test/client-events, an unreachable server and revoked
// tokens): see LoopbackControlPlane.h.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "DivorTestSupport/StrictControlPlaneTransport.h"
#include "DivorTestSupport/server/LoopbackControlPlane.h"

namespace {

[[noreturn]] void finish(int code) {
    std::fflush(stdout);
    // Without unwinding: the watcher threads may still be blocked in the system.
    std::_Exit(code);
}

// Returns once the accept loop of the server on `port` runs, from when on
// stop() takes effect: the server closes a connection that says nothing only
// after accepting it.
void waitUntilAccepting(int port) {
    const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        shutdown(probe, SHUT_WR);
        char byte = 0;
        ssize_t count = 0;
        while ((count = read(probe, &byte, 1)) > 0 || (count < 0 && errno == EINTR)) {
        }
    }
    close(probe);
}

void serve(const httplib::Request& request, httplib::Response& response, LoopbackControlPlane& transport) {
    std::map<std::string, std::string> headers;
    for (const auto& [name, value] : request.headers) headers.emplace(name, value);
    // The raw target: the plane decodes the path itself, exactly once.
    HTTPRequest forwarded(request.method, request.target, headers, request.body);
    if (!transport.answers(forwarded)) {
        // Unreachable: the answer breaks off after its head, so the client
        // sees a connection that dropped, and the plane never sees the request.
        response.status = 503;
        response.set_content_provider(
            1, "application/octet-stream", [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
        return;
    }
    const HTTPResponse answer = transport.send(forwarded);
    response.status = answer.statusCode;
    for (const auto& [name, value] : answer.headers) response.set_header(name.c_str(), value);
    response.body = answer.body;
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    for (int index = 1; index < argc; ++index) {
        const std::string_view argument = argv[index];
        if (argument == "--port" && index + 1 < argc) {
            const std::string_view value = argv[++index];
            const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), port);
            if (error != std::errc() || end != value.data() + value.size() || port < 0 || port > 65535) {
                std::printf("divor-test-control-plane: --port takes 0 to 65535\n");
                finish(1);
            }
        } else {
            std::printf("usage: divor-test-control-plane [--port N]\n");
            finish(1);
        }
    }

    // Signals are taken by one thread with sigwait; every thread started
    // from here on inherits the blocked mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    auto transport = std::make_shared<StrictControlPlaneTransport>();
    auto loopback = std::make_shared<LoopbackControlPlane>(transport);
    httplib::Server server;
    const auto handler = [loopback](const httplib::Request& request, httplib::Response& response) {
        serve(request, response, *loopback);
    };
    const std::string everything = "[\\s\\S]*";
    server.Get(everything, handler);
    server.Post(everything, handler);
    server.Put(everything, handler);
    server.Patch(everything, handler);
    server.Delete(everything, handler);
    server.Options(everything, handler);

    const std::string host = "127.0.0.1";
    const int bound = port == 0 ? server.bind_to_any_port(host) : (server.bind_to_port(host, port) ? port : -1);
    if (bound <= 0) {
        std::printf("divor-test-control-plane: cannot listen on %s:%d\n", host.c_str(), port);
        finish(1);
    }
    transport->withPlane([&](StrictControlPlane& plane) { plane.uploadOrigin = "http://" + host + ":" + std::to_string(bound); });

    bool clean = false;
    std::thread listener([&server, &clean] { clean = server.listen_after_bind(); });
    pthread_setname_np(listener.native_handle(), "listener");
    waitUntilAccepting(bound);

    // Held requests are let go first: the server ends only once every request
    // has been answered.
    const auto stop = [&server, transport] {
        transport->release();
        server.stop();
    };
    std::thread onSignal([stop, stopSignals] {
        int received = 0;
        sigwait(&stopSignals, &received);
        stop();
    });
    pthread_setname_np(onSignal.native_handle(), "stop-on-signal");
    onSignal.detach();
    std::thread onInputEnd([stop] {
        char buffer[256];
        while (true) {
            const ssize_t count = read(STDIN_FILENO, buffer, sizeof buffer);
            if (count == 0 || (count < 0 && errno != EINTR)) break;
        }
        stop();
    });
    pthread_setname_np(onInputEnd.native_handle(), "stop-on-input");
    onInputEnd.detach();

    std::printf("%d\n", bound);
    std::fflush(stdout);
    listener.join();
    finish(clean ? 0 : 1);
}
