#pragma once
// The X server a recording bench draws on and takes its display clock from:
// the one DISPLAY names, or a private Xvfb started here.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "DivorCaptureEngine/tests/XvfbServer.h"

namespace BenchDisplay {

// Without a DISPLAY, starts Xvfb into `xvfb` and points DISPLAY at it; false,
// saying why on standard error, when it cannot be started.
inline bool ensure(std::unique_ptr<XvfbServer>& xvfb) {
    if (std::getenv("DISPLAY")) return true;
    try {
        xvfb = std::make_unique<XvfbServer>();
    } catch (const TestMachineFault& fault) {
        std::fprintf(stderr, "%s\n", fault.what());
        return false;
    }
    ::setenv("DISPLAY", xvfb->displayName().c_str(), 1);
    return true;
}

}  // namespace BenchDisplay
