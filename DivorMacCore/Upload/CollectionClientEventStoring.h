#pragma once
// The outbox of client events as those who file events and read them back
// see it. CollectionClientEventStore keeps it on disk; a test stands in one
// that fails where a disk would.
#include <vector>

#include "DivorMacCore/ControlPlane/CollectionClientEvent.h"

class CollectionClientEventStoring {
public:
    virtual ~CollectionClientEventStoring() = default;

    // Writes the event once; saving an equal event again changes nothing.
    virtual void save(const CollectionClientEvent& event) const = 0;
    // Every stored event; throws when the outbox cannot be read.
    virtual std::vector<CollectionClientEvent> pendingEvents() const = 0;
};
