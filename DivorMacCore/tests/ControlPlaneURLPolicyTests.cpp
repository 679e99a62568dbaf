/*
 * Checks which control-plane addresses are accepted, what a refusal carries, and how an
 * environment entry admits plain http to the local machine. One parameterised body puts each table
 * row through check, which returns a violation, and validate, which throws it, so the two have to
 * agree. The later tests take the pieces separately: the violation's text and equality, the
 * override words, the loopback test on a host, and URLReference, which splits an address into
 * components.
 */
#include <gtest/gtest.h>

#include "DivorMacCore/ControlPlane/ControlPlaneURLPolicy.h"
#include "DivorMacCore/Foundation/URLReference.h"

using ViolationCase = ControlPlaneURLPolicy::Violation::Case;

namespace {

// An empty violation means the URL must be accepted, and text then goes unread. Otherwise text is
// the exact value to be reported, which depends on the kind: the whole URL for missingScheme and
// insecureSchemeRejected, the host as written for insecureRemoteHostRejected, the lower-cased
// scheme for unsupportedScheme.
struct PolicyCase {
    const char* name;
    const char* url;
    bool allowInsecure;
    std::optional<ViolationCase> violation;
    const char* text;
};

void PrintTo(const PolicyCase& c, std::ostream* out) { *out << c.name; }

class URLPolicyTable : public testing::TestWithParam<PolicyCase> {};

TEST_P(URLPolicyTable, AcceptsOrRejectsWithTheOffendingValue) {
    const PolicyCase& c = GetParam();
    const auto violation = ControlPlaneURLPolicy::check(c.url, c.allowInsecure);
    if (!c.violation) {
        // The streamed what() is evaluated only if the expectation fails, so an empty optional is
        // not dereferenced.
        EXPECT_FALSE(violation.has_value()) << violation->what();
        EXPECT_NO_THROW(ControlPlaneURLPolicy::validate(c.url, c.allowInsecure));
        return;
    }
    ASSERT_TRUE(violation.has_value());
    EXPECT_EQ(violation->kind, *c.violation);
    EXPECT_EQ(violation->text, c.text);
    EXPECT_THROW(ControlPlaneURLPolicy::validate(c.url, c.allowInsecure), ControlPlaneURLPolicy::Violation);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, URLPolicyTable,
    testing::Values(
        PolicyCase{"HttpsInCapitals", "HTTPS://Collect.Example.com", false, std::nullopt, ""},
        PolicyCase{"HttpsAnyHostPortPath", "https://10.0.0.9:8443/base/path?q=1", false, std::nullopt, ""},
        PolicyCase{"HttpsWithOverride", "https://example.com", true, std::nullopt, ""},
        PolicyCase{"HttpLocalhostWithoutOverride", "http://localhost:8080/v1", false,
                   ViolationCase::insecureSchemeRejected, "http://localhost:8080/v1"},
        PolicyCase{"HttpLocalhostWithOverride", "http://localhost:8080/v1", true, std::nullopt, ""},
        PolicyCase{"Http127", "http://127.0.0.1:9000", true, std::nullopt, ""},
        PolicyCase{"HttpBracketedV6WithPort", "http://[::1]:9000/", true, std::nullopt, ""},
        PolicyCase{"HttpLongV6", "http://[0:0:0:0:0:0:0:1]/", true, std::nullopt, ""},
        PolicyCase{"HttpLocalhostCapitals", "http://LOCALHOST", true, std::nullopt, ""},
        PolicyCase{"HttpDotLocalhost", "http://api.localhost:1234", true, std::nullopt, ""},
        PolicyCase{"HttpUserInfoDoesNotCount", "http://localhost@evil.example/", true,
                   ViolationCase::insecureRemoteHostRejected, "evil.example"},
        PolicyCase{"Http127Dot2", "http://127.0.0.2", true, ViolationCase::insecureRemoteHostRejected, "127.0.0.2"},
        PolicyCase{"HttpAllZero", "http://0.0.0.0:80", true, ViolationCase::insecureRemoteHostRejected, "0.0.0.0"},
        PolicyCase{"HttpTrailingDot", "http://localhost./", true, ViolationCase::insecureRemoteHostRejected,
                   "localhost."},
        PolicyCase{"HttpRemoteKeepsCase", "http://Collect.Example.COM/x", true,
                   ViolationCase::insecureRemoteHostRejected, "Collect.Example.COM"},
        PolicyCase{"HttpMappedV4", "http://[::ffff:127.0.0.1]/", true, ViolationCase::insecureRemoteHostRejected,
                   "[::ffff:127.0.0.1]"},
        PolicyCase{"HttpNoHost", "http:///v1", true, ViolationCase::insecureRemoteHostRejected, "<no host>"},
        PolicyCase{"HttpNoAuthority", "http:", true, ViolationCase::insecureRemoteHostRejected, "<no host>"},
        PolicyCase{"FtpAnyCase", "FTP://files.example.com", true, ViolationCase::unsupportedScheme, "ftp"},
        PolicyCase{"FileScheme", "file:///tmp/x", false, ViolationCase::unsupportedScheme, "file"},
        PolicyCase{"Relative", "collect.example.com/v1", false, ViolationCase::missingScheme, "collect.example.com/v1"},
        PolicyCase{"Empty", "", true, ViolationCase::missingScheme, ""},
        PolicyCase{"EmptyScheme", "://host", false, ViolationCase::missingScheme, "://host"}),
    [](const testing::TestParamInfo<PolicyCase>& param) { return std::string(param.param.name); });

TEST(ControlPlaneURLPolicy, DescriptionsAreThePrefixFollowedDirectlyByTheText) {
    const struct {
        ViolationCase kind;
        const char* description;
    } cases[] = {
        {ViolationCase::missingScheme, "控制面地址必须是绝对 URL：x"},
        {ViolationCase::unsupportedScheme, "控制面只支持 https（开发模式下可用 http 连本机），不支持 x"},
        {ViolationCase::insecureSchemeRejected, "release 构建只接受 https 控制面地址，拒绝 x"},
        {ViolationCase::insecureRemoteHostRejected, "http 只允许连本机回环地址，拒绝 x"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(ControlPlaneURLPolicy::Violation(c.kind, "x").what(), c.description);
    }
    EXPECT_EQ(ControlPlaneURLPolicy::Violation(ViolationCase::missingScheme, "a"),
              ControlPlaneURLPolicy::Violation(ViolationCase::missingScheme, "a"));
    // Same text but another kind: equality must take the kind into account.
    EXPECT_FALSE(ControlPlaneURLPolicy::Violation(ViolationCase::missingScheme, "a") ==
                 ControlPlaneURLPolicy::Violation(ViolationCase::insecureSchemeRejected, "a"));
}

TEST(ControlPlaneURLPolicy, OverrideIsOnOnlyForItsFourWordsInAnyCase) {
    const std::string key(ControlPlaneURLPolicy::insecureOverrideEnvironmentKey);
    EXPECT_EQ(key, "ZORUZO_DIVOR_ALLOW_INSECURE_HTTP");
    for (const char* on : {"1", "true", "TRUE", "On", "yes", "YES"}) {
        EXPECT_TRUE(ControlPlaneURLPolicy::insecureLoopbackAllowed({{key, on}})) << on;
    }
    // Case is ignored but blanks are not trimmed, so " true" and "on " leave the override off, as
    // does a number other than 1.
    for (const char* off : {"", "0", "2", "y", "enabled", " true", "on ", "false"}) {
        EXPECT_FALSE(ControlPlaneURLPolicy::insecureLoopbackAllowed({{key, off}})) << off;
    }
    EXPECT_FALSE(ControlPlaneURLPolicy::insecureLoopbackAllowed({}));
    EXPECT_FALSE(ControlPlaneURLPolicy::insecureLoopbackAllowed({{"OTHER", "1"}}));

    // This overload takes the environment in place of the flag, so one call both reads the word
    // and applies it to the address.
    EXPECT_NO_THROW(ControlPlaneURLPolicy::validate("http://127.0.0.1:1", {{key, "Yes"}}));
    EXPECT_THROW(ControlPlaneURLPolicy::validate("http://127.0.0.1:1", {{key, "no"}}),
                 ControlPlaneURLPolicy::Violation);
}

TEST(ControlPlaneURLPolicy, IsLoopbackWithoutHostIsFalse) {
    EXPECT_FALSE(ControlPlaneURLPolicy::isLoopback(std::nullopt));
    EXPECT_FALSE(ControlPlaneURLPolicy::isLoopback(std::string(" localhost")));
    // The brackets belong to the accepted form, matching what URLReference::host() returns for an
    // IPv6 address.
    EXPECT_TRUE(ControlPlaneURLPolicy::isLoopback(std::string("[::1]")));
}

TEST(URLReference, SplitsTheFiveComponentsWithoutNormalising) {
    const auto reference = URLReference::parse("HTTP://user@Host.Example:81/a/b?x=1#frag");
    EXPECT_EQ(reference.scheme, "HTTP");
    EXPECT_EQ(reference.authority, "user@Host.Example:81");
    // The host is derived from the authority by dropping "user@" and ":81"; its capitals stay.
    EXPECT_EQ(reference.host(), "Host.Example");
    EXPECT_EQ(reference.path, "/a/b");
    EXPECT_EQ(reference.query, "x=1");
    EXPECT_EQ(reference.fragment, "frag");

    EXPECT_EQ(URLReference::parse("/v1/x").scheme, std::nullopt);
    // The slash comes before the colon, so "a/b" cannot be a scheme and the text is a relative
    // path.
    EXPECT_EQ(URLReference::parse("a/b:c").scheme, std::nullopt);
    EXPECT_EQ(URLReference::parse("http://").host(), std::nullopt);
    // Colons inside the brackets are part of the address; the port starts after the closing
    // bracket.
    EXPECT_EQ(URLReference::parse("http://[::1]:80").host(), "[::1]");
}

}  // namespace
