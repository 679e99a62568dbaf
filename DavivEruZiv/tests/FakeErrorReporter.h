#pragma once
// An error reporter that keeps what it is given: its options, tags,
// breadcrumbs and captured events. Its start tells the last-run callback the
// crash event it was set up with, as the real client does.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "DavivEruZiv/Diagnostics/ErrorReporter.h"

class FakeErrorReporter final : public ErrorReporter {
public:
    void start(ErrorReporterOptions startOptions) override {
        options = std::move(startOptions);
        ++starts;
        if (options.lastRunStatus) options.lastRunStatus(crashOfLastRun);
    }
    std::string capture(ErrorReportEvent event) override {
        captured.push_back(event);
        return event.eventID;
    }
    void setTag(const std::string& key, const std::string& value) override { tags[key] = value; }
    void addBreadcrumb(ErrorReportBreadcrumb breadcrumb) override { breadcrumbs.push_back(std::move(breadcrumb)); }
    void close() override { ++closes; }
    bool isSending() const override { return sending; }

    std::optional<ErrorReportEvent> crashOfLastRun;
    bool sending = true;
    ErrorReporterOptions options;
    int starts = 0;
    int closes = 0;
    std::vector<ErrorReportEvent> captured;
    std::map<std::string, std::string> tags;
    std::vector<ErrorReportBreadcrumb> breadcrumbs;
};
