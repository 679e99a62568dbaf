#pragma once
// Where the collection token lives: the desktop keyring by default, or JSON
// files when ZORUZO_DIVOR_TOKEN_FILE names one (a development setting). The
// caller passes the process environment; nothing here reads it.
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "DivorMacCore/ControlPlane/CollectionToken.h"

namespace CollectionTokenStore {

inline const std::string fileOverrideEnvironmentKey = "ZORUZO_DIVOR_TOKEN_FILE";

using Environment = std::map<std::string, std::string>;

// The store of the current identity: the file named by the variable (a
// relative path is taken from the current folder), or the keyring's account "current".
std::unique_ptr<CollectionTokenStoring> resolve(const Environment& environment);

// The store of one collection: a file beside the configured one, named by its
// name, "." and the id's UTF-8 bytes in lowercase hexadecimal, so that any id
// gives one distinct, valid file name; or the keyring's account "collection:" + id.
std::unique_ptr<CollectionTokenStoring> resolve(const std::string& collectionID, const Environment& environment);

bool usesKeychain(const Environment& environment);

// The ids of the collections that have a store of their own now, sorted:
// the files beside the configured one named as above (nothing when their
// folder is missing), or the keyring's "collection:" accounts. A folder that
// cannot be listed passes its file system error on; the keyring's failures
// are CollectionTokenStoreError.
std::vector<std::string> storedCollectionIDs(const Environment& environment);

// Clears the stores of these collections. Every store is tried: the first
// failure is thrown after the last.
void clearStores(const std::vector<std::string>& collectionIDs, const Environment& environment);

// Clears the store of every collection that has one, except those in
// `kept`, and returns the ids cleared. Every store is tried: the first
// failure is thrown after the last.
std::vector<std::string> clearCollectionStores(const std::set<std::string>& kept, const Environment& environment);

// Looks at the store of the current identity and at those of the
// collections (every file beside the configured one named as above, whatever
// it is, or the keyring's items) and sets aside each whose record can never
// be read as it is (see CollectionTokenStoreError::isUnreadableForGood: a
// link, a folder, a FIFO, bytes or an item that do not decode), telling
// `line` of each in one line that names it, why, and where it went, so that
// the next claim starts from none and nothing is lost. Nothing is opened in a
// way that could wait on a FIFO. A store that cannot be read now for a
// reason that may pass (an I/O error, a refused open, a keyring refusal), a
// folder that cannot be listed and a set-aside that fails leave what they
// concern where it is: every store is looked at, then the first such failure
// is thrown.
void setAsideUnreadable(const Environment& environment, const std::function<void(const std::string&)>& line);

// The tokens setAsideUnreadable has set aside and that are still kept, the
// current identity's and every collection's, sorted: the file names beside
// the configured file ("<name>.unreadable", "<name>.<hex>.unreadable-2",
// ...; a folder set aside where a token file stood is no token and is not
// named), or the keyring's set-aside accounts. Reads only, so that a sign-out
// can ask before it removes anything. A folder that cannot be listed passes
// its file system error on; the keyring's failures are CollectionTokenStoreError.
std::vector<std::string> setAsideTokens(const Environment& environment);

// Removes the set-aside tokens that setAsideTokens named: a sign-out leaves
// no copy of a token behind. A name of no set-aside token is refused with
// std::invalid_argument. Every one is tried: the first failure is thrown
// after the last.
void removeSetAsideTokens(const std::vector<std::string>& names, const Environment& environment);

}  // namespace CollectionTokenStore
