#pragma once
// One error event as the error-report client stores and sends it, told by
// role: event, exception, mechanism, stack trace, frame, thread, debug image,
// breadcrumb and user. Plain values; any thread.
//
// The JSON form is the common event schema of error services ("event_id",
// "exception": {"values": [...]}, "debug_meta": {"images": [...]}, ...);
// addresses are hexadecimal texts ("0x7f12ab00"), times are seconds since
// 1970 with milliseconds. Absent fields are left out, never written as null.
#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ErrorReportSDK {

inline constexpr std::string_view name = "divor-error-reporter";
inline constexpr std::string_view version = "1";
inline constexpr std::string_view platform = "native";

// 32 lowercase hexadecimal digits from the system's random source.
std::string newEventID();

}  // namespace ErrorReportSDK

using ErrorReportTime = std::chrono::system_clock::time_point;

struct ErrorReportFrame {
    std::optional<std::uint64_t> instructionAddress = std::nullopt;
    std::optional<std::uint64_t> imageAddress = std::nullopt;
    std::optional<std::uint64_t> symbolAddress = std::nullopt;
    std::optional<bool> inApp = std::nullopt;
    std::optional<std::string> function = std::nullopt;
    std::optional<std::string> fileName = std::nullopt;
    std::optional<std::string> absolutePath = std::nullopt;
    std::optional<std::string> package = std::nullopt;
    std::optional<std::string> module = std::nullopt;
    std::optional<std::int64_t> lineNumber = std::nullopt;
    std::optional<std::int64_t> columnNumber = std::nullopt;
    // Local variables; null when there are none.
    nlohmann::json variables = nullptr;

    bool operator==(const ErrorReportFrame&) const = default;
};

struct ErrorReportStackTrace {
    // Outermost call first, the crashing frame last.
    std::vector<ErrorReportFrame> frames = {};
    std::map<std::string, std::string> registers = {};

    bool operator==(const ErrorReportStackTrace&) const = default;
};

struct ErrorReportMechanism {
    std::string type = {};
    std::optional<bool> handled = std::nullopt;
    std::optional<bool> synthetic = std::nullopt;
    std::optional<std::string> description = std::nullopt;
    // Null when there is none.
    nlohmann::json data = nullptr;

    bool operator==(const ErrorReportMechanism&) const = default;
};

struct ErrorReportException {
    std::string type = {};
    std::optional<std::string> value = std::nullopt;
    std::optional<std::string> module = std::nullopt;
    std::optional<std::int64_t> threadID = std::nullopt;
    std::optional<ErrorReportStackTrace> stackTrace = std::nullopt;
    std::optional<ErrorReportMechanism> mechanism = std::nullopt;

    bool operator==(const ErrorReportException&) const = default;
};

struct ErrorReportThread {
    std::optional<std::int64_t> id = std::nullopt;
    std::optional<std::string> name = std::nullopt;
    std::optional<bool> crashed = std::nullopt;
    std::optional<bool> current = std::nullopt;
    std::optional<bool> main = std::nullopt;
    std::optional<ErrorReportStackTrace> stackTrace = std::nullopt;

    bool operator==(const ErrorReportThread&) const = default;
};

struct ErrorReportDebugImage {
    std::string type = {};
    std::optional<std::string> debugID = std::nullopt;
    std::optional<std::string> codeID = std::nullopt;
    std::optional<std::string> codeFile = std::nullopt;
    std::optional<std::string> debugFile = std::nullopt;
    std::optional<std::uint64_t> imageAddress = std::nullopt;
    std::optional<std::uint64_t> imageVMAddress = std::nullopt;
    std::optional<std::uint64_t> imageSize = std::nullopt;

    bool operator==(const ErrorReportDebugImage&) const = default;
};

struct ErrorReportBreadcrumb {
    std::optional<ErrorReportTime> timestamp = std::nullopt;
    std::optional<std::string> category = std::nullopt;
    std::optional<std::string> type = std::nullopt;
    std::optional<std::string> level = std::nullopt;
    std::optional<std::string> message = std::nullopt;
    // A JSON object; values may be of any JSON type.
    nlohmann::json data = nlohmann::json::object();

    bool operator==(const ErrorReportBreadcrumb&) const = default;
};

struct ErrorReportUser {
    std::optional<std::string> id = std::nullopt;
    std::optional<std::string> email = std::nullopt;
    std::optional<std::string> username = std::nullopt;
    std::optional<std::string> ipAddress = std::nullopt;

    bool operator==(const ErrorReportUser&) const = default;
};

struct ErrorReportEvent {
    // Made with the event, so a caller can name it before it is sent.
    std::string eventID = ErrorReportSDK::newEventID();
    std::string level = "error";
    std::optional<ErrorReportTime> timestamp = std::nullopt;
    std::optional<std::string> platform = std::nullopt;
    std::optional<std::string> release = std::nullopt;
    std::optional<std::string> dist = std::nullopt;
    std::optional<std::string> environment = std::nullopt;
    // The reporting client's own record; null when there is none.
    nlohmann::json sdk = nullptr;
    std::optional<ErrorReportUser> user = std::nullopt;
    std::optional<std::string> serverName = std::nullopt;
    // Null when there is none.
    nlohmann::json extra = nullptr;
    nlohmann::json request = nullptr;
    std::map<std::string, std::string> tags = {};
    // The formatted message of a handled report.
    std::optional<std::string> message = std::nullopt;
    std::optional<std::vector<std::string>> fingerprint = std::nullopt;
    std::vector<ErrorReportException> exceptions = {};
    std::optional<ErrorReportStackTrace> stackTrace = std::nullopt;
    std::optional<std::vector<ErrorReportThread>> threads = std::nullopt;
    std::optional<std::vector<ErrorReportDebugImage>> debugImages = std::nullopt;
    // Context name to a JSON object of its values.
    nlohmann::json contexts = nlohmann::json::object();
    std::optional<std::vector<ErrorReportBreadcrumb>> breadcrumbs = std::nullopt;

    bool operator==(const ErrorReportEvent&) const = default;

    nlohmann::json toJSON() const;
    // Throws WireDecodingError naming the key at fault.
    static ErrorReportEvent fromJSON(const nlohmann::json& value);
};
