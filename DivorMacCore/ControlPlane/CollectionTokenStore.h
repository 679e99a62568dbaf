#pragma once
// Where the collection token lives: the desktop keyring by default, or JSON
// files when ZORUZO_DIVOR_TOKEN_FILE names one (a development setting). The
// caller passes the process environment; nothing here reads it.
#include <map>
#include <memory>
#include <string>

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

}  // namespace CollectionTokenStore
