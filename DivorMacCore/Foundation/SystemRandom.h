#pragma once
// The system random source (getrandom). Used for seeds, identifiers and
// temporary names; never for anything that must be reproducible.
#include <cstdint>
#include <string>

namespace SystemRandom {

std::uint64_t next64();

// Uniform over [0, bound); bound must be at least 1.
std::uint64_t uniformBelow(std::uint64_t bound);

// `byteCount` random bytes as lowercase hexadecimal.
std::string hexString(std::size_t byteCount);

// A random (version 4) UUID in its canonical upper-case text form,
// e.g. "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
std::string uuidString();

}  // namespace SystemRandom
