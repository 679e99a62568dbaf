// Reads local JSON files at each bound the program reads them up to, in the
// shapes that cost the parser most (one long array of small objects, arrays,
// strings, numbers; objects under many keys; nesting at the depth bound and
// beyond it), as the program does: LocalJSONFile::read, then JSONText::parse.
// Each read runs in a child process of its own, which reports its CPU time,
// its wall time and the peak of its resident memory above what it held before
// (the kernel's high-water mark, reset when the child starts). The reference is an upload record of
// the same size as the program writes it, read in the same run. Every shape
// is measured on a quiet machine and again beside one spinning process per
// core. Goal: every shape at the largest bound in well under a second of CPU
// and a few tens of megabytes (an upload record of 1 MiB of "{}," took 21 s
// before, one of 8 MiB more than ten minutes; 8 MiB of "\"\"," held 267 MB).
// Usage: local_json_bench [quiet|loaded|both]
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "DivorMacCore/Foundation/JSONText.h"
#include "DivorMacCore/Foundation/LocalJSONFile.h"
#include "DivorMacCore/Foundation/SystemRandom.h"
#include "DivorMacCore/tests/HostileInput.h"
#include "BusyProcesses.h"

namespace fs = std::filesystem;

namespace {

using HostileInput::arrayOf;

std::string padded(std::string text, std::size_t bytes) {
    if (text.size() < bytes) text.append(bytes - text.size(), ' ');
    return text;
}

// {"0":{},"1":{},...}
std::string membersOf(std::size_t bytes) {
    std::string text = "{";
    for (std::size_t key = 0;; ++key) {
        const std::string member = (key == 0 ? "\"" : ",\"") + std::to_string(key) + "\":{}";
        if (text.size() + member.size() + 1 > bytes) break;
        text += member;
    }
    return padded(text + "}", bytes);
}

// `element` repeated in one array as often as the value bound lets it,
// padded with spaces to `bytes`: the costliest document the reader still
// builds. The reader counts an empty object or array twice (its opening and
// the comma after it), a string or a number once.
std::string arrayUpToTheValueBound(const std::string& element, std::size_t countedEach, std::size_t bytes) {
    const std::size_t elements = (JSONText::maximumValues - 1) / countedEach;
    std::string text = "[" + element;
    for (std::size_t count = 1; count < elements; ++count) {
        text += ',';
        text += element;
    }
    return padded(text + "]", bytes);
}

// Numbers as long as the reader takes them, side by side.
std::string longNumbersOf(std::size_t bytes) {
    return arrayOf("0." + std::string(JSONText::maximumNumberCharacters - 2, '7'), bytes);
}

// One string of escaped characters filling the document.
std::string escapedStringOf(std::size_t bytes) {
    std::string text = "[\"";
    while (text.size() + 6 + 2 <= bytes) text += "\\u00e9";
    return padded(text + "\"]", bytes);
}

// Arrays nested as deep as the bound allows, side by side in one array.
std::string deepArraysOf(std::size_t bytes) {
    const auto depth = static_cast<std::size_t>(JSONText::maximumDepth) - 1;
    const std::string one = std::string(depth, '[') + std::string(depth, ']');
    return arrayOf(one, bytes);
}

// An upload record as the program writes it: objects of 8 MiB parts.
std::string uploadRecordOf(std::size_t bytes) {
    const std::string digest(64, 'a');
    nlohmann::json parts = nlohmann::json::array();
    nlohmann::json record = {{"schema_version", "upload-state-2"}, {"collection_id", "col_0123456789abcdef"},
                             {"state", "multipart_uploading"}, {"updated_at", "2026-12-14T06:00:00Z"}};
    // Each part adds about the same number of bytes; grow until the next would not fit.
    std::string text;
    for (std::int64_t number = 1;; ++number) {
        parts.push_back({{"part_number", number},
                         {"offset", static_cast<std::uint64_t>(number - 1) * 8388608u},
                         {"size_bytes", 8388608},
                         {"sha256", digest},
                         {"etag", "\"" + std::string(32, 'e') + "\""},
                         {"confirmed", true}});
        if (number % 256 != 0) continue;
        record["objects"] = nlohmann::json::array(
            {{{"relative_path", "video.mp4"}, {"object_key", "raw/x/video.mp4"}, {"parts", parts}}});
        std::string next = JSONText::pretty(record);
        if (next.size() > bytes) break;
        text = std::move(next);
    }
    return padded(text, bytes);
}

struct Shape {
    const char* name;
    std::function<std::string(std::size_t bytes)> make;
};

const std::vector<Shape> shapes = {
    {"upload record (reference)", uploadRecordOf},
    {"[{},{},...]", [](std::size_t bytes) { return arrayOf("{}", bytes); }},
    {"[[],[],...]", [](std::size_t bytes) { return arrayOf("[]", bytes); }},
    {"[\"\",\"\",...]", [](std::size_t bytes) { return arrayOf("\"\"", bytes); }},
    {"[0,0,...]", [](std::size_t bytes) { return arrayOf("0", bytes); }},
    {"{\"0\":{},\"1\":{},...}", membersOf},
    {"arrays 127 deep, side by side", deepArraysOf},
    {"[{},...] up to the value bound", [](std::size_t bytes) { return arrayUpToTheValueBound("{}", 2, bytes); }},
    {"[[],...] up to the value bound", [](std::size_t bytes) { return arrayUpToTheValueBound("[]", 2, bytes); }},
    {"[\"\",...] up to the value bound", [](std::size_t bytes) { return arrayUpToTheValueBound("\"\"", 1, bytes); }},
    {"numbers of 1024 characters", longNumbersOf},
    {"one string of \\u escapes", escapedStringOf},
    {"one number of every byte", [](std::size_t bytes) { return "[" + std::string(bytes - 2, '7') + "]"; }},
    {"[[[[... beyond the depth bound", [](std::size_t bytes) { return std::string(bytes, '['); }},
};

struct Cost {
    double cpuSeconds = 0;
    double wallSeconds = 0;
    double peakMiB = 0;  // above what the reader held before it read
    bool read = false;
};

double processCPUSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double residentMiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1048576.0;
}

// The peak since the last forgetPeak(): a forked child starts with its
// parent's.
double peakResidentMiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

void forgetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Writes the document in a child of its own: memory the parent once held
// and freed stays resident in every child it forks after, and would hide
// the reader's peak.
void writeDocument(const Shape& shape, std::size_t bytes, const fs::path& file) {
    const pid_t child = ::fork();
    if (child == 0) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << shape.make(bytes);
        ::_exit(0);
    }
    ::waitpid(child, nullptr, 0);
}

// Reads `file` in a child of its own, so that each read's peak is its own.
Cost costOfReading(const fs::path& file, std::size_t bound) {
    int channel[2];
    if (::pipe(channel) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        Cost cost;
        forgetPeak();
        const double before = residentMiB();
        const double cpuStart = processCPUSeconds();
        const auto wallStart = std::chrono::steady_clock::now();
        // A shape that cannot be as small as the bound is refused by size, as
        // the program refuses it.
        if (fs::file_size(file) <= bound) {
            const auto parsed = JSONText::parse(LocalJSONFile::read(file, bound));
            cost.read = parsed.has_value();
        }
        cost.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
        cost.cpuSeconds = processCPUSeconds() - cpuStart;
        cost.peakMiB = peakResidentMiB() - before;
        const auto written = ::write(channel[1], &cost, sizeof cost);
        ::_exit(written == static_cast<ssize_t>(sizeof cost) ? 0 : 1);
    }
    ::close(channel[1]);
    Cost cost;
    const auto got = ::read(channel[0], &cost, sizeof cost);
    ::close(channel[0]);
    ::waitpid(child, nullptr, 0);
    if (got != static_cast<ssize_t>(sizeof cost)) return {};
    return cost;
}

double measureAll(const fs::path& folder, const char* condition) {
    double worst = 0;
    for (const std::size_t bound : {LocalJSONFile::maximumBytes, LocalJSONFile::shortRecordBytes}) {
        std::printf("\n%s, files of %zu bytes:\n", condition, bound);
        std::printf("  %-32s %8s %8s %9s %8s %s\n", "shape", "CPU s", "wall s", "peak MiB", "x ref", "parsed");
        double reference = 0;
        for (const Shape& shape : shapes) {
            const fs::path file = folder / "document.json";
            writeDocument(shape, bound, file);
            const Cost cost = costOfReading(file, bound);
            if (reference == 0) reference = cost.cpuSeconds;
            if (bound == LocalJSONFile::maximumBytes) worst = std::max(worst, cost.cpuSeconds);
            std::printf("  %-32s %8.3f %8.3f %9.1f %8.1f %s\n", shape.name, cost.cpuSeconds, cost.wallSeconds,
                        cost.peakMiB, reference > 0 ? cost.cpuSeconds / reference : 0.0, cost.read ? "yes" : "no");
        }
    }
    return worst;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "both";
    if (mode != "quiet" && mode != "loaded" && mode != "both") {
        std::fprintf(stderr, "usage: local_json_bench [quiet|loaded|both]\n");
        return 2;
    }
    const fs::path folder = fs::temp_directory_path() / ("divor-json-bench-" + SystemRandom::hexString(6));
    fs::create_directories(folder);
    double quiet = -1;
    double loaded = -1;
    if (mode != "loaded") quiet = measureAll(folder, "quiet");
    if (mode != "quiet") {
        const BusyProcesses busy(1, allCores());
        char condition[64];
        std::snprintf(condition, sizeof condition, "beside %zu spinning processes", busy.count());
        loaded = measureAll(folder, condition);
    }
    fs::remove_all(folder);
    std::printf("\nslowest shape at %zu bytes (goal: well under 1 s of CPU):", LocalJSONFile::maximumBytes);
    if (quiet >= 0) std::printf(" quiet %.3f s", quiet);
    if (loaded >= 0) std::printf(" loaded %.3f s", loaded);
    std::printf("\n");
    return 0;
}
