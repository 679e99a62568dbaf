#pragma once
// What the upload coordinator is doing at one moment, as the workspace reads
// it: the scanned queue, the session being uploaded, why transfers stopped
// and who waits for a new sign-in. A plain value.
#include <map>
#include <optional>
#include <set>
#include <string>

#include "DavivEruZiv/Services/UploadProblem.h"
#include "DivorMacCore/Upload/UploadQueue.h"

struct UploadActivitySnapshot {
    // Absent when the scan yields none (no saved campaign).
    std::optional<UploadQueueSnapshot> queue;
    std::optional<QueuedCollection> active;
    // By collection id.
    std::map<std::string, UploadProblem> failures;
    std::set<std::string> authorizationBlocked;
    bool deliveringEvents = false;
    std::optional<UploadProblem> eventQueueProblem;

    // The one problem to show: a needed sign-in, else the event queue's
    // problem, else the failure of the collection id that sorts first.
    std::optional<UploadProblem> problem() const;

    // While nothing runs, the stopped upload whose failure problem() names,
    // when that problem is one the coordinator retries by itself (the
    // connection dropped): its queue item, whose folder's record still holds
    // the parts the server confirmed before the stop.
    std::optional<QueuedCollection> waitingUpload() const;

    bool operator==(const UploadActivitySnapshot&) const = default;
};
