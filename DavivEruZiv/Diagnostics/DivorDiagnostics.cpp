/*
 * Turns a caught exception into an error event and a receipt that carry the same event ID. An
 * exception is first reduced to a short category, and one without a category goes no further.
 * Stage, category and camera details then form a key, under which a recent receipt is found again
 * instead of a second event being made. One lock covers the remembered receipts, the latest
 * receipt and the persist callback, while sending and the keeps-reports question stay outside it.
 * A crash event takes a shorter path that makes and persists a receipt but sends nothing.
 */
#include "DavivEruZiv/Diagnostics/DivorDiagnostics.h"

#include <utility>
#include <variant>
#include <vector>

#include "DavivEruZiv/Services/LifecycleStore.h"
#include "DavivEruZiv/Diagnostics/ParticipantFailurePresentation.h"
#include "DavivEruZiv/Diagnostics/CaptureDiagnosticFailure.h"
#include "DavivEruZiv/Diagnostics/DiagnosticTags.h"
#include "DavivEruZiv/Diagnostics/DivorDiagnosticPrivacy.h"
#include "DivorCaptureEngine/CaptureContracts.h"
#include "DivorMacCore/ControlPlane/HTTPTransport.h"
#include "DivorMacCore/Upload/UploadRunner.h"

namespace {

// Pieces of `text` between `separator`s, empty pieces left out. With
// `maximumSplits`, once that many pieces are taken the rest is one piece;
// an empty piece never counts as a split.
std::vector<std::string> pieces(const std::string& text, char separator, std::optional<std::size_t> maximumSplits) {
    // With '+' and one split, "1.2+7+x" gives "1.2" and "7+x": the loop stops after the first
    // piece and the rest is taken whole.
    std::vector<std::string> result;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != separator) continue;
        const bool taken = i > start;
        if (taken) result.push_back(text.substr(start, i - start));
        start = i + 1;
        if (taken && maximumSplits && result.size() == *maximumSplits) break;
    }
    // A separator at the end leaves `start` at the text's size, so no empty last piece is added.
    // Empty text gives an empty vector, which callers must check for.
    if (start < text.size()) result.push_back(text.substr(start));
    return result;
}

// Ages from 0 up to but not including 300 seconds count as repeats. A negative age, as after the
// clock was set back, does not, so a receipt stamped in the future cannot hold back a report.
bool isRepeatAge(DiagnosticReceipt::Date now, DiagnosticReceipt::Date then) {
    const auto age = now - then;
    return age >= DiagnosticReceipt::Date::duration::zero() && age < DivorDiagnostics::repeatWindow;
}

}  // namespace

DivorDiagnostics::DivorDiagnostics(CollectorBuildInfo build, Clock now, std::optional<DiagnosticReceipt> restored,
                                   Persist persist, Send send, KeepsReports keepsReports)
    : build_(std::move(build)),
      now_(std::move(now)),
      persist_(std::move(persist)),
      send_(std::move(send)),
      keepsReports_(std::move(keepsReports)),
      storedLatest_(std::move(restored)) {
    // These two are called without a test elsewhere and so need a default. `persist_` and `send_`
    // may stay empty and are tested at each call.
    if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
    if (!keepsReports_) keepsReports_ = [] { return true; };
}

std::optional<std::string> DivorDiagnostics::category(const std::exception& error) {
    // Cancellations of these two types are recognised by the value they hold. Their other values
    // fall through to the chain below.
    if (const auto* failure = dynamic_cast<const ControlPlaneError*>(&error);
        failure && std::holds_alternative<ControlPlaneError::Cancelled>(failure->value)) {
        return std::nullopt;
    }
    if (const auto* failure = dynamic_cast<const UploadRunnerError*>(&error);
        failure && std::holds_alternative<UploadRunnerError::Cancelled>(failure->value)) {
        return std::nullopt;
    }
    std::string result;
    // The first matching type decides, and an error that matches none gets its category from the
    // participant presentation.
    if (const auto* local = dynamic_cast<const CaptureDiagnosticFailure*>(&error)) {
        result = std::string(rawValue(local->reason));
    } else if (dynamic_cast<const DeviceSelectionError*>(&error) != nullptr) {
        result = "camera_selection";
    } else if (const auto* engine = dynamic_cast<const CaptureEngineError*>(&error)) {
        result = std::string(rawValue(engine->reason));
    } else if (dynamic_cast<const InvalidLifecycleTransition*>(&error) != nullptr) {
        result = "invalid_transition";
    } else {
        result = ParticipantFailurePresentation::category(error);
    }
    // A second filter, on the text: it catches a cancellation or declined consent whichever branch
    // above named it.
    if (result == "cancelled" || result == "consent_declined") return std::nullopt;
    return result;
}

std::optional<DiagnosticReceipt> DivorDiagnostics::report(const std::exception& error, DiagnosticStage stage) {
    const std::optional<std::string> errorCategory = category(error);
    if (!errorCategory) return std::nullopt;
    // Read once, so that the age check, the event and the receipt all use the same moment.
    const DiagnosticReceipt::Date now = now_();
    // Asked outside the lock: the answer comes from the error reporter's own.
    const bool kept = keepsReports_();

    std::optional<std::map<std::string, std::string>> camera;
    std::string detail;
    if (const auto* failure = dynamic_cast<const CaptureEngineError*>(&error)) {
        camera = DivorDiagnosticPrivacy::safeCamera(failure->diagnostics);
        // Entries a=1 and b=2 become "a=1|b=2". The map iterates in key order, so equal details
        // give equal text and the same signature.
        for (const auto& [key, value] : *camera) detail += (detail.empty() ? "" : "|") + key + "=" + value;
    }
    const std::string stageText(rawValue(stage));
    const std::string signature = stageText + ":" + *errorCategory + ":" + detail;

    ErrorReportEvent event;
    DiagnosticReceipt receipt;
    {
        const std::lock_guard guard(lock_);
        if (const auto known = receipts_.find(signature); known != receipts_.end() &&
                                                          isRepeatAge(now, known->second.timestamp)) {
            // A copy is changed and the remembered receipt keeps its first timestamp, so repeats
            // do not extend the window. The same failure at 0, 200 and 310 seconds gives an event,
            // a repeat and a new event.
            DiagnosticReceipt repeat = known->second;
            repeat.reportKept = kept;
            // Another failure may have become the latest since the first report, so the repeat
            // takes that place again, in storage too.
            storedLatest_ = repeat;
            if (persist_) persist_(repeat);
            return repeat;
        }
        // Expired receipts go first. If 64 are still left, the whole map is emptied, which bounds
        // its size at the price of reporting a failure again within its window.
        std::erase_if(receipts_, [now](const auto& entry) { return !isRepeatAge(now, entry.second.timestamp); });
        if (receipts_.size() >= maximumRemembered) receipts_.clear();

        event.level = "error";
        event.timestamp = now;
        event.message = "Collector " + stageText + ": " + *errorCategory;
        event.release = CollectorBuildInfo::defaultBundleIdentifier + "@" + build_.version + "+" + build_.build;
        event.dist = build_.build;
        event.tags[std::string(DiagnosticTags::diagnosticStage)] = stageText;
        event.tags[std::string(DiagnosticTags::diagnosticCategory)] = *errorCategory;
        event.tags[std::string(DiagnosticTags::sourceSHA)] =
            build_.hasReleaseCodeSHA() ? build_.codeSHA : CollectorBuildInfo::unknownCodeSHA;
        if (camera && !camera->empty()) event.contexts["camera_capture"] = *camera;

        receipt.eventID = event.eventID;
        receipt.stage = stage;
        receipt.category = *errorCategory;
        receipt.version = build_.version;
        receipt.build = build_.build;
        receipt.timestamp = event.timestamp.value_or(now);
        receipt.camera = camera;
        receipt.reportKept = kept;

        receipts_[signature] = receipt;
        storedLatest_ = receipt;
        // Runs with `lock_` held, and the mutex is not recursive: a persist callback that called
        // back into this object on the same thread would deadlock.
        if (persist_) persist_(receipt);
    }
    if (send_) send_(event);
    return receipt;
}

// Rethrowing recovers the exception's real type, which the other overload needs for its casts. A
// null pointer gives no receipt.
std::optional<DiagnosticReceipt> DivorDiagnostics::report(const std::exception_ptr& error, DiagnosticStage stage) {
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return report(failure, stage);
    } catch (...) {
        // Not an error type of ours: reported like any unknown local failure.
        return report(std::runtime_error("unknown failure"), stage);
    }
}

DiagnosticReceipt DivorDiagnostics::rememberCrash(const ErrorReportEvent& crashEvent) {
    const std::string release = crashEvent.release.value_or("unknown@unknown+unknown");
    const auto atPieces = pieces(release, '@', std::nullopt);
    const std::string versionAndBuild = atPieces.empty() ? "unknown" : atPieces.back();
    const auto plusPieces = pieces(versionAndBuild, '+', 1);

    DiagnosticReceipt receipt;
    receipt.eventID = crashEvent.eventID;
    receipt.stage = DiagnosticStage::crash;
    receipt.category = "native_crash";
    receipt.version = plusPieces.empty() ? "unknown" : plusPieces[0];
    // The event's own `dist` wins over the build read from the release text.
    receipt.build = crashEvent.dist ? *crashEvent.dist : plusPieces.size() > 1 ? plusPieces[1] : "unknown";
    receipt.timestamp = crashEvent.timestamp ? *crashEvent.timestamp : now_();
    // The client keeps the crash event for sending only where it keeps reports.
    receipt.reportKept = keepsReports_();

    const std::lock_guard guard(lock_);
    storedLatest_ = receipt;
    if (persist_) persist_(receipt);
    return receipt;
}

std::optional<DiagnosticReceipt> DivorDiagnostics::storedLatest() const {
    // A receipt restored from an earlier run of this build is as kept as
    // this run's reports.
    const bool kept = keepsReports_();
    std::optional<DiagnosticReceipt> latest;
    {
        const std::lock_guard guard(lock_);
        latest = storedLatest_;
    }
    // The answer is put on the copy handed out, and the stored receipt is left as it was.
    if (latest) latest->reportKept = kept;
    return latest;
}

// Clears memory alone. A persisted copy is the owner's to remove, as
// DivorDiagnosticsRuntime::forgetReceipts does.
void DivorDiagnostics::forget() {
    const std::lock_guard guard(lock_);
    receipts_.clear();
    storedLatest_.reset();
}
