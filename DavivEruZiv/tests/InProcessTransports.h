#pragma once
// The collection services' transport seam for tests: every call gets the one
// in-process transport (a strict control plane or a script), and the timeout
// each call asked for is noted.
#include <memory>
#include <vector>

#include "DavivEruZiv/Services/ControlPlaneTransportFactory.h"

class InProcessTransports final : public ControlPlaneTransportFactory {
public:
    explicit InProcessTransports(std::shared_ptr<ControlPlaneTransport> transportValue)
        : transport(std::move(transportValue)) {}

    std::shared_ptr<ControlPlaneTransport> make(double timeoutSeconds,
                                                std::shared_ptr<UploadCancellationToken>) const override {
        timeouts.push_back(timeoutSeconds);
        return transport;
    }

    std::shared_ptr<ControlPlaneTransport> transport;
    mutable std::vector<double> timeouts;
};
