#pragma once
// Splitting one fuzz input into the parts a decoder takes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size)
        : rest_(reinterpret_cast<const char*>(data), size) {}

    // One byte as a choice among `count`; 0 when the input has run out.
    std::size_t choice(std::size_t count) {
        if (rest_.empty() || count == 0) return 0;
        const auto byte = static_cast<unsigned char>(rest_.front());
        rest_.remove_prefix(1);
        return byte % count;
    }

    // Up to the next line feed (which is dropped).
    std::string line() {
        const auto end = rest_.find('\n');
        std::string text(rest_.substr(0, end));
        rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
        return text;
    }

    // Whatever is left.
    std::string rest() const { return std::string(rest_); }

    // Whatever is left, cut at every NUL.
    std::vector<std::string> words() const {
        std::vector<std::string> result;
        std::string_view left = rest_;
        while (!left.empty()) {
            const auto end = left.find('\0');
            result.emplace_back(left.substr(0, end));
            left.remove_prefix(end == std::string_view::npos ? left.size() : end + 1);
        }
        return result;
    }

private:
    std::string_view rest_;
};
