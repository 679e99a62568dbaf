#pragma once
// The control plane turning a request down with an HTTP status, as the
// transports report it to the upload's coordinators; one copy here, as test
// files are compiled several to a unit.
#include <exception>

#include "DivorMacCore/ControlPlane/HTTPTransport.h"

inline std::exception_ptr rejected(int status) {
    return std::make_exception_ptr(ControlPlaneError(ControlPlaneError::Rejected{status, "refused"}));
}
