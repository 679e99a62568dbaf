/*
 * Keeps client events as one JSON file each, named after the event's id, so the file name is the
 * key for saving, matching and removing. Saving writes a file, listing decodes them all in name
 * order, and draining sends each listed event and deletes its file only after the send returned.
 * Files that fail to decode are renamed out of the listing's reach. The folder on disk is the only
 * state, so each call sees what earlier ones left.
 */
#include "DivorMacCore/Upload/CollectionClientEventStore.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "DivorMacCore/Foundation/JSONText.h"
#include "DivorMacCore/Foundation/Log.h"
#include "DivorMacCore/Foundation/LocalJSONFile.h"
#include "DivorMacCore/Foundation/SecureFiles.h"
#include "DivorMacCore/Upload/SessionFolderListing.h"
#include "DivorMacCore/Foundation/WireJSON.h"

namespace fs = std::filesystem;

namespace {

CollectionClientEventError invalidStore(std::string message) {
    return CollectionClientEventError(CollectionClientEventError::Kind::invalid, std::move(message));
}

// Accepts "evt_" plus 32 lower-case hex digits, 36 characters in all. Such an id holds no slash or
// dot, so a path built from it stays inside the folder.
bool isEventID(const std::string& eventID) {
    constexpr std::string_view prefix = "evt_";
    if (!eventID.starts_with(prefix) || eventID.size() != prefix.size() + 32) return false;
    return std::all_of(eventID.begin() + static_cast<std::ptrdiff_t>(prefix.size()), eventID.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Reading goes through the file system's own errors so that a set-aside line
// says what was wrong with the file.
std::string readStoreFile(const fs::path& file) {
    return LocalJSONFile::read(file, LocalJSONFile::shortRecordBytes);
}

// Throws on any failure and leaves the file alone: save passes the error to its caller, while
// pendingEvents answers it by setting the file aside.
CollectionClientEvent decodeFile(const fs::path& file) {
    const auto document = JSONText::parse(readStoreFile(file));
    if (!document) throw WireDecodingError("the file is not JSON");
    return CollectionClientEvent::fromJSON(*document);
}

// The suffix is appended, not swapped in: "a.json" becomes "a.json.bad", whose extension is no
// longer ".json", so later listings skip it. A failed rename is only logged, and the next listing
// tries the file again.
void setAside(const fs::path& file, const std::string& why) {
    auto target = file;
    target += CollectionClientEventStore::setAsideSuffix;
    std::error_code error;
    fs::rename(file, target, error);
    if (error) {
        Log::app("client event file " + Log::escaped(file.filename().string()) +
                 " is unreadable and could not be set aside (" + error.message() + "): " + Log::escaped(why));
        return;
    }
    Log::app("client event file " + Log::escaped(file.filename().string()) + " set aside as " +
             Log::escaped(target.filename().string()) + ": " + Log::escaped(why));
}

}  // namespace

// The empty last part gives the path a trailing separator. One parent_path() therefore only strips
// that separator, and it takes two to reach discarded_sessions.
CollectionClientEventStore::CollectionClientEventStore(const fs::path& dataRoot)
    : directory_(dataRoot / "discarded_sessions" / directoryName / "") {}

void CollectionClientEventStore::save(const CollectionClientEvent& event) const {
    // The folders lie in the data folder: entered without following a link.
    const fs::path discarded = directory_.parent_path().parent_path();
    // Outermost first: the data folder must exist before the two folders inside it can be entered.
    SecureFiles::createPrivateDirectories(discarded.parent_path());
    SecureFiles::enterPrivateDirectory(discarded);
    SecureFiles::enterPrivateDirectory(directory_);
    std::error_code ignored;
    fs::permissions(directory_, SecureFiles::folderMode, fs::perm_options::replace, ignored);

    const auto target = directory_ / (event.eventID + ".json");
    // Readers accept any key order; the system's one compact encoding is used.
    const auto bytes = JSONText::compact(event.toJSON());
    // The link itself is examined, so even a dangling link counts as present. The comparison is
    // between decoded events, so a stored file with other key order or spacing still matches.
    if (fs::exists(fs::symlink_status(target))) {
        const auto stored = decodeFile(target);
        if (stored == event) return;
        throw invalidStore("event_id " + event.eventID + " already names another event");
    }
    SecureFiles::writeAtomically(target, bytes);
    fs::permissions(target, SecureFiles::fileMode, fs::perm_options::replace, ignored);
}

std::vector<CollectionClientEvent> CollectionClientEventStore::pendingEvents() const {
    std::error_code error;
    if (!fs::exists(fs::symlink_status(directory_, error))) return {};
    // Never listed through a link: its files would be set aside wherever it points.
    const fs::path discarded = directory_.parent_path().parent_path();
    SecureFiles::enterPrivateDirectory(discarded);
    SecureFiles::enterPrivateDirectory(directory_);

    std::vector<fs::path> files;
    // Paths are gathered before any file is decoded, so no file is renamed while the folder is
    // still being iterated.
    for (auto iterator = fs::directory_iterator(directory_); iterator != fs::directory_iterator(); ++iterator) {
        const auto name = iterator->path().filename().string();
        if (name.empty() || name.front() == '.') continue;
        if (iterator->path().extension() != ".json") continue;
        files.push_back(iterator->path());
    }
    // Directory iteration has no defined order; sorting makes the order of sending repeatable.
    std::stable_sort(files.begin(), files.end(),
                     [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });

    std::vector<CollectionClientEvent> events;
    for (const auto& file : files) {
        try {
            auto event = decodeFile(file);
            // remove() derives the file name from the event id, so an event under another name
            // would be sent but its file never deleted. The throw is caught just below and sets
            // the file aside.
            if (file.stem().string() != event.eventID) {
                throw invalidStore("file name does not match event_id " + event.eventID);
            }
            events.push_back(std::move(event));
        } catch (const std::exception& failure) {
            // One damaged file must not hold back every other event, and with
            // them every upload that waits for the outbox to drain.
            setAside(file, failure.what());
        }
    }
    return events;
}

// Reads the whole outbox on each call and, through pendingEvents, may also set damaged files
// aside.
bool CollectionClientEventStore::hasPendingEvent(const std::string& collectionID) const {
    const auto events = pendingEvents();
    return std::any_of(events.begin(), events.end(),
                       [&](const CollectionClientEvent& event) { return event.collectionID == collectionID; });
}

void CollectionClientEventStore::remove(const std::string& eventID) const {
    if (!isEventID(eventID)) throw invalidStore("refusing to remove an invalid event_id");
    const auto target = directory_ / (eventID + ".json");
    std::error_code error;
    // An event already gone is no error, so removing twice is harmless; a deletion that fails does
    // throw.
    if (!fs::exists(fs::symlink_status(target, error))) return;
    fs::remove(target);
}

// Works on a list taken at the start, so events saved meanwhile wait for the next drain. If the
// second of three sends fails, the first and third are still removed and the second's exception is
// thrown at the end. A failed removal counts as a failure too: that event was sent but stays
// stored, so it can be sent again.
void CollectionClientEventStore::drain(const std::function<void(const CollectionClientEvent&)>& send) const {
    std::exception_ptr firstFailure;
    for (const auto& event : pendingEvents()) {
        try {
            send(event);
            remove(event.eventID);
        } catch (...) {
            if (!firstFailure) firstFailure = std::current_exception();
        }
    }
    if (firstFailure) std::rethrow_exception(firstFailure);
}
