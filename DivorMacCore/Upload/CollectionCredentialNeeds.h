#pragma once
// Which collections' stored credentials work still left on this machine
// needs, whoever recorded it: an upload to begin or to finish, a recording
// that a crash cut short and that the next launch reports, a client event
// not yet delivered. A sign-out keeps these and forgets every other, so a
// pending upload can still finish after it. Read from the data directory
// alone; synchronous; any thread.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "DivorMacCore/ControlPlane/CollectionTokenStore.h"

namespace CollectionCredentialNeeds {

// A folder whose upload record cannot be read counts as needing its
// credential, since nothing shows that its upload is done. A sessions folder
// that exists but cannot be listed is FileReadError naming the folder and
// why, and the outbox's own failures pass on: what they hold is then unknown.
std::set<std::string> neededCollectionIDs(const std::filesystem::path& dataRoot);

// The collections with a stored credential of their own, in the stores the
// environment chooses, that neededCollectionIDs does not name, sorted. Reads
// only: a sign-out asks this before it removes anything, so that what cannot
// be read stops it while everything is still in place. The stores' failures
// pass on.
std::vector<std::string> unneededStoredIDs(const std::filesystem::path& dataRoot,
                                           const CollectionTokenStore::Environment& environment);

// Clears the credentials unneededStoredIDs names and returns their ids.
// Nothing is cleared when the needs cannot be read; the stores' failures
// pass on after every store was tried.
std::vector<std::string> forgetUnneeded(const std::filesystem::path& dataRoot,
                                        const CollectionTokenStore::Environment& environment);

}  // namespace CollectionCredentialNeeds
