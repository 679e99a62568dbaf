#pragma once
// The network transport: libcurl's multi interface driven on the calling
// thread, polled in 0.05 s steps so that a set cancellation token stops the
// call within about 0.05 s. It speaks only http and https, follows no
// redirect, verifies TLS peers and host names, and keeps no cookies, cache or
// credentials between calls. Any thread may call `send`, several at once:
// each call has its own handles.
//
// No server can hold a call or fill memory: a control-plane call ends after
// the transport's timeout, answered or not, and its answer may hold a few
// MiB; a part upload may take as long as a slow line needs, but ends once it
// stalls, and its answer may hold much less. Each refusal is its own
// ControlPlaneError.
#include <cstdint>
#include <memory>

#include "DivorMacCore/ControlPlane/HTTPTransport.h"
#include "DivorMacCore/ControlPlane/UploadCancellationToken.h"

class URLSessionTransport final : public ControlPlaneTransport {
public:
    static constexpr double perRequestTimeout = 60;
    static constexpr int pollMilliseconds = 50;

    struct Limits {
        // A control-plane answer: JSON far beyond any real one, a consent
        // policy included.
        std::uint64_t callAnswerBytes = 8 * 1024 * 1024;
        // The object store's answer to a part: headers and at most an error page.
        std::uint64_t partAnswerBytes = 1024 * 1024;
        // A part transfer that moves fewer bytes than this per second, both
        // ways together, over a whole stall window has stalled. A slow line
        // moves far more.
        std::uint64_t stalledBelowBytesPerSecond = 1024;
    };

    // `timeout` (seconds): the deadline of each control-plane call, and the
    // stall window of a part upload (at most 60 s).
    URLSessionTransport(double timeout, std::shared_ptr<UploadCancellationToken> cancellation);
    URLSessionTransport(double timeout, std::shared_ptr<UploadCancellationToken> cancellation, Limits limits);

    HTTPResponse send(const HTTPRequest& request) override;

    double requestTimeout() const { return timeout; }
    double callDeadline() const { return timeout; }
    double stallWindow() const;
    const Limits& limits() const { return bounds; }

private:
    double timeout;
    std::shared_ptr<UploadCancellationToken> cancellation;
    Limits bounds;
};
