#pragma once
// What the preloaded library writes to fd 2 before a death after a flood:
// numbered lines, so that any piece of it shows where in the flood it lies.
#include <cstddef>
#include <cstdio>
#include <string>

inline std::string floodBefore(std::size_t bytes) {
    std::string text;
    text.reserve(bytes + 32);
    char line[32];
    for (unsigned number = 0; text.size() < bytes; ++number) {
        std::snprintf(line, sizeof line, "flood line %07u\n", number);
        text += line;
    }
    text.resize(bytes);
    return text;
}
