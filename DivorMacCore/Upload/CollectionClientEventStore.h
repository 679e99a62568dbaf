#pragma once
// The outbox of client events: one file per event under
// <dataRoot>/discarded_sessions/client_events/, kept until the event was
// delivered. Holds only its folder; no cache, no lock; every call works on
// the disk on the caller's thread.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "DivorMacCore/ControlPlane/CollectionClientEvent.h"
#include "DivorMacCore/Upload/CollectionClientEventStoring.h"

class CollectionClientEventStore final : public CollectionClientEventStoring {
public:
    static inline const std::string directoryName = "client_events";
    // A file that cannot be read as the event it names gets this suffix, so
    // that it stays for inspection but no longer blocks the other events.
    static inline const std::string setAsideSuffix = ".bad";

    // Touches nothing on disk.
    explicit CollectionClientEventStore(const std::filesystem::path& dataRoot);

    const std::filesystem::path& directory() const { return directory_; }

    // Writes the event once; saving an equal event again changes nothing, and
    // a different event under a stored id is refused (invalid).
    void save(const CollectionClientEvent& event) const override;

    // Every stored event, by file name. A file that does not read, decode or
    // carry its own event id is set aside and logged, not returned; a folder
    // that cannot be listed, is a link or belongs to another user throws.
    std::vector<CollectionClientEvent> pendingEvents() const override;

    bool hasPendingEvent(const std::string& collectionID) const;

    // Deletes the stored event with that id, if any; an id that could not
    // name an event is refused (invalid) and nothing is touched.
    void remove(const std::string& eventID) const;

    // Hands every stored event to `send` and removes each one sent; a failed
    // send keeps its event. The first failure is thrown after the last event.
    void drain(const std::function<void(const CollectionClientEvent&)>& send) const;

private:
    std::filesystem::path directory_;
};
