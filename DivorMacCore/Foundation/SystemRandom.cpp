/*
 * Draws random bytes from the kernel and shapes them into integers, hexadecimal text and UUIDs.
 * Every function gets its bytes through fill, which returns only with the whole buffer filled and
 * throws otherwise. No state is kept between calls.
 */
#include "DivorMacCore/Foundation/SystemRandom.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <sys/random.h>

namespace {

void fill(void* buffer, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        // May return fewer bytes than asked, so each round continues after those already there.
        const ssize_t n = ::getrandom(bytes + done, size - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("the system random source failed");
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

namespace SystemRandom {

std::uint64_t next64() {
    std::uint64_t value = 0;
    fill(&value, sizeof value);
    return value;
}

std::uint64_t uniformBelow(std::uint64_t bound) {
    if (bound == 0) throw std::invalid_argument("uniformBelow needs a bound of at least 1");
    // Rejection sampling: drop the top partial block so every value is equally likely.
    const std::uint64_t limit = UINT64_MAX - (UINT64_MAX % bound + 1) % bound;
    // For a bound of 10 the limit ends in 609 and the six values above it are drawn again, leaving
    // a whole number of tens. For a bound of 8 nothing is dropped.
    for (;;) {
        const std::uint64_t value = next64();
        if (value <= limit) return value % bound;
    }
}

std::string hexString(std::size_t byteCount) {
    std::string bytes(byteCount, '\0');
    fill(bytes.data(), bytes.size());
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(byteCount * 2);
    for (const char c : bytes) {
        // A negative char would give a negative index into digits.
        const auto b = static_cast<unsigned char>(c);
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 0x0f]);
    }
    return text;
}

std::string uuidString() {
    std::array<unsigned char, 16> b{};
    fill(b.data(), b.size());
    // Sets the version and variant bits and keeps the rest random: 0xB7 becomes 0x47 here, and
    // 0xFF becomes 0xBF below.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

}  // namespace SystemRandom
