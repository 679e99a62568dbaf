#pragma once
// The rule every control-plane address passes before a client is built on it:
// https to any host; plain http only to this machine, and only when the
// development override is on. Pure functions; any thread.
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ControlPlaneURLPolicy {

inline constexpr std::string_view insecureOverrideEnvironmentKey = "ZORUZO_DIVOR_ALLOW_INSECURE_HTTP";

struct Violation : std::runtime_error {
    enum class Case {
        missingScheme,               // text: the address as given
        unsupportedScheme,           // text: the scheme, lowercased
        insecureSchemeRejected,      // text: the address as given
        insecureRemoteHostRejected,  // text: the host as written, or "<no host>"
    };
    Violation(Case kind, std::string text);

    Case kind;
    std::string text;

    bool operator==(const Violation& other) const { return kind == other.kind && text == other.text; }
};

// True when the override variable is set to "1", "true", "yes" or "on" in any
// letter case; nothing else switches it on.
bool insecureLoopbackAllowed(const std::map<std::string, std::string>& environment);

bool isLoopback(const std::optional<std::string>& host);

// The one call site for callers that only want to know: the violation, or
// nothing when the address may be used.
std::optional<Violation> check(std::string_view url, bool allowInsecureLoopback);

// Throws the violation.
void validate(std::string_view url, bool allowInsecureLoopback);
void validate(std::string_view url, const std::map<std::string, std::string>& environment);

}  // namespace ControlPlaneURLPolicy
