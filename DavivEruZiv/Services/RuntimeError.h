#pragma once
// The application layers' failure: an English message and nothing else.
#include <stdexcept>
#include <string>

struct RuntimeError : std::runtime_error {
    explicit RuntimeError(const std::string& message) : std::runtime_error(message) {}
    std::string description() const { return what(); }
};
