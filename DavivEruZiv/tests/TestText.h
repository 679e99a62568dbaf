#pragma once
// Text helpers that several test files need verbatim: one copy here, as test
// files are compiled several to a unit, where two copies would meet.
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

// The whole file, or "" when it cannot be read.
inline std::string readText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string repeated(const std::string& piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
}

// The message of a failure a test caught, or "" for none.
inline std::string describe(const std::exception_ptr& error) {
    if (!error) return "";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& thrown) {
        return thrown.what();
    }
}
