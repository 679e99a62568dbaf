// How late a cancellation stops a blocked control-plane call: a loopback
// listener accepts and never answers, the token is set mid-wait, and the time
// from the set to the call's return is compared with one poll period slept in
// the same run (goal: the worst ratio at most 2, i.e. within 0.1 s).
// Usage: transport_cancel_bench [runs]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "DivorMacCore/ControlPlane/URLSessionTransport.h"
#include "DivorMacCore/Foundation/FileDescriptor.h"

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const FileDescriptor listener(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (!listener || bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener.get(), 64) != 0 ||
        getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("listen");
        return 1;
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/hold";

    const auto referenceStart = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(URLSessionTransport::pollMilliseconds));
    const double reference = since(referenceStart);

    double worst = 0;
    double total = 0;
    for (int run = 0; run < runs; ++run) {
        auto token = std::make_shared<UploadCancellationToken>();
        URLSessionTransport transport(30, token);
        auto call = std::async(std::launch::async, [&] {
            try {
                transport.send(HTTPRequest("GET", url, {}));
            } catch (const ControlPlaneError&) {
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        const auto cancelledAt = Clock::now();
        token->cancel();
        call.get();
        const double latency = since(cancelledAt);
        worst = std::max(worst, latency);
        total += latency;
    }
    std::printf("poll period slept: %.4f s\n", reference);
    std::printf("cancellation latency: mean %.4f s, worst %.4f s over %d runs\n", total / runs, worst, runs);
    std::printf("ratio worst/poll period: %.2f (goal <= 2)\n", worst / reference);
    return 0;
}
