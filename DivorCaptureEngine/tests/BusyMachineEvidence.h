#pragma once
// What a real-time walk may blame on a busy machine, and when. A recording
// made in real time can be refused rightly by its quality gate (or its camera
// refused at the start for its rate) when other programs keep the computer's
// processors from it; the same refusal also comes from a fault in the code
// under test. So the walk measures the load itself, apart from that code:
// the processor time the whole machine spent (steal included) less the time
// this test's own processes spent, the program under test among them. Only a
// refusal whose every cause is of a kind load produces, on a machine that
// other processes kept at least half busy over the walk, is blamed on the
// machine; anything else is a failure. The verdict of a sound recording on
// each program path is proven on exact times elsewhere, where nothing skips.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace BusyMachineEvidence {

// Seconds of processor time.
struct ProcessorTime {
    double machineBusy = 0;  // every processor, every process, steal included
    double own = 0;          // this process and every descendant, live or reaped
    std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();
};

inline double ticks(unsigned long long count) {
    return static_cast<double>(count) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

inline double toSeconds(const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

// The busy time of all processors from /proc/stat: user, nice, system, irq,
// softirq and steal (guest time is already in user).
inline double machineBusySeconds() {
    std::ifstream stat("/proc/stat");
    std::string label;
    std::array<unsigned long long, 8> fields{};
    stat >> label;
    for (unsigned long long& field : fields) stat >> field;
    if (!stat || label != "cpu") return 0;
    return ticks(fields[0] + fields[1] + fields[2] + fields[5] + fields[6] + fields[7]);
}

// Parent and processor time (its own and its reaped children's) of every
// process, read from /proc/<pid>/stat.
struct ProcessTimes {
    pid_t parent = 0;
    double seconds = 0;
};

inline std::map<pid_t, ProcessTimes> processTable() {
    std::map<pid_t, ProcessTimes> table;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        std::ifstream file(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // The command name may hold spaces and parentheses: fields follow its last ')'.
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(text.substr(close + 1));
        std::string state;
        long long parent = 0;
        fields >> state >> parent;
        std::string skipped;
        for (int field = 5; field <= 13; ++field) fields >> skipped;
        unsigned long long user = 0, system = 0;
        long long childrenUser = 0, childrenSystem = 0;
        fields >> user >> system >> childrenUser >> childrenSystem;
        if (!fields) continue;
        table[static_cast<pid_t>(std::stoll(name))] = {
            static_cast<pid_t>(parent),
            ticks(user + system + static_cast<unsigned long long>(std::max(childrenUser + childrenSystem, 0LL)))};
    }
    return table;
}

// This process's time, its reaped children's (with theirs), and that of
// every live descendant (with its own reaped children's).
inline double ownSeconds() {
    rusage self{};
    rusage children{};
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_CHILDREN, &children);
    double own = toSeconds(self.ru_utime) + toSeconds(self.ru_stime) + toSeconds(children.ru_utime) +
                 toSeconds(children.ru_stime);
    const std::map<pid_t, ProcessTimes> table = processTable();
    const pid_t me = ::getpid();
    for (const auto& [pid, times] : table) {
        if (pid == me) continue;
        for (pid_t ancestor = times.parent; ancestor > 1;) {
            if (ancestor == me) {
                own += times.seconds;
                break;
            }
            const auto up = table.find(ancestor);
            if (up == table.end()) break;
            ancestor = up->second.parent;
        }
    }
    return own;
}

inline ProcessorTime sampleNow() { return {machineBusySeconds(), ownSeconds(), std::chrono::steady_clock::now()}; }

// The load other processes put on the machine between two samples.
struct Reading {
    double otherBusyProcessors = 0;  // on average over the interval
    double seconds = 0;
    long processors = 1;

    // At least half the machine kept busy by others.
    bool heavy() const { return otherBusyProcessors >= static_cast<double>(processors) / 2; }

    std::string describe() const {
        char text[160];
        std::snprintf(text, sizeof text, "other processes kept %.1f of %ld processors busy over %.0f s",
                      otherBusyProcessors, processors, seconds);
        return text;
    }
};

// Measures from its making until read().
class ForeignLoad {
public:
    Reading read() const {
        const ProcessorTime end = sampleNow();
        Reading reading;
        reading.seconds = std::chrono::duration<double>(end.at - start_.at).count();
        reading.processors = std::max(::sysconf(_SC_NPROCESSORS_ONLN), 1L);
        if (reading.seconds > 0) {
            const double others = (end.machineBusy - start_.machineBusy) - (end.own - start_.own);
            reading.otherBusyProcessors = std::max(others, 0.0) / reading.seconds;
        }
        return reading;
    }

private:
    ProcessorTime start_ = sampleNow();
};

// Whether a rate refusal ("<rate> ... outside <requested> ± <tolerance>")
// names a rate that is inside its own tolerance, with room for the rounding
// of its one or three decimals: no load makes a sound check say that.
inline bool refutesItself(const std::string& cause, const std::string& rateAfter) {
    // Parsed apart from the locale: a Qt application in the same process sets its own.
    const auto number = [&cause](std::size_t at, double& value) {
        if (at >= cause.size()) return false;
        const char* end = cause.data() + cause.size();
        return std::from_chars(cause.data() + at, end, value).ec == std::errc();
    };
    const std::string outside = "outside ";
    const std::string plusMinus = " \u00B1 ";
    const auto requestedAt = cause.find(outside);
    const auto toleranceAt = cause.find(plusMinus);
    double rate = 0, requested = 0, tolerance = 0;
    if (cause.rfind(rateAfter, 0) != 0 || requestedAt == std::string::npos || toleranceAt == std::string::npos ||
        !number(rateAfter.size(), rate) || !number(requestedAt + outside.size(), requested) ||
        !number(toleranceAt + plusMinus.size(), tolerance)) {
        return false;
    }
    return std::abs(rate - requested) < tolerance - 0.1;
}

// What a refused recording gave as its causes, with the figures of its own
// that the causes' words leave out.
struct Refusal {
    std::vector<std::string> causes;
    double requestedFPS = 0;
    std::optional<double> largestLabelAgeMilliseconds;
};

// The label-age limit of a sound gate, in frame periods: the collection's
// own setting unless a recording asks for another.
inline constexpr double soundLabelAgeLimitInFrames = 2;

// Whether a label of the recording was older than a sound gate allows. A
// busy machine makes labels old by drawing late: the target stays on screen
// past its refresh while the camera goes on taking frames. Without a label
// past the sound limit, that limit finds no anomaly at all, so a refusal for
// label ages then comes from a limit set too low, whatever the machine did.
inline bool aLabelPastTheSoundLimit(const Refusal& refusal) {
    return refusal.requestedFPS > 0 && refusal.largestLabelAgeMilliseconds &&
           *refusal.largestLabelAgeMilliseconds > soundLabelAgeLimitInFrames * 1000 / refusal.requestedFPS;
}

inline bool startsWithAny(const std::string& cause, const std::vector<std::string>& kinds) {
    return std::any_of(kinds.begin(), kinds.end(), [&](const std::string& kind) { return cause.rfind(kind, 0) == 0; });
}

inline const std::vector<std::string>& labelAgeKinds() {
    static const std::vector<std::string> kinds = {"label age anomaly ratio ", "continuous label delay lasted "};
    return kinds;
}

// Causes that load alone produces: frames late, dropped or too few, and
// labels older than a refresh allows, in the gate's words, and the
// recorder's refusal of a camera whose measured rate is off.
inline bool loadCanCause(const std::string& cause, const Refusal& refusal) {
    if (refutesItself(cause, "Camera delivers ") || refutesItself(cause, "actual FPS ")) return false;
    if (startsWithAny(cause, labelAgeKinds())) return aLabelPastTheSoundLimit(refusal);
    static const std::vector<std::string> kinds = {
        "actual FPS ",
        "camera interruption lasted ",
        "frame interval anomaly ratio ",
        "continuous frame delay lasted ",
        "dropped camera frame ratio ",
        "continuous camera frame drops lasted ",
        "Camera delivers ",
    };
    return startsWithAny(cause, kinds);
}

// The causes, with the largest label age beside those about label ages.
inline std::string joined(const Refusal& refusal) {
    std::string text;
    for (const std::string& cause : refusal.causes) {
        text += (text.empty() ? "" : "; ") + cause;
        if (!startsWithAny(cause, labelAgeKinds())) continue;
        char figures[160];
        if (refusal.largestLabelAgeMilliseconds && refusal.requestedFPS > 0) {
            std::snprintf(figures, sizeof figures, " (largest label age %.1f ms, a frame %.1f ms)",
                          *refusal.largestLabelAgeMilliseconds, 1000 / refusal.requestedFPS);
        } else {
            std::snprintf(figures, sizeof figures, " (largest label age unknown)");
        }
        text += figures;
    }
    return text;
}

// The refusal of a recording in `session` by its quality gate while its
// video and labels were sound; no causes when the gate passed it, when it
// was never judged, or when something else failed it.
inline Refusal gateRefusal(const std::filesystem::path& session) {
    const std::filesystem::path published = session / "config.json";
    const std::filesystem::path partial = session / "config.partial.json";
    const std::filesystem::path file = std::filesystem::exists(published) ? published : partial;
    std::ifstream in(file);
    const nlohmann::json config = nlohmann::json::parse(in, nullptr, false);
    if (config.is_discarded() || !config.is_object()) return {};
    const bool soundArtifacts = config.value(nlohmann::json::json_pointer("/artifact_validation/passed"), false);
    const bool gatePassed = config.value(nlohmann::json::json_pointer("/capture_quality/passed"), true);
    if (!soundArtifacts || gatePassed) return {};
    Refusal refusal;
    const nlohmann::json& quality = config.at("capture_quality");
    for (const nlohmann::json& issue : quality.value("issues", nlohmann::json::array())) {
        if (issue.is_string()) refusal.causes.push_back(issue.get<std::string>());
    }
    if (const auto fps = config.find("camera_fps_requested"); fps != config.end() && fps->is_number()) {
        refusal.requestedFPS = fps->get<double>();
    }
    if (const auto age = quality.find("maximum_label_age_ms"); age != quality.end() && age->is_number()) {
        refusal.largestLabelAgeMilliseconds = age->get<double>();
    }
    return refusal;
}

// The one line a walk skips with when `what` happened for causes that load
// alone produces, on a machine other processes kept busy; none when it must
// fail instead.
inline std::optional<std::string> blame(const std::string& what, const Refusal& refusal, const Reading& load) {
    const auto loads = [&refusal](const std::string& cause) { return loadCanCause(cause, refusal); };
    if (refusal.causes.empty() || !std::all_of(refusal.causes.begin(), refusal.causes.end(), loads) ||
        !load.heavy()) {
        return std::nullopt;
    }
    return "the busy machine: " + what + " (" + joined(refusal) + "); " + load.describe();
}

// Why the walk fails instead: what happened, for which causes, and the load
// that does not excuse it.
inline std::string notExcused(const std::string& what, const Refusal& refusal, const Reading& load) {
    return what + " (" + (refusal.causes.empty() ? std::string("no cause given") : joined(refusal)) + ") while " +
           load.describe() + ": not a busy machine's doing";
}

// The running test skips in the one line of `blame`, or fails saying why not.
inline void skipOrFail(const std::string& what, const Refusal& refusal, const Reading& load) {
    if (const auto line = blame(what, refusal, load)) GTEST_SKIP() << *line;
    ADD_FAILURE() << notExcused(what, refusal, load);
}

}  // namespace BusyMachineEvidence
