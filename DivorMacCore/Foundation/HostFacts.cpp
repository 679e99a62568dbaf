/*
 * Builds the machine facts from files below a root directory and from uname, adds display and
 * camera facts from a session's config, and converts the result to and from JSON. Gathering is
 * lenient: what is missing or of the wrong type becomes a default or an absent fact. Decoding is
 * strict: fromJSON throws HostFactsDecodingError for a missing required text or a wrongly typed
 * value. Text from system files and uname goes through validUTF8 first, since invalid bytes would
 * make the later JSON encoding fail.
 */
#include "DivorMacCore/Foundation/HostFacts.h"

#include <sys/utsname.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include "DivorMacCore/Foundation/JSONText.h"

namespace {

using json = nlohmann::json;

// Absent only when the file does not open. An empty file gives an empty text, so an empty
// etc/os-release still keeps osReleaseFields from trying the second path.
std::optional<std::string> readIfPresent(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// System files are not bound to be UTF-8; JSON must be.
std::string validUTF8(std::string_view bytes) {
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        // Length 0 marks bytes that cannot start a sequence: stray continuation bytes, 0xC0 and
        // 0xC1, which only begin overlong forms, and those above 0xF4, which lie past U+10FFFF.
        std::size_t length = lead < 0x80 ? 1 : (lead >= 0xC2 && lead <= 0xDF) ? 2 : (lead >> 4) == 0xE ? 3 : (lead >= 0xF0 && lead <= 0xF4) ? 4 : 0;
        bool ok = length != 0 && i + length <= bytes.size();
        for (std::size_t k = 1; ok && k < length; ++k) {
            ok = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
        }
        if (ok && length >= 3) {
            const auto second = static_cast<unsigned char>(bytes[i + 1]);
            // The bit patterns alone do not suffice: after 0xE0 or 0xF0 a low second byte makes an
            // overlong form, after 0xED a high one makes a surrogate, and after 0xF4 a high one
            // passes U+10FFFF.
            ok = !(lead == 0xE0 && second < 0xA0) && !(lead == 0xED && second >= 0xA0) &&
                 !(lead == 0xF0 && second < 0x90) && !(lead == 0xF4 && second >= 0x90);
        }
        if (ok) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            // U+FFFD replaces a single byte and scanning resumes at the next one, so valid text
            // after a broken sequence survives: the bytes E2 82 41 give two replacement characters
            // and then "A".
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

std::string trimmedLine(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// KEY=value lines; values may be quoted, with backslash escapes inside
// double quotes.
std::map<std::string, std::string> parseOSRelease(const std::string& text) {
    std::map<std::string, std::string> fields;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        line = trimmedLine(line);
        const auto equals = line.find('=');
        if (line.empty() || line.front() == '#' || equals == std::string::npos) {
            continue;
        }
        const std::string key = line.substr(0, equals);
        std::string raw = line.substr(equals + 1);
        std::string value;
        // At least two characters, so that a lone quote is not taken for both the opening and the
        // closing one.
        if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
            const char quote = raw.front();
            raw = raw.substr(1, raw.size() - 2);
            for (std::size_t i = 0; i < raw.size(); ++i) {
                // The character after a backslash is taken literally; a backslash at the very end
                // stays, as do those inside single quotes.
                if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size()) {
                    ++i;
                }
                value += raw[i];
            }
        } else {
            value = raw;
        }
        // A key given twice keeps its last value.
        fields[key] = value;
    }
    return fields;
}

std::optional<std::string> kernelRelease() {
    utsname names{};
    if (uname(&names) != 0) {
        return std::nullopt;
    }
    return std::string(names.release);
}

// NAME=Example, VERSION_ID=2 and PRETTY_NAME="Example 2" on kernel 6.1 give "Example 2 (Example 2,
// kernel 6.1)"; with no fields at all the result is "Linux (Linux, kernel 6.1)". An empty field
// counts as a missing one, and a failing uname only drops the kernel part.
std::string describeSystem(const std::filesystem::path& root) {
    const auto fields = HostFacts::osReleaseFields(root);
    const auto field = [&fields](const char* key) -> std::string {
        const auto found = fields.find(key);
        return found == fields.end() ? std::string() : found->second;
    };
    // os-release's own defaults when a distribution leaves them out.
    const std::string name = field("NAME").empty() ? "Linux" : field("NAME");
    const std::string pretty = field("PRETTY_NAME").empty() ? "Linux" : field("PRETTY_NAME");
    std::string description = name;
    if (!field("VERSION_ID").empty()) {
        description += " " + field("VERSION_ID");
    }
    description += " (" + pretty;
    if (const auto kernel = kernelRelease()) {
        description += ", kernel " + *kernel;
    }
    return validUTF8(description + ")");
}

std::string readHardwareModel(const std::filesystem::path& root) {
    const std::string model = trimmedLine(readIfPresent(root / "sys/class/dmi/id/product_name").value_or(""));
    return model.empty() ? "unknown" : validUTF8(model);
}

std::optional<std::string> textAt(const json& config, const char* key) {
    const auto found = config.find(key);
    if (found == config.end() || !found->is_string()) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

// The numbers of a list, fractions cut toward zero; anything else skipped.
std::optional<std::vector<std::int64_t>> integersAt(const json& config, const char* key) {
    const auto found = config.find(key);
    if (found == config.end() || !found->is_array()) {
        return std::nullopt;
    }
    std::vector<std::int64_t> values;
    for (const json& element : *found) {
        // nlohmann counts unsigned numbers as integers too, so they are split off here; those
        // above INT64_MAX are then skipped instead of wrapping to negative values.
        if (element.is_number_integer() && !element.is_number_unsigned()) {
            values.push_back(element.get<std::int64_t>());
        } else if (element.is_number_unsigned() && element.get<std::uint64_t>() <= INT64_MAX) {
            values.push_back(static_cast<std::int64_t>(element.get<std::uint64_t>()));
        } else if (element.is_number_float()) {
            const double d = element.get<double>();
            // The bound lies just under 2^63, about 9.22e18, from where the cast would be
            // undefined. 1920.7 becomes 1920.
            if (std::isfinite(d) && std::fabs(d) < 9.2e18) {
                values.push_back(static_cast<std::int64_t>(std::trunc(d)));
            }
        }
    }
    return values;
}

template <typename T>
void put(json& object, const char* key, const std::optional<T>& value) {
    if (value) {
        object[key] = *value;
    }
}

std::string requiredFact(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) {
        throw HostFactsDecodingError(std::string("host facts need the text \"") + key + "\"");
    }
    return found->get<std::string>();
}

// Missing and null both read as absent, but a wrong type throws, where textAt would quietly drop
// it.
std::optional<std::string> optionalText(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return std::nullopt;
    }
    if (!found->is_string()) {
        throw HostFactsDecodingError(std::string("host facts: \"") + key + "\" must be a text");
    }
    return found->get<std::string>();
}

std::optional<std::vector<std::int64_t>> optionalIntegers(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return std::nullopt;
    }
    std::vector<std::int64_t> values;
    if (found->is_array()) {
        for (const json& element : *found) {
            if (!element.is_number_integer()) {
                // Clearing makes the size test below fail, since a list that reaches this line has
                // at least one element: [1, 2.5] leaves 0 values against 2 and throws. An empty
                // list passes with 0 against 0.
                values.clear();
                break;
            }
            values.push_back(element.get<std::int64_t>());
        }
        if (values.size() == found->size()) {
            return values;
        }
    }
    throw HostFactsDecodingError(std::string("host facts: \"") + key + "\" must be a list of integers");
}

}  // namespace

std::map<std::string, std::string> HostFacts::osReleaseFields(const std::filesystem::path& root) {
    std::optional<std::string> text = readIfPresent(root / "etc/os-release");
    if (!text) {
        text = readIfPresent(root / "usr/lib/os-release");
    }
    return parseOSRelease(text.value_or(""));
}

HostFacts HostFacts::currentMachine() {
    return currentMachine("/");
}

// Only the file reads follow `root`; the kernel release still comes from the running kernel.
HostFacts HostFacts::currentMachine(const std::filesystem::path& root) {
    HostFacts facts;
    facts.osVersion = describeSystem(root);
    facts.hardwareModel = readHardwareModel(root);
    return facts;
}

HostFacts HostFacts::fromSessionConfig(const json& config) {
    HostFacts facts = currentMachine();
    if (!config.is_object()) {
        return facts;
    }
    // The config's key names differ from those toJSON writes, such as "monitor_name" against
    // "display_name", so neither form can be read as the other.
    facts.displayName = textAt(config, "monitor_name");
    facts.displayResolutionPixels = integersAt(config, "screen_resolution");
    facts.displayPointSize = integersAt(config, "screen_size_points");
    if (const auto scale = config.find("screen_backing_scale"); scale != config.end() && scale->is_number()) {
        facts.displayBackingScale = scale->get<double>();
    }
    facts.cameraName = textAt(config, "camera_name");
    facts.cameraUniqueID = textAt(config, "camera_unique_id");
    facts.cameraResolution = integersAt(config, "camera_resolution");
    return facts;
}

json HostFacts::toJSON() const {
    // nlohmann stores a NaN or an infinity without complaint, so the check here reports it before
    // the object is handed on.
    if (displayBackingScale && !std::isfinite(*displayBackingScale)) {
        throw JSONEncodingError("cannot encode a non-finite display backing scale");
    }
    json object{{"os_version", osVersion}, {"hardware_model", hardwareModel}};
    put(object, "display_name", displayName);
    put(object, "display_resolution_pixels", displayResolutionPixels);
    put(object, "display_size_points", displayPointSize);
    put(object, "display_backing_scale", displayBackingScale);
    put(object, "camera_name", cameraName);
    put(object, "camera_unique_id", cameraUniqueID);
    put(object, "camera_resolution", cameraResolution);
    return object;
}

// Starts from empty facts, not from currentMachine(), so the result describes the recorded machine
// and not the one decoding it. Unknown keys are ignored.
HostFacts HostFacts::fromJSON(const json& object) {
    if (!object.is_object()) {
        throw HostFactsDecodingError("host facts must be a JSON object");
    }
    HostFacts facts;
    facts.osVersion = requiredFact(object, "os_version");
    facts.hardwareModel = requiredFact(object, "hardware_model");
    facts.displayName = optionalText(object, "display_name");
    facts.displayResolutionPixels = optionalIntegers(object, "display_resolution_pixels");
    facts.displayPointSize = optionalIntegers(object, "display_size_points");
    if (const auto scale = object.find("display_backing_scale"); scale != object.end() && !scale->is_null()) {
        if (!scale->is_number()) {
            throw HostFactsDecodingError("host facts: \"display_backing_scale\" must be a number");
        }
        facts.displayBackingScale = scale->get<double>();
    }
    facts.cameraName = optionalText(object, "camera_name");
    facts.cameraUniqueID = optionalText(object, "camera_unique_id");
    facts.cameraResolution = optionalIntegers(object, "camera_resolution");
    return facts;
}
