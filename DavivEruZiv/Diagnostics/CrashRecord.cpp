/*
 * Reads the crash handler's text record back and shapes it into a report event. parse splits the
 * text into head lines and the maps copy, checks both against the handler's own limits, and throws
 * at the first thing that does not fit, so a record it returns has had every expected field
 * present. event works from that record alone, apart from the names and the build-id reader in its
 * settings: it parses the maps text into images, uses them to place each frame, and then asks for
 * the build-ids of those files.
 */
#include "DavivEruZiv/Diagnostics/CrashRecord.h"

#include <signal.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <span>

#include "DavivEruZiv/Diagnostics/CrashHandler.h"
#include "DavivEruZiv/Diagnostics/DiagnosticTags.h"
#include "DavivEruZiv/Diagnostics/ProcessImages.h"

namespace {

constexpr std::string_view magicLine = "divor-crash-record 1";
constexpr std::string_view mapsLine = "maps";
constexpr std::string_view endMark = "\nend\n";

// Lines with a "/", as the handler counts them while it copies the maps.
std::size_t mappedFileLines(std::string_view maps) {
    std::size_t count = 0;
    bool namesFile = false;
    for (const char c : maps) {
        if (c == '/') namesFile = true;
        if (c != '\n') continue;
        if (namesFile) ++count;
        namesFile = false;
    }
    // A last line without a line break counts too: "a/b" gives 1, as "a/b\n" does.
    return namesFile ? count + 1 : count;
}

// Reads the whole text as one number or throws, naming the key. from_chars skips no spaces and
// stops at the first character it cannot use, so "12x" is caught by the end check; a value too
// large for Number comes back as an error. In base 16 it knows no "0x", which is therefore
// required and removed first; "0x" alone then fails as empty.
template <typename Number>
Number number(std::string_view text, std::string_view key, int base = 10) {
    Number value{};
    if (base == 16) {
        if (!text.starts_with("0x")) {
            throw CrashRecordError("crash record: \"" + std::string(key) + "\" is not an address");
        }
        text.remove_prefix(2);
    }
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        throw CrashRecordError("crash record: \"" + std::string(key) + "\" is not a number");
    }
    return value;
}

template <typename Number>
Number numberWithin(std::string_view text, std::string_view key, Number lowest, Number highest) {
    const auto value = number<Number>(text, key);
    if (value < lowest || value > highest) {
        throw CrashRecordError("crash record: \"" + std::string(key) + "\" is out of range");
    }
    return value;
}

// The whole seconds a time point of events can hold without overflowing.
constexpr std::int64_t latestSeconds =
    std::chrono::duration_cast<std::chrono::seconds>(ErrorReportTime::duration::max()).count() - 1;

// Lower-case digits only; an identifier with "A" to "F" or with dashes is refused.
bool isEventID(std::string_view text) {
    return text.size() == 32 &&
           std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string hexAddress(std::uint64_t value) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    // Digits come lowest first and each goes in front of the last: 31 gives "f", then "1f". The
    // body runs once even for 0, which becomes "0x0".
    do {
        text.insert(text.begin(), digits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    return "0x" + text;
}

}  // namespace

std::string signalName(int signalNumber) {
    switch (signalNumber) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "SIG" + std::to_string(signalNumber);
    }
}

CrashRecord CrashRecord::parse(std::string_view text) {
    // The size is checked before any searching or copying, and the end mark next, since a text
    // without it was not written to its end.
    if (text.size() > maximumBytes) throw CrashRecordError("crash record: larger than any the handler writes");
    if (!text.ends_with(endMark)) throw CrashRecordError("crash record: cut short");
    // The first match is the real divider: the handler turns line breaks in header values into
    // spaces, and its other head lines start with a key and a space.
    const std::size_t mapsStart = text.find("\n" + std::string(mapsLine) + "\n");
    if (mapsStart == std::string_view::npos) throw CrashRecordError("crash record: no maps");
    // The head keeps its last line break, so the find in the loop below always meets one, and it
    // is never empty, so the first line is always checked against the magic line.
    const std::string_view head = text.substr(0, mapsStart + 1);
    const std::size_t mapsBegin = mapsStart + mapsLine.size() + 2;
    // The end mark's leading line break also closes the last maps line, hence the 1 added back.
    // With no maps at all, that break is the one after "maps", and the two positions are equal.
    const std::size_t mapsEnd = text.size() - endMark.size() + 1;

    CrashRecord record;
    record.maps = std::string(text.substr(mapsBegin, mapsEnd > mapsBegin ? mapsEnd - mapsBegin : 0));
    if (mappedFileLines(record.maps) > static_cast<std::size_t>(CrashHandler::maximumMappedFileLines)) {
        throw CrashRecordError("crash record: more mapped files than the handler writes");
    }
    // Each key but "frame" may come once. Unknown keys are kept here and not read. The transparent
    // comparison lets the lookup below search by string_view without building a string.
    std::map<std::string, std::string, std::less<>> fields;
    std::size_t begin = 0;
    bool first = true;
    while (begin < head.size()) {
        const std::size_t end = head.find('\n', begin);
        const std::string_view line = head.substr(begin, end - begin);
        begin = end + 1;
        if (first) {
            if (line != magicLine) throw CrashRecordError("crash record: unknown format");
            first = false;
            continue;
        }
        const std::size_t space = line.find(' ');
        const std::string_view key = line.substr(0, space);
        // A line without a space is all key with an empty value; whether that is allowed is
        // settled where the field is read.
        const std::string_view value = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
        if (key == "frame") {
            // Checked before adding, so exactly maximumFrames pass and one more throws.
            if (record.frames.size() == static_cast<std::size_t>(CrashHandler::maximumFrames)) {
                throw CrashRecordError("crash record: more frames than the handler writes");
            }
            record.frames.push_back(number<std::uint64_t>(value, key, 16));
        } else if (!fields.emplace(std::string(key), std::string(value)).second) {
            throw CrashRecordError("crash record: \"" + std::string(key) + "\" twice");
        }
    }
    const auto field = [&fields](std::string_view key) -> const std::string& {
        const auto found = fields.find(key);
        if (found == fields.end()) throw CrashRecordError("crash record: no \"" + std::string(key) + "\"");
        return found->second;
    };
    record.eventID = field("event_id");
    if (!isEventID(record.eventID)) throw CrashRecordError("crash record: \"event_id\" is not an event identifier");
    record.release = field("release");
    record.dist = field("dist");
    record.codeSHA = field("code_sha");
    record.signal = number<int>(field("signal"), "signal");
    record.code = number<int>(field("code"), "code");
    record.faultAddress = number<std::uint64_t>(field("address"), "address", 16);
    record.instructionAddress = number<std::uint64_t>(field("instruction"), "instruction", 16);
    record.threadID = number<std::int64_t>(field("thread"), "thread");
    const std::string& mainThread = field("main_thread");
    if (mainThread != "0" && mainThread != "1") throw CrashRecordError("crash record: \"main_thread\" is not 0 or 1");
    record.mainThread = mainThread == "1";
    const std::string& time = field("time");
    const std::size_t space = time.find(' ');
    if (space == std::string::npos) throw CrashRecordError("crash record: \"time\" is not seconds and nanoseconds");
    // Negative seconds are refused here. latestSeconds lies a second below the time point's
    // maximum, which leaves room for the nanoseconds, at most 999'999'999, added afterwards.
    const auto seconds = numberWithin<std::int64_t>(std::string_view(time).substr(0, space), "time", 0, latestSeconds);
    const auto nanoseconds =
        numberWithin<std::int64_t>(std::string_view(time).substr(space + 1), "time", 0, 999'999'999);
    record.time = ErrorReportTime(std::chrono::duration_cast<ErrorReportTime::duration>(
        std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanoseconds)));
    record.phase = number<int>(field("phase"), "phase");
    record.stage = number<int>(field("stage"), "stage");
    return record;
}

ErrorReportEvent CrashRecord::event(const EventSettings& settings) const {
    ErrorReportEvent event;
    event.eventID = eventID;
    event.level = "fatal";
    event.timestamp = time;
    event.platform = std::string(ErrorReportSDK::platform);
    // The texts may be empty in a valid record; the event then leaves them unset rather than
    // sending an empty value.
    if (!release.empty()) event.release = release;
    if (!dist.empty()) event.dist = dist;
    event.environment = settings.environment;
    const auto named = [](const std::vector<std::string>& names, int index) -> std::optional<std::string> {
        // Covers -1 for none as well as an index past the end of the list, which parse does not
        // check; the tag is then left out.
        if (index < 0 || static_cast<std::size_t>(index) >= names.size()) return std::nullopt;
        return names[static_cast<std::size_t>(index)];
    };
    if (const auto name = named(settings.phaseNames, phase)) event.tags[std::string(DiagnosticTags::lifecyclePhase)] = *name;
    if (const auto name = named(settings.stageNames, stage)) event.tags[std::string(DiagnosticTags::diagnosticStage)] = *name;
    if (!codeSHA.empty()) event.tags[std::string(DiagnosticTags::sourceSHA)] = codeSHA;

    const std::vector<LoadedImage> loaded = ProcessImages::fromMaps(maps);
    // The handler's own frames are no part of the crash.
    auto crashing = std::find(frames.begin(), frames.end(), instructionAddress);
    // Frames run innermost first. With handler frames h1 and h2 before the interrupted address p,
    // then c and m, the search stops at p and the loop below adds m, c, p. When the address is
    // unknown or not among the frames, all are kept, the handler's included, rather than losing
    // the trace.
    if (instructionAddress == 0 || crashing == frames.end()) crashing = frames.begin();
    ErrorReportStackTrace stack;
    // Outermost call first, as events order frames.
    for (auto address = frames.rbegin(); address != std::make_reverse_iterator(crashing); ++address) {
        ErrorReportFrame frame;
        frame.instructionAddress = *address;
        // An address outside the loaded images still becomes a frame, with its address alone. The
        // pointer refers into loaded, which must stay unchanged meanwhile.
        if (const LoadedImage* image = ProcessImages::containing(loaded, *address)) {
            frame.imageAddress = image->start;
            frame.package = image->path;
        }
        stack.frames.push_back(std::move(frame));
    }

    ErrorReportException exception;
    exception.type = signalName(signal);
    exception.value = signalName(signal) + " (code " + std::to_string(code) + ") at " + hexAddress(faultAddress);
    // The same number is given to the thread entry below, which has no stack trace of its own; it
    // ties the two together.
    exception.threadID = threadID;
    exception.stackTrace = stack;
    exception.mechanism = ErrorReportMechanism{.type = "signal", .handled = false};
    event.exceptions.push_back(std::move(exception));

    ErrorReportThread thread;
    thread.id = threadID;
    thread.crashed = true;
    thread.current = true;
    thread.main = mainThread;
    event.threads = std::vector<ErrorReportThread>{thread};

    using BuildIDReader = std::function<std::optional<std::vector<unsigned char>>(const std::filesystem::path&)>;
    const BuildIDReader readBuildID =
        settings.buildID ? settings.buildID : BuildIDReader([](const std::filesystem::path& path) {
            return ProcessImages::buildID(path);
        });
    // Makes the list present even when no image yields a build-id.
    event.debugImages.emplace();
    // first() requires a count no larger than the span, hence the minimum: 200 images are all
    // asked for, 3000 only up to 1024. Skipped files count towards that limit too, since it bounds
    // the reading and not the result.
    const std::size_t asked = std::min(loaded.size(), maximumImagesRead);
    for (const LoadedImage& image : std::span(loaded).first(asked)) {
        const auto identifier = readBuildID(image.path);
        // A mapped file that is no ELF image (a font, a locale archive), or
        // an image without a build-id, which no service could match.
        if (!identifier) continue;
        ErrorReportDebugImage debugImage;
        debugImage.type = "elf";
        debugImage.codeFile = image.path;
        debugImage.codeID = ProcessImages::codeID(*identifier);
        debugImage.debugID = ProcessImages::debugID(*identifier);
        debugImage.imageAddress = image.start;
        debugImage.imageSize = image.end - image.start;
        event.debugImages->push_back(std::move(debugImage));
    }
    return event;
}
