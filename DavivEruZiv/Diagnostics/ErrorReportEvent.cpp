/*
 * Turns error events into JSON and back. toJSON and fromJSON walk the event from the top and hand
 * its nested parts to paired encode and decode helpers, which share the same key names. Absent
 * optional values leave no key, and a missing key is read back as absent, so most of an event's
 * shape survives the round trip. Malformed input ends in a WireDecodingError and yields no partial
 * event. Keys the decoders do not ask for are dropped, so a new field has to be added on both
 * sides.
 */
#include "DavivEruZiv/Diagnostics/ErrorReportEvent.h"

#include <cmath>
#include <cstdio>

#include "DivorMacCore/Foundation/SystemRandom.h"
#include "DivorMacCore/Foundation/WireJSON.h"

namespace ErrorReportSDK {

std::string newEventID() { return SystemRandom::hexString(16); }

}  // namespace ErrorReportSDK

namespace {

using json = nlohmann::json;

// The buffer holds "0x", the 16 digits a 64-bit value needs at most, and the terminating zero.
// Digits are not padded: 4096 becomes "0x1000".
std::string addressText(std::uint64_t address) {
    char text[2 + 16 + 1];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(address));
    return text;
}

// A hexadecimal text with "0x", or a plain number.
std::uint64_t addressValue(const json& value, std::string_view key) {
    // Whatever is not text goes to the plain number reader, so both spellings of an address are
    // accepted, although the encoders here write only the hexadecimal one.
    if (!value.is_string()) return WireJSON::uint64(value, key);
    const std::string text = value.get<std::string>();
    // The size is tested first, so text[0] and text[1] exist when they are read. 3 to 18
    // characters means one to 16 digits after the prefix, which is why the sum below cannot
    // overflow 64 bits.
    if (text.size() < 3 || text.size() > 18 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) {
        throw WireDecodingError("\"" + std::string(key) + "\" is not an address");
    }
    std::uint64_t result = 0;
    for (std::size_t i = 2; i < text.size(); ++i) {
        const char c = text[i];
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            throw WireDecodingError("\"" + std::string(key) + "\" is not an address");
        }
        // Each digit shifts the earlier ones up by four bits: "0x1f" gives 1, then 1 * 16 + 15 =
        // 31.
        result = result * 16 + digit;
    }
    return result;
}

// Returns a number, not text: seconds with a fraction. The cast cuts anything finer than a
// millisecond, so 1.2349 s is written as 1.234.
double secondsText(ErrorReportTime time) {
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    return static_cast<double>(milliseconds) / 1000.0;
}

// Reads what secondsText writes, back to the same millisecond. Whole numbers are accepted as well
// as fractions.
ErrorReportTime timeValue(const json& value, std::string_view key) {
    if (!value.is_number()) throw WireDecodingError("\"" + std::string(key) + "\" is not a number of seconds");
    const double seconds = value.get<double>();
    // Within what the clock holds (about 292 years either side of 1970), so
    // that neither the rounding nor the clock's own unit overflows.
    constexpr double latestAcceptedSeconds = static_cast<double>(
        std::chrono::duration_cast<std::chrono::seconds>(ErrorReportTime::duration::max()).count() - 1);
    // The finite test has to stand beside the range test: a comparison with NaN is false, so NaN
    // would slip past the second half and reach llround.
    if (!std::isfinite(seconds) || std::fabs(seconds) > latestAcceptedSeconds) {
        throw WireDecodingError("\"" + std::string(key) + "\" is out of range");
    }
    // Rounding matters because most decimal fractions have no exact double. 1700000000.123 times
    // 1000 may land a hair under 1700000000123, and cutting it off would lose a millisecond.
    return ErrorReportTime(std::chrono::milliseconds(std::llround(seconds * 1000.0)));
}

// Tests whether a value is there, not what it is: an optional holding false, 0 or an empty string
// is still written.
template <typename T>
void put(json& object, const char* key, const std::optional<T>& value) {
    if (value) object[key] = *value;
}

// Written as text since JSON readers that keep numbers as doubles are exact only up to 2^53, and
// an address may use all 64 bits.
void putAddress(json& object, const char* key, const std::optional<std::uint64_t>& value) {
    if (value) object[key] = addressText(*value);
}

// A null stands for "not set" here, the same value anyJSON returns for a missing key. An empty
// object is not null and is written.
void putJSON(json& object, const char* key, const json& value) {
    if (!value.is_null()) object[key] = value;
}

std::optional<std::string> memberText(const json& object, const char* key) { return WireJSON::optionalString(object, key); }

// Three outcomes: true, false or not stated. Callers must not treat the missing case as false,
// because encoding the result again would then add a key that was not there.
std::optional<bool> flag(const json& object, const char* key) {
    const json* value = WireJSON::member(object, key);
    if (!value) return std::nullopt;
    return WireJSON::boolean(*value, key);
}

std::optional<std::int64_t> integer(const json& object, const char* key) {
    return WireJSON::optionalInt64(object, key);
}

std::optional<std::uint64_t> address(const json& object, const char* key) {
    const json* value = WireJSON::member(object, key);
    if (!value) return std::nullopt;
    return addressValue(*value, key);
}

// Takes the member as it is, without checking its type, so callers may get an array, a number or
// text as well as an object.
json anyJSON(const json& object, const char* key) {
    const json* value = WireJSON::member(object, key);
    return value ? *value : json();
}

// A missing key gives an empty object where anyJSON gives null. The encoders test these fields
// with empty(), so they are left out again when written.
json objectJSON(const json& object, const char* key) {
    const json* value = WireJSON::member(object, key);
    if (!value) return json::object();
    return WireJSON::object(*value, "\"" + std::string(key) + "\"");
}

// {"values": [...]} as the schema wraps its lists.
const json* values(const json& object, const char* key) {
    const json* wrapper = WireJSON::member(object, key);
    // Null means that the wrapper or its list is missing; an empty list gives a valid pointer. The
    // pointer leads into the caller's JSON and must not outlive it.
    if (!wrapper) return nullptr;
    const json* list = WireJSON::member(WireJSON::object(*wrapper, key), "values");
    if (!list) return nullptr;
    if (!list->is_array()) throw WireDecodingError("\"" + std::string(key) + ".values\" is not an array");
    return list;
}

// No key is mandatory in a frame: one with nothing set encodes as an empty object, and decodeFrame
// accepts that.
json encode(const ErrorReportFrame& frame) {
    json object = json::object();
    putAddress(object, "instruction_addr", frame.instructionAddress);
    putAddress(object, "image_addr", frame.imageAddress);
    putAddress(object, "symbol_addr", frame.symbolAddress);
    put(object, "in_app", frame.inApp);
    put(object, "function", frame.function);
    put(object, "filename", frame.fileName);
    put(object, "abs_path", frame.absolutePath);
    put(object, "package", frame.package);
    put(object, "module", frame.module);
    put(object, "lineno", frame.lineNumber);
    put(object, "colno", frame.columnNumber);
    putJSON(object, "vars", frame.variables);
    return object;
}

// Addresses go through the helper that takes text or numbers, while line and column numbers must
// be integers. A bad member in one frame throws and so fails the whole event.
ErrorReportFrame decodeFrame(const json& value) {
    const json& object = WireJSON::object(value, "a frame");
    ErrorReportFrame frame;
    frame.instructionAddress = address(object, "instruction_addr");
    frame.imageAddress = address(object, "image_addr");
    frame.symbolAddress = address(object, "symbol_addr");
    frame.inApp = flag(object, "in_app");
    frame.function = memberText(object, "function");
    frame.fileName = memberText(object, "filename");
    frame.absolutePath = memberText(object, "abs_path");
    frame.package = memberText(object, "package");
    frame.module = memberText(object, "module");
    frame.lineNumber = integer(object, "lineno");
    frame.columnNumber = integer(object, "colno");
    frame.variables = anyJSON(object, "vars");
    return frame;
}

// Both keys are written even when empty, unlike the optional fields elsewhere. Frames keep the
// order they have in the vector.
json encode(const ErrorReportStackTrace& stack) {
    json frames = json::array();
    for (const auto& frame : stack.frames) frames.push_back(encode(frame));
    return json{{"frames", frames}, {"registers", stack.registers}};
}

// Either key may be missing and then leaves its container empty, so a stack from another writer
// with frames alone is still read.
ErrorReportStackTrace decodeStack(const json& value) {
    const json& object = WireJSON::object(value, "a stack trace");
    ErrorReportStackTrace stack;
    if (const json* frames = WireJSON::member(object, "frames")) {
        if (!frames->is_array()) throw WireDecodingError("\"frames\" is not an array");
        for (const auto& frame : *frames) stack.frames.push_back(decodeFrame(frame));
    }
    if (const json* registers = WireJSON::member(object, "registers")) {
        stack.registers = WireJSON::stringMap(*registers, "registers");
    }
    return stack;
}

// Keeps "no stack" apart from "a stack with no frames"; putStack makes the same distinction when
// writing.
std::optional<ErrorReportStackTrace> stackAt(const json& object, const char* key) {
    const json* value = WireJSON::member(object, key);
    if (!value) return std::nullopt;
    return decodeStack(*value);
}

void putStack(json& object, const char* key, const std::optional<ErrorReportStackTrace>& stack) {
    if (stack) object[key] = encode(*stack);
}

// "type" is written without a test because decodeException requires it; the same holds for the
// mechanism's own "type". The other members are optional.
json encode(const ErrorReportException& exception) {
    json object{{"type", exception.type}};
    put(object, "value", exception.value);
    put(object, "module", exception.module);
    put(object, "thread_id", exception.threadID);
    putStack(object, "stacktrace", exception.stackTrace);
    if (exception.mechanism) {
        const auto& mechanism = *exception.mechanism;
        json encoded{{"type", mechanism.type}};
        put(encoded, "handled", mechanism.handled);
        put(encoded, "synthetic", mechanism.synthetic);
        put(encoded, "description", mechanism.description);
        putJSON(encoded, "data", mechanism.data);
        object["mechanism"] = encoded;
    }
    return object;
}

ErrorReportException decodeException(const json& value) {
    const json& object = WireJSON::object(value, "an exception");
    ErrorReportException exception;
    exception.type = WireJSON::requiredString(object, "type");
    exception.value = memberText(object, "value");
    exception.module = memberText(object, "module");
    exception.threadID = integer(object, "thread_id");
    exception.stackTrace = stackAt(object, "stacktrace");
    // The mechanism is filled completely before it is assigned, and an exception without the key
    // keeps an unset one. A mechanism that is present but has no "type" is refused.
    if (const json* mechanismValue = WireJSON::member(object, "mechanism")) {
        const json& mechanismObject = WireJSON::object(*mechanismValue, "\"mechanism\"");
        ErrorReportMechanism mechanism;
        mechanism.type = WireJSON::requiredString(mechanismObject, "type");
        mechanism.handled = flag(mechanismObject, "handled");
        mechanism.synthetic = flag(mechanismObject, "synthetic");
        mechanism.description = memberText(mechanismObject, "description");
        mechanism.data = anyJSON(mechanismObject, "data");
        exception.mechanism = mechanism;
    }
    return exception;
}

// All members are optional, the id included, so a reader cannot count on it to tell threads apart.
json encode(const ErrorReportThread& thread) {
    json object = json::object();
    put(object, "id", thread.id);
    put(object, "name", thread.name);
    put(object, "crashed", thread.crashed);
    put(object, "current", thread.current);
    put(object, "main", thread.main);
    putStack(object, "stacktrace", thread.stackTrace);
    return object;
}

ErrorReportThread decodeThread(const json& value) {
    const json& object = WireJSON::object(value, "a thread");
    ErrorReportThread thread;
    thread.id = integer(object, "id");
    thread.name = memberText(object, "name");
    thread.crashed = flag(object, "crashed");
    thread.current = flag(object, "current");
    thread.main = flag(object, "main");
    thread.stackTrace = stackAt(object, "stacktrace");
    return thread;
}

// The two addresses are written as hexadecimal text but the size as a plain number.
json encode(const ErrorReportDebugImage& image) {
    json object{{"type", image.type}};
    put(object, "debug_id", image.debugID);
    put(object, "code_id", image.codeID);
    put(object, "code_file", image.codeFile);
    put(object, "debug_file", image.debugFile);
    putAddress(object, "image_addr", image.imageAddress);
    putAddress(object, "image_vmaddr", image.imageVMAddress);
    put(object, "image_size", image.imageSize);
    return object;
}

ErrorReportDebugImage decodeImage(const json& value) {
    const json& object = WireJSON::object(value, "a debug image");
    ErrorReportDebugImage image;
    image.type = WireJSON::requiredString(object, "type");
    image.debugID = memberText(object, "debug_id");
    image.codeID = memberText(object, "code_id");
    image.codeFile = memberText(object, "code_file");
    image.debugFile = memberText(object, "debug_file");
    image.imageAddress = address(object, "image_addr");
    image.imageVMAddress = address(object, "image_vmaddr");
    // The size is read as a number only; text such as "0x1000", fine for the addresses above, does
    // not go through addressValue here.
    if (const json* size = WireJSON::member(object, "image_size")) {
        image.imageSize = WireJSON::uint64(*size, "image_size");
    }
    return image;
}

json encode(const ErrorReportBreadcrumb& breadcrumb) {
    json object = json::object();
    if (breadcrumb.timestamp) object["timestamp"] = secondsText(*breadcrumb.timestamp);
    put(object, "category", breadcrumb.category);
    put(object, "type", breadcrumb.type);
    put(object, "level", breadcrumb.level);
    put(object, "message", breadcrumb.message);
    // empty() is true for null and for an object without members, so neither writes a "data" key.
    if (!breadcrumb.data.empty()) object["data"] = breadcrumb.data;
    return object;
}

ErrorReportBreadcrumb decodeBreadcrumb(const json& value) {
    const json& object = WireJSON::object(value, "a breadcrumb");
    ErrorReportBreadcrumb breadcrumb;
    // A breadcrumb without a time stays without one; no current time is filled in during decoding.
    if (const json* timestamp = WireJSON::member(object, "timestamp")) {
        breadcrumb.timestamp = timeValue(*timestamp, "timestamp");
    }
    breadcrumb.category = memberText(object, "category");
    breadcrumb.type = memberText(object, "type");
    breadcrumb.level = memberText(object, "level");
    breadcrumb.message = memberText(object, "message");
    breadcrumb.data = objectJSON(object, "data");
    return breadcrumb;
}

// The encoder comes in as a callable because encode is overloaded and its bare name could not be
// deduced as a template argument; the callers' lambdas pick the overload by parameter type.
template <typename T, typename Encode>
json wrapped(const std::vector<T>& items, Encode encodeItem) {
    json list = json::array();
    for (const auto& item : items) list.push_back(encodeItem(item));
    // One pair that starts with a string makes the JSON library build an object, {"values":
    // [...]}, rather than a nested array. An empty vector still gives {"values": []}.
    return json{{"values", list}};
}

}  // namespace

// The event id and level are written unconditionally, even when empty. Everything else depends on
// being set or non-empty, and the kind of test decides whether an empty list survives being stored
// and read.
json ErrorReportEvent::toJSON() const {
    json object{{"event_id", eventID}, {"level", level}};
    if (timestamp) object["timestamp"] = secondsText(*timestamp);
    put(object, "platform", platform);
    put(object, "release", release);
    put(object, "dist", dist);
    put(object, "environment", environment);
    putJSON(object, "sdk", sdk);
    // A user that is set but has no fields still writes an empty object, so its presence survives.
    if (user) {
        json encoded = json::object();
        put(encoded, "id", user->id);
        put(encoded, "email", user->email);
        put(encoded, "username", user->username);
        put(encoded, "ip_address", user->ipAddress);
        object["user"] = encoded;
    }
    put(object, "server_name", serverName);
    putJSON(object, "extra", extra);
    putJSON(object, "request", request);
    if (!tags.empty()) object["tags"] = tags;
    // The text is wrapped as {"formatted": "..."}; fromJSON reads this form and a bare string.
    if (message) object["message"] = json{{"formatted", *message}};
    put(object, "fingerprint", fingerprint);
    // Exceptions are a plain vector, so none and an empty list look alike and neither writes a
    // key. Threads, images and breadcrumbs are optionals: set but empty, they do write their empty
    // list.
    if (!exceptions.empty()) {
        object["exception"] = wrapped(exceptions, [](const ErrorReportException& e) { return encode(e); });
    }
    putStack(object, "stacktrace", stackTrace);
    if (threads) object["threads"] = wrapped(*threads, [](const ErrorReportThread& t) { return encode(t); });
    if (debugImages) {
        json images = json::array();
        for (const auto& image : *debugImages) images.push_back(encode(image));
        object["debug_meta"] = json{{"images", images}};
    }
    if (!contexts.empty()) object["contexts"] = contexts;
    if (breadcrumbs) {
        object["breadcrumbs"] = wrapped(*breadcrumbs, [](const ErrorReportBreadcrumb& b) { return encode(b); });
    }
    return object;
}

// The event is built in a local object, so a throw from any helper leaves the caller with no
// half-filled event. Only "event_id" is required at this level; nested parts have required members
// of their own.
ErrorReportEvent ErrorReportEvent::fromJSON(const json& value) {
    const json& object = WireJSON::object(value, "an error event");
    ErrorReportEvent event;
    event.eventID = WireJSON::requiredString(object, "event_id");
    // A missing level becomes "error", and toJSON then writes it out, so such an event gains a key
    // when stored again.
    event.level = memberText(object, "level").value_or("error");
    if (const json* time = WireJSON::member(object, "timestamp")) event.timestamp = timeValue(*time, "timestamp");
    event.platform = memberText(object, "platform");
    event.release = memberText(object, "release");
    event.dist = memberText(object, "dist");
    event.environment = memberText(object, "environment");
    event.sdk = anyJSON(object, "sdk");
    if (const json* userValue = WireJSON::member(object, "user")) {
        const json& userObject = WireJSON::object(*userValue, "\"user\"");
        event.user = ErrorReportUser{memberText(userObject, "id"), memberText(userObject, "email"), memberText(userObject, "username"),
                                     memberText(userObject, "ip_address")};
    }
    event.serverName = memberText(object, "server_name");
    event.extra = anyJSON(object, "extra");
    event.request = anyJSON(object, "request");
    if (const json* tagsValue = WireJSON::member(object, "tags")) event.tags = WireJSON::stringMap(*tagsValue, "tags");
    if (const json* messageValue = WireJSON::member(object, "message")) {
        // A bare string is taken as the message itself; anything else must be an object with
        // "formatted". After encoding, both come out in the object form.
        event.message = messageValue->is_string()
                            ? messageValue->get<std::string>()
                            : WireJSON::requiredString(WireJSON::object(*messageValue, "\"message\""), "formatted");
    }
    event.fingerprint = WireJSON::optionalStrings(object, "fingerprint");
    if (const json* list = values(object, "exception")) {
        for (const auto& item : *list) event.exceptions.push_back(decodeException(item));
    }
    event.stackTrace = stackAt(object, "stacktrace");
    if (const json* list = values(object, "threads")) {
        // Set before the loop, so that an empty list in the input gives a set, empty vector and
        // not an unset one. The images and breadcrumbs below follow the same rule.
        event.threads.emplace();
        for (const auto& item : *list) event.threads->push_back(decodeThread(item));
    }
    if (const json* meta = WireJSON::member(object, "debug_meta")) {
        if (const json* images = WireJSON::member(WireJSON::object(*meta, "\"debug_meta\""), "images")) {
            if (!images->is_array()) throw WireDecodingError("\"debug_meta.images\" is not an array");
            event.debugImages.emplace();
            for (const auto& item : *images) event.debugImages->push_back(decodeImage(item));
        }
    }
    // Only the outer object is checked; what each context holds is carried over as it came.
    event.contexts = objectJSON(object, "contexts");
    if (const json* list = values(object, "breadcrumbs")) {
        event.breadcrumbs.emplace();
        for (const auto& item : *list) event.breadcrumbs->push_back(decodeBreadcrumb(item));
    }
    return event;
}
