/*
 * Decides whether an address may be used and, if not, why. The whole decision sits in check, which
 * returns the violation as a value; both validate overloads only turn that value into a throw, one
 * of them reading the override from the environment first.
 */
#include "DivorMacCore/ControlPlane/ControlPlaneURLPolicy.h"

#include "DivorMacCore/Foundation/URLReference.h"

namespace ControlPlaneURLPolicy {

namespace {

std::string describe(Violation::Case kind, const std::string& text) {
    switch (kind) {
    case Violation::Case::missingScheme:
        return "控制面地址必须是绝对 URL：" + text;
    case Violation::Case::unsupportedScheme:
        return "控制面只支持 https（开发模式下可用 http 连本机），不支持 " + text;
    case Violation::Case::insecureSchemeRejected:
        return "release 构建只接受 https 控制面地址，拒绝 " + text;
    case Violation::Case::insecureRemoteHostRejected:
        return "http 只允许连本机回环地址，拒绝 " + text;
    }
    // Reached only by a value outside the enum's four cases.
    return text;
}

}  // namespace

// The base class is initialised before the members, so describe reads the text before it is moved
// away.
Violation::Violation(Case kindValue, std::string textValue)
    : std::runtime_error(describe(kindValue, textValue)), kind(kindValue), text(std::move(textValue)) {}

bool insecureLoopbackAllowed(const std::map<std::string, std::string>& environment) {
    const auto found = environment.find(std::string(insecureOverrideEnvironmentKey));
    if (found == environment.end()) return false;
    // Only letter case is folded; spaces are not trimmed, so " true" leaves the override off.
    const std::string value = asciiLowercase(found->second);
    return value == "1" || value == "true" || value == "yes" || value == "on";
}

bool isLoopback(const std::optional<std::string>& host) {
    if (!host) return false;
    std::string name = asciiLowercase(*host);
    // Strips the brackets of an IPv6 host: "[::1]" has five characters, and substr(1, 3) leaves
    // "::1".
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    return name == "localhost" || name == "127.0.0.1" || name == "::1" || name == "0:0:0:0:0:0:0:1" ||
           name.ends_with(".localhost");
}

std::optional<Violation> check(std::string_view url, bool allowInsecureLoopback) {
    const URLReference reference = URLReference::parse(url);
    if (!reference.scheme || reference.scheme->empty()) {
        return Violation(Violation::Case::missingScheme, std::string(url));
    }
    const std::string scheme = asciiLowercase(*reference.scheme);
    if (scheme == "https") return std::nullopt;
    if (scheme == "http") {
        // The override is tested before the host, so without it even http to localhost is
        // insecureSchemeRejected.
        if (!allowInsecureLoopback) return Violation(Violation::Case::insecureSchemeRejected, std::string(url));
        const auto host = reference.host();
        if (isLoopback(host)) return std::nullopt;
        return Violation(Violation::Case::insecureRemoteHostRejected, host.value_or("<no host>"));
    }
    return Violation(Violation::Case::unsupportedScheme, scheme);
}

void validate(std::string_view url, bool allowInsecureLoopback) {
    if (auto violation = check(url, allowInsecureLoopback)) throw *violation;
}

void validate(std::string_view url, const std::map<std::string, std::string>& environment) {
    validate(url, insecureLoopbackAllowed(environment));
}

}  // namespace ControlPlaneURLPolicy
