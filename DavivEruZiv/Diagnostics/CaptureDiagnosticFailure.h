#pragma once
// A recording that failed locally, reported to diagnostics with its reason as
// the category. It carries no text of its own: what() gives only the
// reason's raw value, for logs. Plain value; any thread.
#include <exception>

#include "DivorMacCore/Protocol/CollectionFailureReason.h"

struct CaptureDiagnosticFailure : std::exception {
    explicit CaptureDiagnosticFailure(CollectionFailureReason reasonValue) : reason(reasonValue) {}

    const char* what() const noexcept override;

    CollectionFailureReason reason;
};
