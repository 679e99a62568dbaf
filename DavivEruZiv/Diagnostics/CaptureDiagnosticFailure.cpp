#include "DavivEruZiv/Diagnostics/CaptureDiagnosticFailure.h"

// The raw values are literals, so their data ends in a terminating zero.
const char* CaptureDiagnosticFailure::what() const noexcept { return rawValue(reason).data(); }
