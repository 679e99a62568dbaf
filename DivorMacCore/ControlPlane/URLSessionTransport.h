#pragma once
// The network transport: libcurl's multi interface driven on the calling
// thread, polled in 0.05 s steps so that a set cancellation token stops the
// call within about 0.05 s. It speaks only http and https, follows no
// redirect, verifies TLS peers and host names, and keeps no cookies, cache or
// credentials between calls. Any thread may call `send`, several at once:
// each call has its own handles.
#include <memory>

#include "DivorMacCore/ControlPlane/HTTPTransport.h"
#include "DivorMacCore/ControlPlane/UploadCancellationToken.h"

class URLSessionTransport final : public ControlPlaneTransport {
public:
    static constexpr double perRequestTimeout = 60;
    static constexpr double minimumResourceTimeout = 600;
    static constexpr int pollMilliseconds = 50;

    // `timeout`: how long a request may wait for more data (seconds). The
    // whole transfer may take the larger of `timeout` and 600 seconds.
    URLSessionTransport(double timeout, std::shared_ptr<UploadCancellationToken> cancellation);

    HTTPResponse send(const HTTPRequest& request) override;

    double requestTimeout() const { return timeout; }
    double resourceTimeout() const;

private:
    double timeout;
    std::shared_ptr<UploadCancellationToken> cancellation;
};
