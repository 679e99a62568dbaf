#pragma once
// The load other programs put on the machine while a real-time walk ran,
// measured apart from the code under test: the processor time the whole
// machine spent (steal included) less the time this test's own processes
// spent, the program under test among them. Any refusal of a real-time
// walk's recording fails the walk; the failure names the refusal's causes
// and this load, so that a reader can tell a fault from a machine starved
// beyond what the walk allows for.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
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
#include "DivorMacCore/tests/ProcessFile.h"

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
    std::istringstream stat(processFileText("/proc/stat"));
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
        const std::string text = processFileText(entry.path() / "stat");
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

// What a refused recording gave as its causes, with the figures of its own
// that the causes' words leave out.
struct Refusal {
    std::vector<std::string> causes;
    double requestedFPS = 0;
    std::optional<double> largestLabelAgeMilliseconds;
};

inline bool startsWithAny(const std::string& cause, const std::vector<std::string>& kinds) {
    return std::any_of(kinds.begin(), kinds.end(), [&](const std::string& kind) { return cause.rfind(kind, 0) == 0; });
}

inline const std::vector<std::string>& labelAgeKinds() {
    static const std::vector<std::string> kinds = {"label age anomaly ratio ", "continuous label delay lasted "};
    return kinds;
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

// Why a real-time walk fails: what happened, for which causes, and the
// load other processes put on the machine meanwhile.
inline std::string refused(const std::string& what, const Refusal& refusal, const Reading& load) {
    return what + " (" + (refusal.causes.empty() ? std::string("no cause given") : joined(refusal)) + ") while " +
           load.describe();
}

}  // namespace BusyMachineEvidence
