#pragma once
// What the program logs while it lives: the log is standard output.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "DivorMacCore/tests/CapturedStandardOutput.h"

class CapturedLog {
public:
    CapturedLog() { captureStandardOutput(); }
    ~CapturedLog() {
        if (!taken_) capturedStandardOutput();
    }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::string take() {
        taken_ = true;
        return capturedStandardOutput();
    }

    // How often `text` occurs in `logged`.
    static std::size_t occurrences(std::string_view logged, std::string_view text) {
        std::size_t count = 0;
        for (std::size_t at = logged.find(text); at != std::string_view::npos; at = logged.find(text, at + 1)) ++count;
        return count;
    }

private:
    bool taken_ = false;
};
