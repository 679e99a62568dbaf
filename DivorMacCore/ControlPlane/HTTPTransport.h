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

// What bounds a request besides cancellation. A network transport enforces
// it; an in-process one may ignore it.
enum class HTTPExchange {
    // A control-plane JSON call: the whole exchange ends within the
    // transport's timeout and the answer is at most a few MiB.
    controlPlaneCall,
    // A part's bytes to the object store: it may take as long as a slow line
    // needs while bytes keep moving; a transfer that stalls ends.
    partUpload,
};

struct HTTPRequest {
    HTTPRequest(std::string method, std::string url, std::map<std::string, std::string> headers,
                std::optional<std::string> body = std::nullopt,
                HTTPExchange exchange = HTTPExchange::controlPlaneCall);

    std::string method;
    std::string url;
    // Sent as given, name and value.
    std::map<std::string, std::string> headers;
    std::optional<std::string> body;
    HTTPExchange exchange;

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
    // A control-plane call not answered in full within its deadline.
    struct DeadlineExceeded {
        double seconds;
        bool operator==(const DeadlineExceeded&) const = default;
    };
    // An answer, header lines and body together, longer than its kind may be.
    struct AnswerTooLarge {
        std::uint64_t limitBytes;
        bool operator==(const AnswerTooLarge&) const = default;
    };
    // A part transfer that moved fewer bytes than `bytesPerSecond` on
    // average over `seconds`.
    struct Stalled {
        double seconds;
        std::uint64_t bytesPerSecond;
        bool operator==(const Stalled&) const = default;
    };
    using Case = std::variant<Transport, Rejected, MalformedResponse, MissingETag, Cancelled, DeadlineExceeded,
                              AnswerTooLarge, Stalled>;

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
