#pragma once
// The seams between the update manager and whatever installs updates: the
// driver the manager starts and asks to check, and the questions the updater
// asks back (which channels, may a check run, may a found update proceed).
// Main thread only, both ways.
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

// A refused or failed update step: an error domain, a code and the text shown
// for it (what()).
struct UpdateError : std::runtime_error {
    UpdateError(std::string errorDomain, int errorCode, const std::string& description)
        : std::runtime_error(description), domain(std::move(errorDomain)), code(errorCode) {}
    std::string domain;
    int code;
};

class UpdaterDriving {
public:
    virtual ~UpdaterDriving() = default;
    // False when something else updates the program (the system's package
    // manager): there is nothing to check here, and a check says so.
    virtual bool checksForUpdates() const = 0;
    // False while the updater cannot start a check (one is running).
    virtual bool canCheckForUpdates() const = 0;
    virtual void startUpdater() = 0;
    // The participant's own check; the updater shows its own windows.
    virtual void checkForUpdates() = 0;
};

// What the updater asks its delegate, for its own background checks as well
// as the participant's.
class UpdaterDelegate {
public:
    virtual ~UpdaterDelegate() = default;
    virtual std::set<std::string> allowedChannels() const = 0;
    // Throws UpdateError to refuse the check; the updater keeps the error.
    virtual void mayPerformUpdateCheck() = 0;
    // Throws UpdateError to stop a found update from proceeding.
    virtual void shouldProceedWithUpdate() = 0;
    virtual void didFinishUpdateCycle(const std::optional<UpdateError>& error) = 0;
};
