#pragma once
// Reports a failure once to the error service as a handled error event and
// gives the participant a receipt naming that event, so what the participant
// copies can be matched with what arrived. Failures that are no failures
// (cancellations, a declined consent) are not reported; the same failure
// (stage, category and camera details) is reported once per 300 seconds from
// its first report, and its repeats get the first receipt. A crash of the
// previous run gets a receipt of its own.
//
// Any thread: one lock guards the receipts from the look-up of a failure to
// the persisting of its receipt, so two reports of one failure at once give
// one event; the event is handed on after the lock is released.
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "DavivEruZiv/Diagnostics/DiagnosticReceipt.h"
#include "DavivEruZiv/Diagnostics/DiagnosticStage.h"
#include "DavivEruZiv/Diagnostics/ErrorReportEvent.h"
#include "DivorMacCore/Foundation/CollectorBuildInfo.h"

class DivorDiagnostics final {
public:
    using Clock = std::function<DiagnosticReceipt::Date()>;
    using Persist = std::function<void(const DiagnosticReceipt&)>;
    using Send = std::function<void(const ErrorReportEvent&)>;
    // Whether what `send` is given is kept to be sent (the build has an
    // error-report service and this run may use it).
    using KeepsReports = std::function<bool()>;

    static constexpr std::chrono::seconds repeatWindow{300};
    static constexpr std::size_t maximumRemembered = 64;

    // `now`: the current date when empty. `restored`: the latest receipt of
    // an earlier run, until the first report replaces it. `keepsReports`:
    // kept when empty. Every receipt handed out says whether this run keeps
    // its reports.
    DivorDiagnostics(CollectorBuildInfo build, Clock now, std::optional<DiagnosticReceipt> restored, Persist persist,
                     Send send, KeepsReports keepsReports = nullptr);

    // The receipt of the report, or none when the failure is not reported.
    std::optional<DiagnosticReceipt> report(const std::exception& error, DiagnosticStage stage);
    std::optional<DiagnosticReceipt> report(const std::exception_ptr& error, DiagnosticStage stage);

    // A receipt for the previous run's (scrubbed) crash event; nothing is sent:
    // the error-report client delivers that event itself.
    DiagnosticReceipt rememberCrash(const ErrorReportEvent& crashEvent);

    // The most recent receipt, repeats and crashes included.
    std::optional<DiagnosticReceipt> storedLatest() const;

    // The participant signed out: their receipts, the latest included, are
    // no one else's, and the next participant's failures are reported anew.
    void forget();

    // The short category an error is reported with, or none for failures
    // that are never reported.
    static std::optional<std::string> category(const std::exception& error);

private:
    CollectorBuildInfo build_;
    Clock now_;
    Persist persist_;
    Send send_;
    KeepsReports keepsReports_;
    mutable std::mutex lock_;
    std::map<std::string, DiagnosticReceipt> receipts_;
    std::optional<DiagnosticReceipt> storedLatest_;
};
