/*
 * Makes a fresh URLSessionTransport on each call, passing the timeout on unchanged and moving the
 * cancellation token in.
 */
#include "DavivEruZiv/Services/ControlPlaneTransportFactory.h"

#include "DivorMacCore/ControlPlane/URLSessionTransport.h"

std::shared_ptr<ControlPlaneTransport> URLSessionTransportFactory::make(
    double timeoutSeconds, std::shared_ptr<UploadCancellationToken> cancellation) const {
    return std::make_shared<URLSessionTransport>(timeoutSeconds, std::move(cancellation));
}
