#pragma once
// Complete recordings that were judged failed only on timing spikes by an
// earlier quality policy: finding them, and, right before one is uploaded,
// checking it again and promoting it by writing its config.json as complete
// and training-ready with a recovery record. Synchronous and stateless; any
// thread. The scanner never throws.
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "DivorMacCore/Protocol/CaptureQuality.h"

struct RecoverableCollection {
    std::filesystem::path directory;
    std::string collectionID;  // the folder's name

    bool operator==(const RecoverableCollection&) const = default;
};

struct RecoverableCollectionError : std::runtime_error {
    enum class Kind { noLongerRecoverable, unreadableConfiguration, incompleteFiles };
    explicit RecoverableCollectionError(Kind kind);
    Kind kind;
};

namespace RecoverableCollectionScanner {

inline constexpr std::string_view currentQualityPolicy = "capture-quality-2-percent-v2";
inline constexpr std::string_view legacyRecoveryPolicy = "legacy-complete-recovery-v1";
const std::vector<std::string>& acceptedRecoveryPolicies();

// How a folder qualifies: its timing passes the current gate (the new
// verdict), or every recorded frame has a label row.
struct LegacyComplete {
    bool operator==(const LegacyComplete&) const = default;
};
using RecoveryDecision = std::variant<CaptureQuality, LegacyComplete>;

// "col_" and 16 digits or letters a to f, all ASCII.
bool isCollectionFolderName(const std::string& name);

// Oldest folder (content modification date) first; an unreadable date counts
// as the earliest.
std::vector<RecoverableCollection> candidates(const std::filesystem::path& dataRoot);
std::optional<RecoverableCollection> candidate(const std::filesystem::path& folder);

bool isUnpreparedOrPreparedRecovery(const std::filesystem::path& folder);
bool metadataAllowsRecovery(const nlohmann::json& partialConfig, const std::string& collectionID);
std::optional<RecoveryDecision> recoveryDecision(const std::filesystem::path& folder,
                                                 const nlohmann::json& partialConfig);
std::optional<CaptureQuality> revalidatedQuality(const std::filesystem::path& folder,
                                                 const nlohmann::json& partialConfig);

std::optional<std::vector<double>> labelTimestamps(const std::filesystem::path& labelsFile);
// The capture host times and label ages (ms) of timing.csv, one row per label.
std::optional<std::pair<std::vector<double>, std::vector<double>>> diagnosticTiming(
    const std::filesystem::path& timingFile, std::size_t expectedCount);

// The integer part of a finite JSON number, and a finite JSON number.
std::optional<std::int64_t> number(const nlohmann::json* value);
std::optional<double> finiteDouble(const nlohmann::json* value);

}  // namespace RecoverableCollectionScanner

namespace RecoverableCollectionPreparer {

using VideoFrameCounting = std::function<int(const std::filesystem::path&)>;
using Clock = std::function<std::chrono::system_clock::time_point()>;

// Checks the folder again as it is now, validates its labels against the
// video and writes config.json atomically (pretty, sorted keys); a folder
// already prepared by a recovery is returned untouched. Returns config.json's
// path. Throws RecoverableCollectionError, and passes on the errors of reading
// the labels, of the frame counter and of the write; config.partial.json is
// never changed.
std::filesystem::path prepare(const RecoverableCollection& collection, const VideoFrameCounting& videoFrameCounter,
                              const Clock& now);
std::filesystem::path prepare(const RecoverableCollection& collection);

}  // namespace RecoverableCollectionPreparer
