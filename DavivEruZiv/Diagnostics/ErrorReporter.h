#pragma once
// The seam between the diagnostics and whatever reports errors: start with
// options, capture an event, set a scope tag, add a breadcrumb, close. The
// application's own client (ErrorReportClient) stands behind it; tests put a
// recording fake in its place.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "DavivEruZiv/Diagnostics/ErrorReportEvent.h"

struct ErrorReporterOptions {
    // Where events are sent, with the service's client key in it; checked like
    // a control-plane address. Empty (or refused): nothing is sent, and no
    // event is kept for sending.
    std::string endpoint;
    // Plain http to this machine only (tests and development).
    bool allowInsecureLoopback = false;
    // The private folder (0700) that holds unsent events and the crash record.
    std::filesystem::path outbox;
    std::string release;
    std::string dist;
    std::string environment = "production";
    bool crashHandler = true;
    std::size_t maximumBreadcrumbs = 24;
    std::size_t maximumCachedEvents = 30;
    // How long close() may wait for the sender.
    std::chrono::milliseconds shutdownTime{1000};
    // Runs on every event before anything of it is written; none drops it.
    std::function<std::optional<ErrorReportEvent>(const ErrorReportEvent&)> beforeSend;
    // Runs on every breadcrumb before it joins the scope; none drops it.
    std::function<std::optional<ErrorReportBreadcrumb>(const ErrorReportBreadcrumb&)> beforeBreadcrumb;
    // The scope's tags at start.
    std::map<std::string, std::string> initialTags;
    // Contexts every event carries (context name to its values), such as "os"
    // and "device"; an event's own context of the same name wins.
    std::map<std::string, std::map<std::string, std::string>> contexts;
    // The values the tags "lifecycle_phase" and "diagnostic_stage" can take,
    // in a fixed order: a crash record keeps a tag as its index in the list.
    std::vector<std::string> phaseNames;
    std::vector<std::string> stageNames;
    // Told once at start, on the starting thread, whether the previous run
    // crashed: with that run's crash event (before the before-send hook),
    // or with none.
    std::function<void(const std::optional<ErrorReportEvent>& crashEvent)> lastRunStatus;
};

class ErrorReporter {
public:
    virtual ~ErrorReporter() = default;

    // Once per reporter.
    virtual void start(ErrorReporterOptions options) = 0;
    // Completes the event from the scope, passes it through the before-send
    // hook and hands it on; returns its identifier. Any thread.
    virtual std::string capture(ErrorReportEvent event) = 0;
    virtual void setTag(const std::string& key, const std::string& value) = 0;
    virtual void addBreadcrumb(ErrorReportBreadcrumb breadcrumb) = 0;
    // Ends sending within the options' shutdown time; unsent events stay.
    virtual void close() = 0;
    // Whether captured events are kept and sent (a usable endpoint and a
    // writable outbox); known once started.
    virtual bool isSending() const = 0;
};
