#pragma once
// The five components of a URI reference as RFC 3986 splits them (its
// appendix B), with nothing resolved, normalised or decoded, so that a check
// sees the address exactly as it was written.
#include <optional>
#include <string>
#include <string_view>

struct URLReference {
    // Absent when the text has no valid scheme before its first ":".
    std::optional<std::string> scheme;
    // Absent when the text has no "//"; present and empty for "http://".
    std::optional<std::string> authority;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    static URLReference parse(std::string_view text);

    // The authority without user information and port; a bracketed IP literal
    // keeps its brackets. Absent when there is no authority or it names no host.
    std::optional<std::string> host() const;
};

// ASCII letters lowered; other bytes (UTF-8 included) unchanged.
std::string asciiLowercase(std::string_view text);
