/*
 * Implements the request and response values shared by the server clients, the header lookup that
 * ignores letter case, and the user-facing text of each ControlPlaneError case. The error builds
 * its text once, at construction, and keeps the case beside it for callers that branch on the
 * kind.
 */
#include "DivorMacCore/ControlPlane/HTTPTransport.h"

#include <algorithm>
#include <charconv>

#include "DivorMacCore/Foundation/Overloaded.h"
#include "DivorMacCore/Foundation/URLReference.h"

namespace {

// Seconds as a person writes them: "10", "0.3".
std::string secondsText(double seconds) {
    // to_chars writes the shortest text that reads back as the same double, at most 24 characters,
    // so 32 suffice. It adds no terminator, hence the length taken from written.ptr.
    char text[32];
    const auto written = std::to_chars(text, text + sizeof text, seconds);
    return std::string(text, written.ptr);
}

}  // namespace

HTTPRequest::HTTPRequest(std::string methodValue, std::string urlValue, std::map<std::string, std::string> headersValue,
                         std::optional<std::string> bodyValue, HTTPExchange exchangeValue)
    : method(std::move(methodValue)),
      url(std::move(urlValue)),
      headers(std::move(headersValue)),
      body(std::move(bodyValue)),
      exchange(exchangeValue) {}

HTTPResponse::HTTPResponse(int statusCodeValue, std::map<std::string, std::string> headersValue, std::string bodyValue)
    : statusCode(statusCodeValue), headers(std::move(headersValue)), body(std::move(bodyValue)) {}

std::optional<std::string> HTTPResponse::header(std::string_view name) const {
    // The map's own find is case-sensitive and would miss "ETag" when asked for "etag", so every
    // entry is compared. If two names differ only in case, the first in map order wins: "ETag"
    // before "etag".
    for (const auto& [key, value] : headers) {
        if (equalsIgnoringASCIICase(key, name)) return value;
    }
    return std::nullopt;
}

bool equalsIgnoringASCIICase(std::string_view left, std::string_view right) {
    return left.size() == right.size() && asciiLowercase(left) == asciiLowercase(right);
}

// The text is built before the case is moved, since the base is initialised first.
ControlPlaneError::ControlPlaneError(Case caseValue)
    : std::runtime_error(describe(caseValue)), value(std::move(caseValue)) {}

std::string ControlPlaneError::describe(const Case& caseValue) {
    // A new alternative in Case needs a lambda here or this stops compiling. All lambdas must
    // return the same type, which is why the Cancelled one wraps its literal in std::string.
    return std::visit(Overloaded{
                          [](const Transport& c) { return "无法连接采集控制面：" + c.text; },
                          [](const Rejected& c) {
                              return "服务端拒绝了请求（HTTP " + std::to_string(c.status) + "）：" + c.message;
                          },
                          [](const MalformedResponse& c) { return "服务端返回的内容无法解析：" + c.text; },
                          [](const MissingETag& c) {
                              return "分片上传没有返回 ETag：" + c.objectKey + " #" + std::to_string(c.partNumber);
                          },
                          [](const Cancelled&) { return std::string("request cancelled"); },
                          [](const DeadlineExceeded& c) {
                              return "服务端未在 " + secondsText(c.seconds) + " 秒内答完请求";
                          },
                          [](const AnswerTooLarge& c) {
                              return "服务端的答复超过 " + std::to_string(c.limitBytes) + " 字节的上限";
                          },
                          [](const Stalled& c) {
                              return "传输停滞：" + secondsText(c.seconds) + " 秒内平均每秒不足 " +
                                     std::to_string(c.bytesPerSecond) + " 字节";
                          },
                      },
                      caseValue);
}
