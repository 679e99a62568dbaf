#pragma once
// The one seam between every server client and the network: a request, a
// response and a blocking `send`. The transport never interprets a status;
// the clients above decide what one means. ControlPlaneError is the error
// family of every server client.
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

struct HTTPRequest {
    HTTPRequest(std::string method, std::string url, std::map<std::string, std::string> headers,
                std::optional<std::string> body = std::nullopt);

    std::string method;
    std::string url;
    // Sent as given, name and value.
    std::map<std::string, std::string> headers;
    std::optional<std::string> body;

    bool operator==(const HTTPRequest&) const = default;
};

struct HTTPResponse {
    HTTPResponse(int statusCode, std::map<std::string, std::string> headers, std::string body);

    int statusCode;
    std::map<std::string, std::string> headers;
    // Empty, never absent, when the server sent none.
    std::string body;

    // A header whose name equals `name` without regard to ASCII letter case.
    std::optional<std::string> header(std::string_view name) const;
};

struct ControlPlaneError : std::runtime_error {
    struct Transport {
        std::string text;
        bool operator==(const Transport&) const = default;
    };
    struct Rejected {
        int status;
        std::string message;
        bool operator==(const Rejected&) const = default;
    };
    struct MalformedResponse {
        std::string text;
        bool operator==(const MalformedResponse&) const = default;
    };
    struct MissingETag {
        std::string objectKey;
        std::int64_t partNumber;
        bool operator==(const MissingETag&) const = default;
    };
    struct Cancelled {
        bool operator==(const Cancelled&) const = default;
    };
    using Case = std::variant<Transport, Rejected, MalformedResponse, MissingETag, Cancelled>;

    explicit ControlPlaneError(Case value);
    static std::string describe(const Case& value);

    Case value;
};

class ControlPlaneTransport {
public:
    virtual ~ControlPlaneTransport() = default;
    // Blocks until an answer, whatever its status, and returns it; throws
    // ControlPlaneError only when no answer could be had or the call was cancelled.
    virtual HTTPResponse send(const HTTPRequest& request) = 0;
};

bool equalsIgnoringASCIICase(std::string_view left, std::string_view right);
