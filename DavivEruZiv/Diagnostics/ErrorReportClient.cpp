/*
 * Keeps error events as files in an outbox and posts them to the service from one background
 * thread. A captured event is completed with tags, breadcrumbs and contexts, passed through the
 * send hook and stored, and then a pass of the sender is requested; a pass removes the files that
 * were delivered or refused. Starting also turns a crash record of the previous run into an event
 * before the crash handler is installed for this run. The client's lock guards its state, tags and
 * breadcrumbs, and the sender has its own for its counters. A client can be started once, and
 * events captured while it is not running are not kept.
 */
#include "DavivEruZiv/Diagnostics/ErrorReportClient.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <stdexcept>
#include <thread>

#include "DavivEruZiv/Diagnostics/CrashHandler.h"
#include "DavivEruZiv/Diagnostics/CrashRecord.h"
#include "DavivEruZiv/Diagnostics/DiagnosticTags.h"
#include "DavivEruZiv/Diagnostics/ErrorReportOutbox.h"
#include "DivorMacCore/ControlPlane/ControlPlaneURLPolicy.h"
#include "DivorMacCore/ControlPlane/URLSessionTransport.h"
#include "DivorMacCore/Foundation/JSONText.h"
#include "DivorMacCore/Foundation/Log.h"
#include "DivorMacCore/Foundation/SecureFiles.h"

namespace fs = std::filesystem;

namespace {

constexpr double transportTimeoutSeconds = 30;

// The messages quote the files and answers they are about.
void log(const std::string& message) { Log::app("error reports: " + Log::escaped(message)); }

// Our identifiers become file names: 32 lowercase hexadecimal digits only.
bool isWellFormedEventID(const std::string& text) {
    // Such a text holds no dots or path separators, so it cannot name a file elsewhere. An ID with
    // uppercase digits fails as well, and capture() then draws a new one.
    return text.size() == 32 &&
           std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Never the address itself: it carries the service's client key.
std::string describe(ControlPlaneURLPolicy::Violation::Case violation) {
    switch (violation) {
    case ControlPlaneURLPolicy::Violation::Case::missingScheme: return "the endpoint is not an address";
    case ControlPlaneURLPolicy::Violation::Case::unsupportedScheme: return "the endpoint is neither https nor http";
    case ControlPlaneURLPolicy::Violation::Case::insecureSchemeRejected: return "the endpoint is not https";
    case ControlPlaneURLPolicy::Violation::Case::insecureRemoteHostRejected:
        return "plain http goes to this machine only";
    }
    return "the endpoint is refused";
}

// In the names a, b, c the value c gives 2, and a value not in the list gives -1. The crash
// handler is told this number instead of the text.
int indexOf(const std::vector<std::string>& names, const std::string& value) {
    const auto found = std::find(names.begin(), names.end(), value);
    return found == names.end() ? -1 : static_cast<int>(found - names.begin());
}

}  // namespace

// 204 is delivered and 404 is dropped, since sending the same event again would not help. 408 and
// 429 ask for a later attempt and must be tested before the 4xx range that contains them.
// Everything else, such as 302 or 503, keeps the event.
ErrorReportDelivery errorReportDelivery(int statusCode) {
    if (statusCode >= 200 && statusCode < 300) return ErrorReportDelivery::delivered;
    if (statusCode == 408 || statusCode == 429) return ErrorReportDelivery::keep;
    if (statusCode >= 400 && statusCode < 500) return ErrorReportDelivery::drop;
    return ErrorReportDelivery::keep;
}

// The sender thread and what it shares with the client. Passes are counted:
// a capture or a flush asks for one more, the thread finishes them in order.
struct ErrorReportClient::Sender {
    Sender(std::shared_ptr<ControlPlaneTransport> transportValue, std::string endpointValue,
           std::shared_ptr<ErrorReportOutbox> outboxValue)
        : transport(std::move(transportValue)), endpoint(std::move(endpointValue)), outbox(std::move(outboxValue)) {}

    const std::shared_ptr<ControlPlaneTransport> transport;
    const std::string endpoint;
    const std::shared_ptr<ErrorReportOutbox> outbox;

    // Guards `requested`, `completed`, `stopping` and `finished`; `changed` is notified after each
    // change to them. The three pointers and texts above are const and are read without it.
    std::mutex lock;
    std::condition_variable changed;
    std::uint64_t requested = 0;
    std::uint64_t completed = 0;
    bool stopping = false;
    // Set as the last act of run(), so that close() can wait for the thread with a time limit,
    // which a plain join does not offer.
    bool finished = false;
    std::thread thread;
    // Sender thread only: a service that stays away is logged once, not at
    // every retry.
    bool unavailable = false;

    void noteUnavailable(const std::string& why) {
        if (!unavailable) log(why + "; events are kept for later");
        unavailable = true;
    }

    bool isStopping() {
        const std::lock_guard guard(lock);
        return stopping;
    }

    // The number returned stands for this request: it is served once `completed` has reached it,
    // which is what flush() waits for.
    std::uint64_t request() {
        const std::lock_guard guard(lock);
        ++requested;
        changed.notify_all();
        return requested;
    }

    void run() {
        while (true) {
            std::uint64_t target = 0;
            {
                std::unique_lock guard(lock);
                // The condition is tested before sleeping, so a request made while a pass was
                // running is not missed.
                changed.wait(guard, [this] { return stopping || requested > completed; });
                // Stopping wins over outstanding requests; what was not sent stays in the outbox
                // for a later run.
                if (stopping) break;
                // Taken before the pass, because an event stored during it may not be in its file
                // list. With 2 completed and 5 requested, one pass serves 3 to 5; a sixth request
                // made meanwhile leads to another pass.
                target = requested;
            }
            try {
                pass();
            } catch (const std::exception& error) {
                // The events stay in the outbox for the next pass; an
                // exception leaving this thread would end the application.
                log(std::string("events could not be sent: ") + error.what());
            }
            const std::lock_guard guard(lock);
            // Counted even when the pass failed or ended early, so flush() is not left waiting and
            // the loop does not spin while the service is away. Kept events are tried again at the
            // next request, not by a timer.
            completed = std::max(completed, target);
            changed.notify_all();
        }
        const std::lock_guard guard(lock);
        finished = true;
        changed.notify_all();
    }

    // Oldest first; the first event the server cannot take now ends the pass,
    // so events keep their order.
    void pass() {
        for (const fs::path& file : outbox->pending()) {
            // Checked before each file, so that close() need not wait for the whole outbox to be
            // sent.
            if (isStopping()) return;
            const auto body = outbox->read(file);
            if (!body) continue;
            // Left in place, a broken file would be met again by every later pass.
            if (!JSONText::parse(*body)) {
                log("an unreadable stored event was dropped");
                outbox->remove(file);
                continue;
            }
            int status = 0;
            try {
                // The stored bytes are sent as they are: completing and scrubbing the event were
                // done before it was stored.
                status = transport
                             ->send(HTTPRequest("POST", endpoint,
                                                {{"Content-Type", "application/json"},
                                                 {"User-Agent", std::string(ErrorReportSDK::name) + "/" +
                                                                    std::string(ErrorReportSDK::version)}},
                                                *body))
                             .statusCode;
            } catch (const ControlPlaneError& error) {
                // A cancelled transfer comes from closing, not from an outage, and is not logged
                // as one. In both cases the file stays and the pass ends.
                if (!std::holds_alternative<ControlPlaneError::Cancelled>(error.value)) {
                    noteUnavailable("no connection to the service");
                }
                return;
            }
            // An answer that settles the event shows that the service works again, so the next
            // outage is logged anew.
            if (errorReportDelivery(status) != ErrorReportDelivery::keep) unavailable = false;
            switch (errorReportDelivery(status)) {
            case ErrorReportDelivery::delivered: outbox->remove(file); break;
            case ErrorReportDelivery::drop:
                log("the service refused an event with HTTP " + std::to_string(status) + "; it was dropped");
                outbox->remove(file);
                break;
            case ErrorReportDelivery::keep:
                noteUnavailable("the service answered HTTP " + std::to_string(status));
                return;
            }
        }
    }
};

ErrorReportClient::ErrorReportClient(std::shared_ptr<ControlPlaneTransport> transport,
                                     std::shared_ptr<UploadCancellationToken> cancellation, Clock now)
    : transport_(std::move(transport)), cancellation_(std::move(cancellation)), now_(std::move(now)) {
    // capture() and addBreadcrumb() call the clock without testing it, so it must not stay empty.
    if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

std::unique_ptr<ErrorReportClient> ErrorReportClient::live() {
    auto cancellation = std::make_shared<UploadCancellationToken>();
    // The transport and the client share one token, which is how close() can cut a running
    // transfer short.
    auto transport = std::make_shared<URLSessionTransport>(transportTimeoutSeconds, cancellation);
    return std::make_unique<ErrorReportClient>(std::move(transport), std::move(cancellation));
}

ErrorReportClient::~ErrorReportClient() { close(); }

void ErrorReportClient::start(ErrorReporterOptions options) {
    {
        const std::lock_guard guard(lock_);
        // A closed client is refused like a running one: there is no way back to idle.
        if (state_ != State::idle) {
            throw std::logic_error("error reports: start() refused: the client was started before");
        }
        state_ = State::running;
        // The options are written here under the lock, before others can see the client running,
        // and are not changed afterwards. Later code relies on that when it reads them without the
        // lock.
        options_ = std::move(options);
        tags_ = options_.initialTags;
    }

    bool sending = false;
    // An empty endpoint turns sending off without a message, while a refused one is logged with
    // its reason.
    if (!options_.endpoint.empty()) {
        if (const auto violation = ControlPlaneURLPolicy::check(options_.endpoint, options_.allowInsecureLoopback)) {
            log("nothing is sent: " + describe(violation->kind));
        } else {
            sending = true;
        }
    }
    auto outbox = std::make_shared<ErrorReportOutbox>(options_.outbox, options_.maximumCachedEvents);
    bool outboxReady = false;
    // The crash record lives in the same folder, so the folder is prepared even when nothing will
    // be sent.
    if (sending || options_.crashHandler) {
        try {
            outbox->prepare();
            outboxReady = true;
        } catch (const FileWriteError& error) {
            log(std::string("nothing is kept: ") + error.what());
            // Events reach the sender through files, so without an outbox there is nothing it
            // could send.
            sending = false;
        }
    }

    // A crash of the previous run is told even when this run keeps nothing.
    std::optional<ErrorReportEvent> crashEvent;
    // Must come before the handler is installed: both use the same folder, and the previous run's
    // record has to be read and removed first.
    if (!options_.outbox.empty()) recoverCrash(crashEvent);
    if (outboxReady && options_.crashHandler) installCrashHandler();
    std::shared_ptr<Sender> sender;
    if (sending) {
        sender = std::make_shared<Sender>(transport_, options_.endpoint, outbox);
        // The thread holds its own reference to the sender, so the shared state outlives the
        // client if close() has to detach it.
        sender->thread = std::thread([sender] { sender->run(); });
        ::pthread_setname_np(sender->thread.native_handle(), "divor-reports");
        const std::lock_guard guard(lock_);
        // From here on isSending() is true and captured events are stored.
        sender_ = sender;
    }
    // Called without `lock_`, so the callback may use the client, and called with an empty value
    // when there was no crash. It comes before the next line because that moves the event away.
    if (options_.lastRunStatus) options_.lastRunStatus(crashEvent);
    if (crashEvent) capture(std::move(*crashEvent));
    // Whatever earlier runs left unsent.
    if (sender) sender->request();
}

// `crashEvent` is filled when a complete record can be read and parsed. On every other path it
// stays empty, and whatever record was found is removed or the failed removal is logged.
void ErrorReportClient::recoverCrash(std::optional<ErrorReportEvent>& crashEvent) {
    const fs::path record = options_.outbox / CrashHandler::recordName;
    const fs::path partial = options_.outbox / CrashHandler::partialRecordName;
    // Whatever the folder holds under these names (a link, a FIFO, a folder)
    // is dealt with here, not followed.
    const auto present = [](const fs::path& path) {
        std::error_code error;
        // Looks at the entry itself, not at a link's target. If it cannot be examined, the type is
        // not `not_found`, so it counts as present and its removal is tried.
        return fs::symlink_status(path, error).type() != fs::file_type::not_found;
    };
    const auto setAside = [](const fs::path& path) {
        std::error_code error;
        // remove() also returns false when there was nothing to remove, so the error code decides
        // whether to log. It takes away a link rather than its target, and fails on a folder that
        // is not empty.
        if (!fs::remove(path, error) && error) log("a crash record could not be removed (" + error.message() + ")");
    };
    if (present(partial)) {
        log("a crash record cut short was dropped");
        setAside(partial);
    }
    if (!present(record)) return;
    std::string text;
    try {
        text = SecureFiles::readWholeFile(record, CrashRecord::maximumBytes);
    } catch (const FileReadError& failure) {
        log(std::string("a crash record could not be read and was dropped (") + failure.what() + ")");
        setAside(record);
        return;
    }
    // Gone before it is used: whatever the record leads to, the next start
    // does not meet it again.
    setAside(record);
    try {
        const CrashRecord parsed = CrashRecord::parse(text);
        crashEvent = parsed.event(CrashRecord::EventSettings{
            .environment = options_.environment,
            .phaseNames = options_.phaseNames,
            .stageNames = options_.stageNames,
            .buildID = nullptr,
        });
    } catch (const CrashRecordError& failure) {
        log(std::string("a damaged crash record was dropped (") + failure.what() + ")");
    }
}

void ErrorReportClient::installCrashHandler() {
    const auto sha = options_.initialTags.find(std::string(DiagnosticTags::sourceSHA));
    // These texts are handed over once, at installation. Afterwards the client sends the handler
    // just the phase and stage numbers.
    const CrashHandler::RecordHeader header{
        .eventID = ErrorReportSDK::newEventID(),
        .release = options_.release,
        .dist = options_.dist,
        .codeSHA = sha == options_.initialTags.end() ? std::string() : sha->second,
    };
    if (!CrashHandler::install(options_.outbox, header)) {
        log("the crash handler could not be installed");
        return;
    }
    const std::lock_guard guard(lock_);
    crashHandlerInstalled_ = true;
    // Tags set before this point, the initial phase included, were stored but not passed on while
    // the flag was off. Going through them under the lock brings the handler up to date without
    // missing a concurrent setTag().
    for (const auto& [key, value] : tags_) updateCrashIndices(key, value);
}

// The caller holds `lock_`. Keys other than the phase and the stage have no effect here.
void ErrorReportClient::updateCrashIndices(const std::string& key, const std::string& value) {
    if (!crashHandlerInstalled_) return;
    if (key == DiagnosticTags::lifecyclePhase) CrashHandler::setPhase(indexOf(options_.phaseNames, value));
    if (key == DiagnosticTags::diagnosticStage) CrashHandler::setStage(indexOf(options_.stageNames, value));
}

std::string ErrorReportClient::capture(ErrorReportEvent event) {
    // The ID is returned even if the event is not kept. When a malformed one is replaced, the
    // caller's own copy no longer matches, so callers should use the returned value.
    if (!isWellFormedEventID(event.eventID)) event.eventID = ErrorReportSDK::newEventID();
    std::shared_ptr<Sender> sender;
    {
        const std::lock_guard guard(lock_);
        if (state_ != State::running) return event.eventID;
        // emplace() does not overwrite, so a tag set on the event itself wins over the client's.
        for (const auto& [key, value] : tags_) event.tags.emplace(key, value);
        if (!event.breadcrumbs && !breadcrumbs_.empty()) {
            event.breadcrumbs = std::vector<ErrorReportBreadcrumb>(breadcrumbs_.begin(), breadcrumbs_.end());
        }
        for (const auto& [name, values] : options_.contexts) {
            // A context is taken over whole or not at all; values are not merged within one name.
            if (!event.contexts.contains(name)) event.contexts[name] = values;
        }
        if (!event.platform) event.platform = std::string(ErrorReportSDK::platform);
        if (event.sdk.is_null()) {
            event.sdk = {{"name", std::string(ErrorReportSDK::name)},
                         {"version", std::string(ErrorReportSDK::version)}};
        }
        if (!event.release && !options_.release.empty()) event.release = options_.release;
        if (!event.dist && !options_.dist.empty()) event.dist = options_.dist;
        if (!event.environment) event.environment = options_.environment;
        if (!event.timestamp) event.timestamp = now_();
        // Copied under the lock, so that close() may clear `sender_` while this call goes on.
        sender = sender_;
    }
    const std::string identifier = event.eventID;
    std::optional<ErrorReportEvent> kept = std::move(event);
    // Runs outside the lock, so the hook may take its time without blocking other threads. It can
    // change the event or return nothing to drop it.
    if (options_.beforeSend) kept = options_.beforeSend(*kept);
    if (!kept || !sender) return identifier;
    try {
        // The hook may have changed the ID, and the ID names the file, so its form is checked
        // again.
        const std::string eventID = isWellFormedEventID(kept->eventID) ? kept->eventID : identifier;
        sender->outbox->store(eventID, JSONText::compact(kept->toJSON()));
    } catch (const FileWriteError& error) {
        log(std::string("an event could not be kept: ") + error.what());
        return identifier;
    } catch (const JSONEncodingError& error) {
        log(std::string("an event could not be encoded: ") + error.what());
        return identifier;
    }
    // Must follow the store, so that the pass this request leads to finds the file.
    sender->request();
    return identifier;
}

void ErrorReportClient::setTag(const std::string& key, const std::string& value) {
    const std::lock_guard guard(lock_);
    if (state_ != State::running) return;
    tags_[key] = value;
    // Done under the same lock as the tag, so the crash handler's number and `tags_` change
    // together.
    updateCrashIndices(key, value);
}

void ErrorReportClient::addBreadcrumb(ErrorReportBreadcrumb breadcrumb) {
    // Stamped before the hook and the locks, so the time is that of the call.
    if (!breadcrumb.timestamp) breadcrumb.timestamp = now_();
    std::function<std::optional<ErrorReportBreadcrumb>(const ErrorReportBreadcrumb&)> hook;
    {
        const std::lock_guard guard(lock_);
        if (state_ != State::running) return;
        hook = options_.beforeBreadcrumb;
    }
    std::optional<ErrorReportBreadcrumb> kept = std::move(breadcrumb);
    if (hook) kept = hook(*kept);
    if (!kept) return;
    const std::lock_guard guard(lock_);
    // Checked a second time because the lock was released for the hook, and close() may have run
    // in between.
    if (state_ != State::running || options_.maximumBreadcrumbs == 0) return;
    // The oldest breadcrumbs give way: with a maximum of 24, the 25th pushes out the first.
    breadcrumbs_.push_back(std::move(*kept));
    while (breadcrumbs_.size() > options_.maximumBreadcrumbs) breadcrumbs_.pop_front();
}

void ErrorReportClient::close() {
    std::shared_ptr<Sender> sender;
    std::chrono::milliseconds shutdownTime{};
    {
        const std::lock_guard guard(lock_);
        // A second call, such as the destructor's after an explicit close, ends here. A client
        // that was not started becomes closed too, and start() then refuses it.
        if (state_ != State::running) {
            state_ = State::closed;
            return;
        }
        state_ = State::closed;
        if (crashHandlerInstalled_) CrashHandler::uninstall();
        crashHandlerInstalled_ = false;
        // Leaves `sender_` empty, so isSending() is false at once and later captures store
        // nothing.
        sender = std::move(sender_);
        shutdownTime = options_.shutdownTime;
    }
    if (!sender) return;
    {
        const std::lock_guard guard(sender->lock);
        // Set before the transfer is cancelled, so that the thread, once its transfer is cut
        // short, sees the stop and does not begin another.
        sender->stopping = true;
        sender->changed.notify_all();
    }
    if (cancellation_) cancellation_->cancel();
    std::unique_lock guard(sender->lock);
    const bool finished = sender->changed.wait_for(guard, shutdownTime, [&sender] { return sender->finished; });
    guard.unlock();
    if (finished) {
        // `finished` is the thread's last change, so this join has next to nothing to wait for.
        sender->thread.join();
    } else {
        // A transfer that ignores cancellation: the thread keeps the shared
        // state alive and ends on its own; the event stays in the outbox.
        log("the sender did not stop in time and was left to finish");
        sender->thread.detach();
    }
}

// True means that a pass begun after this call has ended, or that there is no sender. It does not
// mean that every event was delivered, since a pass also ends when the service cannot take one.
bool ErrorReportClient::flush(std::chrono::milliseconds timeout) {
    std::shared_ptr<Sender> sender;
    {
        const std::lock_guard guard(lock_);
        sender = sender_;
    }
    if (!sender) return true;
    const std::uint64_t target = sender->request();
    std::unique_lock guard(sender->lock);
    // Waiting also ends when the thread finishes, so a concurrent close() does not cost the full
    // timeout. The second test then tells the two apart: target 6 with 5 completed gives false.
    return sender->changed.wait_for(guard, timeout,
                                    [&] { return sender->completed >= target || sender->finished; }) &&
           sender->completed >= target;
}

bool ErrorReportClient::isSending() const {
    const std::lock_guard guard(lock_);
    // Says that a usable endpoint and outbox were found and the client is not closed, not that the
    // service is answering.
    return sender_ != nullptr;
}
