#pragma once
// The application's own error-report client. Captured events are completed
// from the scope (tags, the last breadcrumbs, contexts, release), passed
// through the before-send hook before anything of them is written, and kept
// as files in the outbox; a named sender thread ("divor-reports") posts them
// one by one as JSON to the endpoint. An answer of 2xx deletes the event;
// no answer, 408, 429 and 5xx keep it, and the sender tries again at the next
// capture or the next start; any other 4xx drops it with a log line. The
// endpoint holds the service's client key and never reaches a log line.
//
// With the crash handler on, a crash of this run becomes a record that the
// next start turns into a crash event: the last-run callback gets it, then it
// is captured like any other.
//
// capture, setTag and addBreadcrumb: any thread. start and close: once each,
// from one thread; the hooks run on the capturing thread.
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "DavivEruZiv/Diagnostics/ErrorReporter.h"
#include "DivorMacCore/ControlPlane/HTTPTransport.h"
#include "DivorMacCore/ControlPlane/UploadCancellationToken.h"

// What the sender does with an event after an answer.
enum class ErrorReportDelivery { delivered, keep, drop };

// 2xx delivered; 408, 429, 5xx and anything but another 4xx kept; other 4xx dropped.
ErrorReportDelivery errorReportDelivery(int statusCode);

class ErrorReportClient final : public ErrorReporter {
public:
    using Clock = std::function<ErrorReportTime()>;

    // `transport` sends the events and watches `cancellation`, which close()
    // sets. `now` stamps events and breadcrumbs that carry no time.
    ErrorReportClient(std::shared_ptr<ControlPlaneTransport> transport,
                      std::shared_ptr<UploadCancellationToken> cancellation, Clock now = nullptr);
    // The libcurl transport with a 30-second wait for data.
    static std::unique_ptr<ErrorReportClient> live();

    ~ErrorReportClient() override;
    ErrorReportClient(const ErrorReportClient&) = delete;
    ErrorReportClient& operator=(const ErrorReportClient&) = delete;

    // Throws std::logic_error when started before.
    void start(ErrorReporterOptions options) override;
    std::string capture(ErrorReportEvent event) override;
    void setTag(const std::string& key, const std::string& value) override;
    void addBreadcrumb(ErrorReportBreadcrumb breadcrumb) override;
    void close() override;

    // Asks the sender for a pass over every stored event and waits for it,
    // at most `timeout`; true when the pass ended in time (whatever the
    // server answered).
    bool flush(std::chrono::milliseconds timeout);

    bool isSending() const override;

private:
    enum class State { idle, running, closed };
    struct Sender;

    void recoverCrash(std::optional<ErrorReportEvent>& crashEvent);
    void installCrashHandler();
    void updateCrashIndices(const std::string& key, const std::string& value);

    std::shared_ptr<ControlPlaneTransport> transport_;
    std::shared_ptr<UploadCancellationToken> cancellation_;
    Clock now_;

    mutable std::mutex lock_;
    State state_ = State::idle;
    ErrorReporterOptions options_;
    std::map<std::string, std::string> tags_;
    std::deque<ErrorReportBreadcrumb> breadcrumbs_;
    bool crashHandlerInstalled_ = false;
    // Shared with the sender thread, which may outlive a close() that gave
    // up waiting for a stalled transfer.
    std::shared_ptr<Sender> sender_;
};
