#pragma once
// What many crashes leave for a start to find: folders of recordings that
// never wrote their configuration (labels.csv with its header alone), beside
// client events still waiting in the outbox, each padded with spaces to a
// size of its own. Built in the test that uses them.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>

#include "DivorMacCore/ControlPlane/CollectionClientEvent.h"
#include "DivorMacCore/Foundation/JSONText.h"
#include "DivorMacCore/Upload/CollectionClientEventStore.h"

struct StartLeftovers {
    const char* name;
    int folders;
    int events;
    std::size_t eventBytes;
};

inline void PrintTo(const StartLeftovers& leftovers, std::ostream* out) { *out << leftovers.name; }

// What one folder may cost a start to look at, twice, and to set aside: its
// header and the few small reads around it.
inline constexpr std::uint64_t readingPerLeftoverFolder = 4 * 1024;

// Lays the leftovers under `dataRoot` and returns the bytes of the stored
// events, which a start has to read once.
inline std::uint64_t layStartLeftovers(const std::filesystem::path& dataRoot, const StartLeftovers& leftovers) {
    const std::string header = "frame_id,timestamp,target_x,target_y,mode,head_bucket,is_valid,bg_type\n";
    for (int i = 0; i < leftovers.folders; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "col_%016x", static_cast<unsigned>(i));
        const std::filesystem::path folder = dataRoot / "sessions" / name;
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "labels.csv", std::ios::binary) << header;
    }
    const CollectionClientEventStore store(dataRoot);
    std::uint64_t eventBytes = 0;
    for (int i = 0; i < leftovers.events; ++i) {
        char identifier[40];
        std::snprintf(identifier, sizeof identifier, "%08X-0000-4000-8000-%012X", static_cast<unsigned>(i),
                      static_cast<unsigned>(i));
        char collection[32];
        std::snprintf(collection, sizeof collection, "col_e%015x", static_cast<unsigned>(i));
        const CollectionClientEvent event(CollectionClientEvent::makeEventID(identifier), collection,
                                          CollectionClientEventOutcome::failed, CollectionClientEventReason::unknown,
                                          std::nullopt);
        store.save(event);
        std::string text = JSONText::compact(event.toJSON());
        text.append(leftovers.eventBytes - std::min(leftovers.eventBytes, text.size()), ' ');
        std::ofstream(store.directory() / (event.eventID + ".json"), std::ios::binary) << text;
        eventBytes += text.size();
    }
    return eventBytes;
}
