#pragma once
// Where the collection services get a transport for each call: the network in
// the program, an in-process control plane in tests.
#include <memory>

#include "DivorMacCore/ControlPlane/HTTPTransport.h"
#include "DivorMacCore/ControlPlane/UploadCancellationToken.h"

class ControlPlaneTransportFactory {
public:
    virtual ~ControlPlaneTransportFactory() = default;
    // A transport whose control-plane calls end after `timeoutSeconds`,
    // answered or not, whose part uploads end once they stall for that long
    // (at most a minute), and that ends a waiting request once `cancellation`
    // is set.
    virtual std::shared_ptr<ControlPlaneTransport> make(
        double timeoutSeconds, std::shared_ptr<UploadCancellationToken> cancellation) const = 0;
};

// The network: one URLSessionTransport per call.
class URLSessionTransportFactory final : public ControlPlaneTransportFactory {
public:
    std::shared_ptr<ControlPlaneTransport> make(double timeoutSeconds,
                                                std::shared_ptr<UploadCancellationToken> cancellation) const override;
};
