/*
 * Splits the label text into lines and fields, checks each row against the column rules, then
 * measures pursuit speed between neighbouring rows and compares the row count with the video and
 * recorder counts. Rows that can be read in full are collected as samples on the way, and the
 * speed check works from those alone. Problems are added to one capped list in the order they are
 * found, so early ones can crowd out later ones. The result passes exactly when that list stays
 * empty. Lines, fields and sample modes are views into the caller's text, which must stay alive
 * during the call.
 */
#include "DivorMacCore/Protocol/SessionValidator.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace {

// printf's "%.3f", but never with a locale's decimal comma.
std::string fixed3(double value) {
    // Large enough for any finite double: the longest has 309 digits before the point, plus a
    // sign, the point and three decimals.
    char buffer[512];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 3);
    if (result.ec != std::errc()) return std::to_string(value);
    return std::string(buffer, result.ptr);
}

// The length of the line break starting at `at`, or 0. Every break the text
// may carry counts, including the Unicode ones in their UTF-8 form.
std::size_t lineBreakLength(std::string_view text, std::size_t at) {
    const char c = text[at];
    if (c == '\n' || c == '\v' || c == '\f') return 1;
    // A carriage return followed by a newline is one break of length 2, not two breaks.
    if (c == '\r') return at + 1 < text.size() && text[at + 1] == '\n' ? 2 : 1;
    // Reads past the end give 0, so a multi-byte break cut off at the end of the text does not
    // match.
    const auto byte = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
    if (byte(at) == 0xC2 && byte(at + 1) == 0x85) return 2;                                          // U+0085
    if (byte(at) == 0xE2 && byte(at + 1) == 0x80 && (byte(at + 2) == 0xA8 || byte(at + 2) == 0xA9)) return 3;  // U+2028/9
    return 0;
}

// Blank lines vanish wherever they stand, so a trailing newline adds no row and row numbers count
// non-blank lines. The last line needs no break after it.
std::vector<std::string_view> nonEmptyLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t length = lineBreakLength(text, at);
        if (length == 0) {
            ++at;
            continue;
        }
        if (at > start) lines.push_back(text.substr(start, at - start));
        at += length;
        start = at;
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// Splits at every comma with no quoting and keeps empty fields: "a,,b" gives three, and an empty
// line would give one.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> result;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = line.find(',', start);
        if (comma == std::string_view::npos) {
            result.push_back(line.substr(start));
            return result;
        }
        result.push_back(line.substr(start, comma - start));
        start = comma + 1;
    }
}

// One leading "+" is accepted as a sign, as the usual number parsers do.
std::string_view withoutPlus(std::string_view text) {
    // The plus stays when another sign follows or nothing does, so "+-5" and "+" fail in the
    // parser, which accepts no leading plus.
    if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+') return text.substr(1);
    return text;
}

std::optional<std::int64_t> integer(std::string_view text) {
    text = withoutPlus(text);
    std::int64_t value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    // The whole text must be used up, so "5x" and " 5" are refused, and so is a number too large
    // for 64 bits.
    if (result.ec != std::errc() || result.ptr != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// Follows the same whole-text rule as integer. The parser also reads "inf" and "nan", so callers
// must test for finite values themselves.
std::optional<double> real(std::string_view text) {
    text = withoutPlus(text);
    double value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    if (result.ec != std::errc() || result.ptr != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// NaN fails both comparisons and infinity fails one, so no separate finite test is needed.
bool isUnitCoordinate(std::optional<double> value) { return value && *value >= 0 && *value <= 1; }

struct Sample {
    std::int64_t frameID;
    double timestamp;
    double x;
    double y;
    std::string_view mode;
};

// Keeps only the first issues; later ones would be dropped anyway.
struct Issues {
    std::vector<std::string> texts;
    void add(std::string text) {
        if (texts.size() < SessionValidator::maximumIssueCount) texts.push_back(std::move(text));
    }
};

}  // namespace

const std::set<std::string, std::less<>>& SessionValidator::validModes() {
    static const std::set<std::string, std::less<>> modes = {"countdown", "grid", "pursuit", "random"};
    return modes;
}

const std::set<std::string, std::less<>>& SessionValidator::validBackgroundTypes() {
    static const std::set<std::string, std::less<>> types = {"black",      "white",      "light",      "dark_mode",
                                                            "solid_color", "gradient_v", "gradient_h", "split"};
    return types;
}

ArtifactValidation SessionValidator::validate(std::string_view labelsText, int videoFrames, int recordedFrames,
                                              std::optional<double> pursuitSpeedLimit,
                                              const std::optional<std::vector<double>>& pursuitPresentationTimestamps) {
    ArtifactValidation validation;
    validation.videoFrames = videoFrames;
    const std::vector<std::string_view> lines = nonEmptyLines(labelsText);
    if (lines.empty()) {
        validation.issues = {"labels.csv is empty"};
        return validation;
    }

    Issues issues;
    // A wrong header is reported but the checks go on, and the first line is still taken as the
    // header, never as data.
    if (lines.front() != labelsHeader) issues.add("labels.csv header does not match the 8-column contract");
    // Cannot wrap below zero, because the empty case has already returned.
    const std::size_t rowCount = lines.size() - 1;
    validation.labelRows = static_cast<int>(std::min<std::size_t>(rowCount, std::numeric_limits<int>::max()));
    const std::string rows = std::to_string(rowCount);

    // Stays null when the counts differ, since times could then belong to other rows; the speed
    // check falls back to the label timestamps.
    const std::vector<double>* presentationTimes = nullptr;
    if (pursuitPresentationTimestamps) {
        if (pursuitPresentationTimestamps->size() != rowCount) {
            issues.add("presentation timestamp count (" + std::to_string(pursuitPresentationTimestamps->size()) +
                       ") != label rows (" + rows + ")");
        } else {
            presentationTimes = &*pursuitPresentationTimestamps;
        }
    }

    std::vector<Sample> samples;
    samples.reserve(rowCount);
    std::optional<double> previous;
    for (std::size_t i = 0; i < rowCount; ++i) {
        const std::string row = std::to_string(i);
        const std::vector<std::string_view> field = fields(lines[i + 1]);
        if (field.size() != 8) {
            issues.add("label row " + row + " has " + std::to_string(field.size()) + " columns");
            continue;
        }
        const std::optional<std::int64_t> frameID = integer(field[0]);
        if (!frameID) {
            issues.add("label frame_id is invalid at row " + row);
            continue;
        }
        // Frame ids must equal the zero-based row index. The negative test comes first because the
        // cast would turn -1 into a huge number. The row is still used afterwards, unlike one
        // whose id cannot be read.
        if (*frameID < 0 || static_cast<std::uint64_t>(*frameID) != i) {
            issues.add("label frame_id is not continuous at row " + row);
        }
        const std::optional<double> timestamp = real(field[1]);
        if (!timestamp || !std::isfinite(*timestamp)) {
            issues.add("label timestamp is invalid at row " + row);
            continue;
        }
        // Each row is compared with the latest readable timestamp, even one that went backwards.
        // For 1.0, 3.0, 2.0, 2.5 the 2.0 row is reported and the 2.5 row is not.
        if (previous && *timestamp <= *previous) issues.add("label timestamps are not strictly increasing at row " + row);
        const std::optional<double> x = real(field[2]);
        const std::optional<double> y = real(field[3]);
        if (!isUnitCoordinate(x) || !isUnitCoordinate(y)) {
            issues.add("label coordinates are invalid at row " + row);
            // The timestamp was readable, so it must become the reference before the row is
            // skipped; otherwise the next row would be compared with an older one.
            previous = timestamp;
            continue;
        }
        const std::string_view mode = field[4];
        const std::string_view isValid = field[6];
        if (!validModes().contains(mode)) issues.add("mode is invalid at row " + row);
        if (isValid != "0" && isValid != "1") issues.add("is_valid is invalid at row " + row);
        if (!validBackgroundTypes().contains(field[7])) issues.add("bg_type is invalid at row " + row);
        if (mode == "countdown" && isValid == "1") issues.add("countdown must be invalid at row " + row);
        if (mode == "pursuit" && isValid == "0") issues.add("pursuit must be valid at row " + row);
        samples.push_back({*frameID, *timestamp, *x, *y, mode});
        previous = timestamp;
    }

    if (pursuitSpeedLimit && *pursuitSpeedLimit > 0) {
        const auto presentedAt = [&](std::int64_t frameID) -> std::optional<double> {
            if (!presentationTimes || frameID < 0 || static_cast<std::uint64_t>(frameID) >= presentationTimes->size()) {
                return std::nullopt;
            }
            return (*presentationTimes)[static_cast<std::size_t>(frameID)];
        };
        double maximum = 0;
        // Written as k + 1 < size because size - 1 would wrap around when there are no samples.
        for (std::size_t k = 0; k + 1 < samples.size(); ++k) {
            const Sample& a = samples[k];
            const Sample& b = samples[k + 1];
            // Only neighbours with consecutive ids and both in pursuit are measured, so a skipped
            // row leaves a gap that is not bridged. The test for the largest id keeps the + 1 from
            // overflowing.
            if (a.frameID == std::numeric_limits<std::int64_t>::max() || b.frameID != a.frameID + 1 ||
                a.mode != "pursuit" || b.mode != "pursuit") {
                continue;
            }
            const std::optional<double> presentedA = presentedAt(a.frameID);
            const std::optional<double> presentedB = presentedAt(b.frameID);
            // Both times come from the same clock: presentation times if both exist, else the
            // label timestamps. Mixing them would give a meaningless interval.
            const bool presented = presentedA && presentedB;
            const double ta = presented ? *presentedA : a.timestamp;
            const double tb = presented ? *presentedB : b.timestamp;
            if (!std::isfinite(ta) || !std::isfinite(tb)) {
                issues.add("pursuit presentation timestamp is invalid");
                continue;
            }
            const double dt = tb - ta;
            const double distance = std::hypot(b.x - a.x, b.y - a.y);
            // A move of 0.02 in 0.016 s counts as 1.25 units/s. With equal times no speed exists,
            // so a move beyond the tiny tolerance is reported and an unchanged target is accepted.
            if (dt < 0) {
                issues.add("pursuit presentation timestamps move backwards");
            } else if (dt > 0) {
                maximum = std::max(maximum, distance / dt);
            } else if (distance > 0.000001) {
                issues.add("pursuit target changed without a newer presentation");
            }
        }
        validation.maximumPursuitSpeed = maximum;
        // Leaves 5 percent plus 0.001 of slack: a limit of 0.5 reports speeds above 0.526.
        if (maximum > *pursuitSpeedLimit * 1.05 + 0.001) {
            issues.add("maximum Pursuit speed " + fixed3(maximum) + " exceeds " + fixed3(*pursuitSpeedLimit) +
                       " normalized units/s");
        }
    }

    // The clamp keeps a negative count from becoming huge in the cast. The second test is still
    // needed, since -1 clamps to 0 and would otherwise match a file with no rows.
    if (rowCount != static_cast<std::size_t>(std::max(videoFrames, 0)) || videoFrames < 0) {
        issues.add("video frames (" + std::to_string(videoFrames) + ") != label rows (" + rows + ")");
    }
    if (rowCount != static_cast<std::size_t>(std::max(recordedFrames, 0)) || recordedFrames < 0) {
        issues.add("label rows (" + rows + ") != recorder count (" + std::to_string(recordedFrames) + ")");
    }

    validation.issues = std::move(issues.texts);
    // Reads the moved-to list; the local one has just been emptied into it.
    validation.passed = validation.issues.empty();
    return validation;
}
