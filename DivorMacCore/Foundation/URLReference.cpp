#include "DivorMacCore/Foundation/URLReference.h"

#include <cctype>

namespace {

bool isSchemeText(std::string_view text) {
    if (text.empty() || std::isalpha(static_cast<unsigned char>(text.front())) == 0) return false;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) == 0 && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

}  // namespace

URLReference URLReference::parse(std::string_view text) {
    URLReference reference;
    std::string_view rest = text;

    // Cut first, because a "?" or ":" behind the "#" belongs to the fragment.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        reference.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        reference.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
        const std::string_view candidate = rest.substr(0, colon);
        // In "a/b:c" the colon lies behind a slash and in "1a:b" the candidate starts with a
        // digit; both stay whole in the path.
        if (candidate.find('/') == std::string_view::npos && isSchemeText(candidate)) {
            reference.scheme = std::string(candidate);
            rest = rest.substr(colon + 1);
        }
    }
    if (rest.starts_with("//")) {
        rest = rest.substr(2);
        const auto slash = rest.find('/');
        // Without a slash the count is npos, which takes all that is left.
        reference.authority = std::string(rest.substr(0, slash));
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    reference.path = std::string(rest);
    return reference;
}

std::optional<std::string> URLReference::host() const {
    if (!authority) return std::nullopt;
    std::string_view hostPort = *authority;
    if (const auto at = hostPort.rfind('@'); at != std::string_view::npos) hostPort = hostPort.substr(at + 1);
    std::string_view host = hostPort;
    // The colons inside brackets are part of the address: "[::1]:80" gives "[::1]", while
    // "example.org:8080" is cut at its last colon.
    if (hostPort.starts_with('[')) {
        const auto close = hostPort.find(']');
        host = close == std::string_view::npos ? hostPort : hostPort.substr(0, close + 1);
    } else if (const auto colon = hostPort.rfind(':'); colon != std::string_view::npos) {
        host = hostPort.substr(0, colon);
    }
    if (host.empty()) return std::nullopt;
    return std::string(host);
}

std::string asciiLowercase(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
}
