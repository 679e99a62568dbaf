/*
 * Finds finished recordings that were marked failed over frame timing, judges them again and turns
 * them into complete collections. The scanner goes through the session folders and passes each
 * through name, file and metadata checks before recoveryDecision reads the labels and timing. The
 * preparer repeats the metadata checks and the decision on the files as they are now, counts the
 * video's frames, and writes config.json from config.partial.json, which it leaves untouched. The
 * folder itself is the only state the two share: a config.json with a recovery entry marks it as
 * prepared, and an upload_state.json takes it out of recovery.
 */
#include "DivorMacCore/Upload/RecoverableCollection.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <cmath>
#include <system_error>

#include "DivorMacCore/Protocol/CaptureQualityGate.h"
#include "DivorMacCore/Foundation/DateText.h"
#include "DivorMacCore/Foundation/JSONText.h"
#include "DivorMacCore/Foundation/SecureFiles.h"
#include "DivorMacCore/Upload/SessionFolderListing.h"
#include "DivorMacCore/Protocol/SessionValidator.h"
#include "DivorMacCore/Protocol/VideoFrameCounter.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Must equal the file's first line exactly. diagnosticTiming takes columns by index, 2 for
// capture_host_time and 5 for label_age_ms, so a change here has to be made there too.
constexpr std::string_view timingHeader =
    "frame_id,capture_pts,capture_host_time,scheduled_display_host_time,effective_display_host_time,label_age_ms,"
    "display_callback_lag_ms";

// Gives null both for a missing key and for a value that is not an object, so lookups can be
// chained without a separate check. The pointer leads into the given object and is good only while
// that object lives unchanged.
const json* memberPointer(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

bool isString(const json* value, std::string_view expected) {
    return value && value->is_string() && value->get_ref<const std::string&>() == expected;
}

// A missing member matches neither true nor false, so asking for false demands that the file says
// so explicitly.
bool isBool(const json* value, bool expected) {
    return value && value->is_boolean() && value->get<bool>() == expected;
}

// The overload with an error code keeps a failed lookup from throwing. Links are followed, so a
// link without a target counts as absent.
bool isPresent(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

// The pieces are views into the text, which must outlive them. For "a,,b" there are three pieces,
// or two when empty ones are dropped; dropping them also swallows the empty piece after a final
// newline.
std::vector<std::string_view> split(std::string_view text, char separator, bool dropEmpty) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find(separator, start);
        const auto part = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!(dropEmpty && part.empty())) parts.push_back(part);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return parts;
}

// Takes digits only, because from_chars by itself would accept a leading minus. A number too large
// for 64 bits, such as 9223372036854775808, gives none instead of a wrapped value.
std::optional<std::int64_t> decimalInteger(std::string_view text) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The whole field must be used up, so "1.5x" is refused. from_chars also reads "inf" and "nan",
// which is why the result is tested for being finite.
std::optional<double> finiteNumber(std::string_view text) {
    if (text.empty()) return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// Empty lines are dropped before the header is compared. A file with nothing but the header gives
// an empty list, while a wrong or missing header gives none.
std::optional<std::vector<std::string_view>> dataLines(std::string_view text, std::string_view header) {
    auto lines = split(text, '\n', true);
    if (lines.empty() || lines.front() != header) return std::nullopt;
    lines.erase(lines.begin());
    return lines;
}

// Recovery re-judges with the current gate, so its policy is the gate's.
static_assert(RecoverableCollectionScanner::currentQualityPolicy == CaptureQualityGate::policyVersion);

json qualityObject(const CaptureQuality& quality) { return CaptureQualityGate::jsonObject(quality); }

// Builds a passing verdict for a collection accepted on completeness alone. Earlier measurements
// are carried over where they are numbers, and timing_diagnostics_available is false because
// nothing was measured again; a measurement that is missing stays missing.
json legacyQualityObject(const json* previous) {
    json quality{{"policy", RecoverableCollectionScanner::legacyRecoveryPolicy},
                 {"passed", true},
                 {"issues", json::array()},
                 {"warnings", json::array()},
                 {"timing_diagnostics_available", false}};
    if (previous && previous->is_object()) {
        for (const char* key :
             {"actual_fps", "maximum_frame_interval_ms", "maximum_label_age_ms", "abnormal_frame_interval_count",
              "abnormal_frame_interval_fraction", "longest_abnormal_frame_interval_streak", "abnormal_label_age_count",
              "abnormal_label_age_fraction", "longest_abnormal_label_age_streak", "dropped_frame_count",
              "dropped_frame_fraction", "longest_dropped_frame_streak"}) {
            const auto* value = memberPointer(*previous, key);
            if (value && value->is_number()) quality[key] = *value;
        }
    }
    return quality;
}

// A folder whose date cannot be read gets the smallest date and so sorts before the others instead
// of being left out.
fs::file_time_type folderModificationDate(const fs::path& folder) {
    std::error_code error;
    const auto date = fs::last_write_time(folder, error);
    return error ? fs::file_time_type::min() : date;
}

}  // namespace

RecoverableCollectionError::RecoverableCollectionError(Kind which)
    : std::runtime_error(which == Kind::noLongerRecoverable       ? "the collection is not eligible for recovery"
                         : which == Kind::unreadableConfiguration ? "the saved collection configuration is unreadable"
                                                                 : "the saved video and labels are not complete"),
      kind(which) {}

namespace RecoverableCollectionScanner {

// The policies by which a config.json is recognised as the work of a recovery. A policy that
// prepare writes has to be in this list, otherwise a folder it has prepared would be refused at
// the next scan.
const std::vector<std::string>& acceptedRecoveryPolicies() {
    static const std::vector<std::string> policies{"capture-quality-2-percent-v1", "capture-quality-2-percent-v2",
                                                   "legacy-complete-recovery-v1"};
    return policies;
}

// The prefix of 4 characters and 16 lower-case hex digits make 20, as in col_0123456789abcdef.
// Upper-case digits are refused.
bool isCollectionFolderName(const std::string& name) {
    if (name.size() != 20 || !name.starts_with("col_")) return false;
    return std::all_of(name.begin() + 4, name.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Cuts fractions towards zero, so 2.9 gives 2.
std::optional<std::int64_t> number(const json* value) {
    const auto real = finiteDouble(value);
    if (!real) return std::nullopt;
    // Integers are taken directly, since a double cannot hold each one exactly beyond 2 to the
    // power of 53.
    if (value->is_number_integer()) return value->get<std::int64_t>();
    const double whole = std::trunc(*real);
    // Converting a double outside the 64-bit range is undefined. The bound lies a little below the
    // largest value, about 9.22e18.
    if (whole < -9.2e18 || whole > 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(whole);
}

// A null pointer, text and a boolean all give none, so callers can pass the result of
// memberPointer unchecked.
std::optional<double> finiteDouble(const json* value) {
    if (!value || !value->is_number()) return std::nullopt;
    const auto real = value->get<double>();
    if (!std::isfinite(real)) return std::nullopt;
    return real;
}

// Lists what can be recovered, with the folder changed longest ago first. A sessions folder that
// cannot be listed gives an empty list, not an error.
std::vector<RecoverableCollection> candidates(const fs::path& dataRoot) {
    const auto entries = SessionFolderListing::visibleEntries(dataRoot / "sessions" / "");
    if (!entries) return {};
    std::vector<std::pair<RecoverableCollection, fs::file_time_type>> found;
    for (const auto& entry : *entries) {
        // The date is read once and kept beside the collection, so the order cannot shift while
        // sorting if a folder is being changed.
        if (auto collection = candidate(entry)) found.emplace_back(std::move(*collection), folderModificationDate(entry));
    }
    // A stable sort leaves folders of the same date in the order of the listing.
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    std::vector<RecoverableCollection> result;
    for (auto& [collection, date] : found) result.push_back(std::move(collection));
    return result;
}

// The checks on names and on the presence of files come before the larger reads, so most of the
// folders that do not qualify can be turned away without opening their labels.
std::optional<RecoverableCollection> candidate(const fs::path& folder) {
    std::error_code error;
    if (!fs::is_directory(folder, error)) return std::nullopt;
    const auto name = SessionFolderListing::folderName(folder);
    if (!isCollectionFolderName(name)) return std::nullopt;
    if (!isUnpreparedOrPreparedRecovery(folder)) return std::nullopt;
    // An upload record means that the upload has already taken the folder over, and its
    // configuration must not be written anew.
    if (isPresent(folder / "upload_state.json")) return std::nullopt;
    if (!isPresent(folder / "video.mp4") || !isPresent(folder / "labels.csv")) return std::nullopt;
    const auto partial = SessionFolderListing::readObject(folder / "config.partial.json");
    if (!partial) return std::nullopt;
    if (!metadataAllowsRecovery(*partial, name)) return std::nullopt;
    // Only the existence of a decision matters here. prepare works it out again, because the files
    // may change between the scan and the recovery.
    if (!recoveryDecision(folder, *partial)) return std::nullopt;
    return RecoverableCollection{folder, name};
}

// True when there is no config.json, or when the one there came from a recovery of this same
// folder. One without a recovery entry is refused, so a collection completed in the ordinary way
// is never taken over.
bool isUnpreparedOrPreparedRecovery(const fs::path& folder) {
    const auto file = folder / "config.json";
    if (!isPresent(file)) return true;
    const auto config = SessionFolderListing::readObject(file);
    if (!config) return false;
    if (!isString(memberPointer(*config, "session_id"), SessionFolderListing::folderName(folder))) return false;
    if (!isString(memberPointer(*config, "status"), "complete")) return false;
    const auto* recovery = memberPointer(*config, "recovery");
    if (!recovery || !recovery->is_object()) return false;
    const auto* policy = memberPointer(*recovery, "policy");
    if (!policy || !policy->is_string()) return false;
    const auto& policies = acceptedRecoveryPolicies();
    return std::find(policies.begin(), policies.end(), policy->get<std::string>()) != policies.end();
}

// Judges from config.partial.json alone whether frame timing was the only thing wrong. Values
// needed for the judgement refuse the folder when they are missing.
bool metadataAllowsRecovery(const json& partial, const std::string& collectionID) {
    if (!partial.is_object() || partial.empty()) return false;
    if (!isString(memberPointer(partial, "session_id"), collectionID)) return false;
    if (!isString(memberPointer(partial, "status"), "failed")) return false;
    if (isBool(memberPointer(partial, "training_ready"), true)) return false;

    const auto total = number(memberPointer(partial, "total_frames"));
    const auto planned = number(memberPointer(partial, "planned_frames"));
    if (!total || !planned || *total < 1 || *planned < 1) return false;
    // With 9000 planned frames, 8550 give exactly 0.95 and pass, while 8549 are refused.
    if (static_cast<double>(*total) / static_cast<double>(*planned) < 0.95) return false;

    const auto actualDuration = finiteDouble(memberPointer(partial, "actual_duration_seconds"));
    const auto plannedDuration = finiteDouble(memberPointer(partial, "planned_duration_seconds"));
    if (!actualDuration || !plannedDuration || *plannedDuration <= 0) return false;
    if (*actualDuration / *plannedDuration < 0.95) return false;

    // The files must have passed their own validation; only the quality verdict may have failed.
    const auto* artifacts = memberPointer(partial, "artifact_validation");
    if (!artifacts || !artifacts->is_object() || !isBool(memberPointer(*artifacts, "passed"), true)) return false;

    const auto* quality = memberPointer(partial, "capture_quality");
    if (!quality || !quality->is_object() || !isBool(memberPointer(*quality, "passed"), false)) return false;
    // A verdict already made under the current policy stands, as judging again would use the same
    // rules.
    if (isString(memberPointer(*quality, "policy"), currentQualityPolicy)) return false;

    // The range is 30 frames per second give or take 5 percent. Unlike the two maxima below, which
    // are checked only when present, the rate is required.
    const auto fps = finiteDouble(memberPointer(*quality, "actual_fps"));
    if (!fps || *fps < 28.5 || *fps > 31.5) return false;
    const auto interval = finiteDouble(memberPointer(*quality, "maximum_frame_interval_ms"));
    if (interval && *interval >= 1000) return false;
    const auto labelAge = finiteDouble(memberPointer(*quality, "maximum_label_age_ms"));
    if (labelAge && *labelAge >= 1000) return false;

    // A failure without any issue listed is unexplained and therefore refused. One issue of
    // another kind is enough to refuse the folder, even beside timing issues.
    const auto* issues = memberPointer(*quality, "issues");
    if (!issues || !issues->is_array() || issues->empty()) return false;
    for (const auto& issue : *issues) {
        if (!issue.is_string()) return false;
        const auto& text = issue.get_ref<const std::string&>();
        if (!text.starts_with("maximum frame interval ") && !text.starts_with("maximum label age ")) return false;
    }

    // An absent reason does not stand in the way, but a stated one must be one of these two.
    const auto* reason = memberPointer(partial, "client_failure_reason");
    if (reason && reason->is_string()) {
        const auto& text = reason->get_ref<const std::string&>();
        if (text != "system_busy" && text != "target_display_unstable") return false;
    }
    return true;
}

// Returns the second column, one value per row. Frame numbers must run 0, 1, 2 and so on, so a
// gap, a duplicate or a swapped row makes the whole file unusable instead of shifting later
// values.
std::optional<std::vector<double>> labelTimestamps(const fs::path& labelsFile) {
    const auto text = SessionFolderListing::readWhole(labelsFile);
    if (!text) return std::nullopt;
    const auto lines = dataLines(*text, SessionValidator::labelsHeader);
    if (!lines) return std::nullopt;
    std::vector<double> timestamps;
    for (std::size_t row = 0; row < lines->size(); ++row) {
        const auto fields = split((*lines)[row], ',', false);
        if (fields.size() != 8) return std::nullopt;
        const auto frame = decimalInteger(fields[0]);
        if (!frame || static_cast<std::size_t>(*frame) != row) return std::nullopt;
        const auto timestamp = finiteNumber(fields[1]);
        if (!timestamp) return std::nullopt;
        timestamps.push_back(*timestamp);
    }
    return timestamps;
}

// Gives the capture times and label ages, or none unless the file has exactly one row for each
// label. The caller pairs the two lists by index, so a partly readable file is not used at all.
std::optional<std::pair<std::vector<double>, std::vector<double>>> diagnosticTiming(const fs::path& timingFile,
                                                                                     std::size_t expectedCount) {
    const auto text = SessionFolderListing::readWhole(timingFile);
    if (!text) return std::nullopt;
    const auto lines = dataLines(*text, timingHeader);
    if (!lines || lines->size() != expectedCount) return std::nullopt;
    std::vector<double> captureTimes;
    std::vector<double> labelAges;
    for (std::size_t row = 0; row < lines->size(); ++row) {
        const auto fields = split((*lines)[row], ',', false);
        if (fields.size() != 7) return std::nullopt;
        const auto frame = decimalInteger(fields[0]);
        if (!frame || static_cast<std::size_t>(*frame) != row) return std::nullopt;
        const auto captureTime = finiteNumber(fields[2]);
        const auto labelAge = finiteNumber(fields[5]);
        if (!captureTime || !labelAge) return std::nullopt;
        captureTimes.push_back(*captureTime);
        labelAges.push_back(*labelAge);
    }
    return std::make_pair(std::move(captureTimes), std::move(labelAges));
}

// Runs the current gate over the recorded timing. None means that it could not be judged; a result
// may still have failed, so the caller has to look at its passed flag.
std::optional<CaptureQuality> revalidatedQuality(const fs::path& folder, const json& partial) {
    const auto* quality = memberPointer(partial, "capture_quality");
    if (!quality || !quality->is_object()) return std::nullopt;
    const auto* issues = memberPointer(*quality, "issues");
    if (!issues || !issues->is_array()) return std::nullopt;
    bool labelAgeIssue = false;
    for (const auto& issue : *issues) {
        if (!issue.is_string()) return std::nullopt;
        if (issue.get_ref<const std::string&>().starts_with("maximum label age ")) labelAgeIssue = true;
    }

    const auto timestamps = labelTimestamps(folder / "labels.csv");
    if (!timestamps) return std::nullopt;
    std::vector<double> captureTimes;
    std::vector<double> labelAges;
    if (auto timing = diagnosticTiming(folder / "timing.csv", timestamps->size())) {
        captureTimes = std::move(timing->first);
        labelAges = std::move(timing->second);
    } else {
        // Label ages cannot be judged again without the timing file.
        if (labelAgeIssue) return std::nullopt;
        // The label timestamps stand in for the capture times, and ages of zero fill the list to
        // the same length. This is open only to collections that had no complaint about label age.
        captureTimes = *timestamps;
        labelAges.assign(timestamps->size(), 0.0);
    }

    const auto requested = memberPointer(partial, "camera_fps_requested");
    const double rate = requested && requested->is_number() ? requested->get<double>() : 30.0;
    // Written as a negation so that a NaN is refused along with zero and negative rates.
    if (!(rate > 0) || !std::isfinite(rate)) return std::nullopt;
    return CaptureQualityGate::evaluate(captureTimes, labelAges, rate, 0.05, 2, 2, 0, 0, 0.02, 0.01, 1, 1);
}

// Prefers a fresh passing verdict. Failing that, whether the gate refused or could not judge, a
// label file with exactly total_frames rows is accepted as complete: 8900 rows for 8900 frames
// qualify, 8899 do not.
std::optional<RecoveryDecision> recoveryDecision(const fs::path& folder, const json& partial) {
    if (auto quality = revalidatedQuality(folder, partial); quality && quality->passed) {
        return RecoveryDecision{std::move(*quality)};
    }
    const auto timestamps = labelTimestamps(folder / "labels.csv");
    const auto total = number(memberPointer(partial, "total_frames"));
    if (timestamps && total && static_cast<std::int64_t>(timestamps->size()) == *total) {
        return RecoveryDecision{LegacyComplete{}};
    }
    return std::nullopt;
}

}  // namespace RecoverableCollectionScanner

namespace RecoverableCollectionPreparer {

// Every check comes before the one write at the end, so an exception on the way leaves the folder
// as it was. Calling it again for a prepared folder checks the files once more and returns the
// existing config.json.
fs::path prepare(const RecoverableCollection& collection, const VideoFrameCounting& videoFrameCounter,
                 const Clock& now) {
    using namespace RecoverableCollectionScanner;
    using Kind = RecoverableCollectionError::Kind;
    const auto& folder = collection.directory;

    // Read afresh instead of being handed over from the scan, since the folder may have changed
    // since then.
    const auto partial = SessionFolderListing::readObject(folder / "config.partial.json");
    if (!partial) throw RecoverableCollectionError(Kind::unreadableConfiguration);
    if (!metadataAllowsRecovery(*partial, collection.collectionID)) {
        throw RecoverableCollectionError(Kind::noLongerRecoverable);
    }
    const auto decision = recoveryDecision(folder, *partial);
    if (!decision) throw RecoverableCollectionError(Kind::noLongerRecoverable);
    if (isPresent(folder / "upload_state.json")) throw RecoverableCollectionError(Kind::noLongerRecoverable);

    const auto labelsText = SessionFolderListing::readWhole(folder / "labels.csv");
    if (!labelsText) throw std::system_error(std::make_error_code(std::errc::io_error), "cannot read labels.csv");
    const int videoFrames = videoFrameCounter(folder / "video.mp4");

    const auto totalFrames = number(memberPointer(*partial, "total_frames"));
    if (!totalFrames) throw RecoverableCollectionError(Kind::unreadableConfiguration);
    // The validator takes an int, and a count beyond its range would change its value in the cast
    // below.
    if (*totalFrames < 0 || *totalFrames > std::numeric_limits<int>::max()) {
        throw RecoverableCollectionError(Kind::incompleteFiles);
    }
    const auto validation = SessionValidator::validate(*labelsText, videoFrames, static_cast<int>(*totalFrames),
                                                       std::nullopt, std::nullopt);
    if (!validation.passed) throw RecoverableCollectionError(Kind::incompleteFiles);

    const auto configFile = folder / "config.json";
    // An earlier recovery is returned as it stands, which keeps its recovered_at time. A
    // config.json from anywhere else is not overwritten.
    if (isPresent(configFile)) {
        if (isUnpreparedOrPreparedRecovery(folder)) return configFile;
        throw RecoverableCollectionError(Kind::noLongerRecoverable);
    }

    // Starting from a copy carries over the members that are not touched below, among them the
    // session_id that later checks compare with the folder name.
    json config = *partial;
    // The old verdict has to be set aside here, before capture_quality is replaced further down.
    if (const auto* previous = memberPointer(*partial, "capture_quality")) {
        config["previous_capture_quality"] = *previous;
    } else {
        config.erase("previous_capture_quality");
    }
    // contains is asked first because operator[] on a mutable object would insert a null for a
    // missing key. Other members of the old validation are kept, while the counts come from the
    // one just made.
    json artifacts = config.contains("artifact_validation") && config["artifact_validation"].is_object()
                         ? config["artifact_validation"]
                         : json::object();
    artifacts["passed"] = true;
    artifacts["video_frames"] = validation.videoFrames;
    artifacts["label_rows"] = validation.labelRows;
    artifacts["issues"] = json::array();
    config["artifact_validation"] = artifacts;
    config["status"] = "complete";
    config.erase("client_failure_reason");
    // The same choice decides both the quality entry and the policy named under recovery, so the
    // two cannot disagree about how the collection was accepted.
    const bool current = std::holds_alternative<CaptureQuality>(*decision);
    config["capture_quality"] = current ? qualityObject(std::get<CaptureQuality>(*decision))
                                        : legacyQualityObject(memberPointer(*partial, "capture_quality"));
    config["training_ready"] = true;
    // isUnpreparedOrPreparedRecovery looks for this entry and its policy. Without it the file
    // would pass for an ordinary one and a second call would be refused.
    config["recovery"] = json{{"policy", current ? currentQualityPolicy : legacyRecoveryPolicy},
                              {"recovered_at", DateText::iso8601(now())},
                              {"source", "config.partial.json"}};

    // The atomic write lets a reader find either no config.json or a whole one, never half of it.
    SecureFiles::writeAtomically(configFile, JSONText::pretty(config));
    return configFile;
}

// Supplies the real frame counter and the system clock; the longer form lets a caller put others
// in their place.
fs::path prepare(const RecoverableCollection& collection) {
    return prepare(collection, VideoFrameCounter::countFrames, [] { return std::chrono::system_clock::now(); });
}

}  // namespace RecoverableCollectionPreparer
