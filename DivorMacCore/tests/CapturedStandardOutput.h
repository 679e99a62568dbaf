#pragma once
// GoogleTest's capture of standard output, for a log that its own thread
// writes: the lines queued before the capture begins go out before it, and
// those queued before it is taken are in it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "DivorMacCore/Foundation/Log.h"

inline void captureStandardOutput() {
    Log::drain(std::chrono::seconds(30));
    testing::internal::CaptureStdout();
}

inline std::string capturedStandardOutput() {
    Log::drain(std::chrono::seconds(30));
    return testing::internal::GetCapturedStdout();
}
