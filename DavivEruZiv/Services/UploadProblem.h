#pragma once
// Why an upload or a client-event delivery stopped, in the words the
// participant application remembers per collection, and the only source of
// participant-facing upload texts. Texts follow the interface language at
// the moment they are read; an error's own text appears in them only as the
// named detail of a stop (an id, a path, the system's reason), never as the
// sentence itself. Main thread for the texts; classification is pure.
#include <exception>
#include <string>
#include <utility>
#include <variant>

struct UploadProblem {
    // A refusal by the server that is not an authorization refusal.
    struct Rejected {
        int status;
        bool operator==(const Rejected&) const = default;
    };
    // The server could not be reached.
    struct Network {
        bool operator==(const Network&) const = default;
    };
    // The credential was refused: the participant must sign in again.
    struct Authorization {
        bool operator==(const Authorization&) const = default;
    };
    // Anything else: local files, stored state, unexpected answers. Each
    // stop says which, with its detail (escaped for one line); `unnamed` is
    // only a stop that gave no reason at all.
    struct LocalData {
        enum class Why {
            unnamed,
            // The folder's recording is not of the collection the server
            // holds for it (a claim answered with another collection or
            // without consent, a manifest of another session).
            foreignRecording,
            sessionMissing,    // detail: the folder
            configUnreadable,  // detail: why
            recordUnreadable,  // detail: the record and the error; kept for the next attempt
            busy,              // detail: the folder another upload holds
            serverStatus,      // detail: the status the server left it at
            // An answer of the server that could not be read (not the
            // protocol's, too long, a part without its ETag). No detail: its
            // bytes are the server's, for the log only.
            serverAnswer,
            other,             // detail: the error's own text
        };
        Why why = Why::unnamed;
        std::string detail;
        bool operator==(const LocalData&) const = default;
    };
    // A library the transfer needs could not be opened: it went missing or
    // was damaged after the start. Nothing reaches the server until its
    // package is reinstalled, so nothing is retried by itself.
    struct MissingLibrary {
        std::string fileName;
        std::string packageName;
        // The function it opened without; empty when it did not open.
        std::string function = {};
        bool operator==(const MissingLibrary&) const = default;
    };
    // A file of the session folder the upload does not read: a link, a FIFO,
    // a device or a folder in its place, or a file changed since it was
    // planned. Nothing of it was sent; what is wrong with it stays wrong
    // until someone looks, so nothing is retried by itself.
    struct SessionFile {
        enum class Why { link, notRegular, changed, unreadable };
        std::string relativePath;
        Why why;
        bool operator==(const SessionFile&) const = default;
    };
    using Case = std::variant<Rejected, Network, Authorization, LocalData, MissingLibrary, SessionFile>;

    static UploadProblem rejected(int status) { return {Rejected{status}}; }
    static UploadProblem network() { return {Network{}}; }
    static UploadProblem authorization() { return {Authorization{}}; }
    static UploadProblem localData() { return {LocalData{}}; }
    static UploadProblem localData(LocalData::Why why, std::string detail) {
        return {LocalData{why, std::move(detail)}};
    }
    static UploadProblem missingLibrary(std::string fileName, std::string packageName, std::string function = {}) {
        return {MissingLibrary{std::move(fileName), std::move(packageName), std::move(function)}};
    }
    static UploadProblem sessionFile(std::string relativePath, SessionFile::Why why) {
        return {SessionFile{std::move(relativePath), why}};
    }

    // First match: a library that cannot be opened; a session file the
    // upload does not read or that changed after parts of it were sent; a
    // refusal that needs a new sign-in; a control-plane or onboarding
    // refusal with its status; a transfer that reached no server; everything
    // else (a cancelled request included) is local data, named by the
    // upload's own refusal where it has one and otherwise by the error's
    // text.
    static UploadProblem classify(const std::exception& error);
    // A missing error or one that is no std::exception is local data.
    static UploadProblem classify(const std::exception_ptr& error);

    // Network trouble and statuses 408, 425, 429 and 500 to 599.
    bool canRetryAutomatically() const;

    // The upload card's one-line headline and detail.
    std::string shortTitle() const;
    std::string shortDetail() const;
    // The longer text that opens the workspace's upload notice.
    std::string participantExplanation() const;

    Case value;
    bool operator==(const UploadProblem&) const = default;
};
