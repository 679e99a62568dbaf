#pragma once
// Where the participant's campaign survives restarts: the keychain, a file
// named in the environment, or memory. Every load reads the store again and
// every save replaces the whole record. Blocking calls; one at a time.
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DivorMacCore/Campaign/CollectionCampaign.h"
#include "DivorMacCore/Foundation/Log.h"

class CollectionCampaignStoring {
public:
    virtual ~CollectionCampaignStoring() = default;

    virtual void save(const CollectionCampaign& campaign) = 0;
    // None when nothing is stored.
    virtual std::optional<CollectionCampaign> load() = 0;
    virtual void clear() = 0;
    // For a record that load() found unreadable: moves it out of load()'s
    // way, keeping it where the store can (never deleting it outright; a
    // sign-out removes it, see CollectionCampaignStore::removeSetAsideRecords),
    // and says where it went, for a log line. After it, load() finds nothing.
    virtual std::string setAsideUnreadable() = 0;
    // For logs and diagnostics.
    virtual std::string describesLocation() const = 0;
};

namespace CollectionCampaignStore {

inline const std::string fileOverrideEnvironmentKey = "ZORUZO_DIVOR_CAMPAIGN_FILE";

// A file store when the override names a file (an empty value counts as
// unset), else the keychain store under its default service and account.
std::shared_ptr<CollectionCampaignStoring> resolve(const std::map<std::string, std::string>& environment);
bool usesKeychain(const std::map<std::string, std::string>& environment);

// The campaign records that setAsideUnreadable set aside and that are still
// kept, sorted: the names beside the configured file ("<name>.unreadable",
// "<name>.unreadable-2" and on, "<name>.unreadable-" and hexadecimal digits;
// a folder set aside where the file stood is no record and is not named),
// or the keyring's set-aside account. Reads only, so that a sign-out can ask
// before it removes anything. A folder that cannot be listed passes its file
// system error on; the keyring's failures are CollectionTokenStoreError.
std::vector<std::string> setAsideRecords(const std::map<std::string, std::string>& environment);

// Removes the set-aside records that setAsideRecords named: a sign-out leaves
// no copy of the participant's sign-in or consent behind. A name of no
// set-aside record is refused with std::invalid_argument. Every one is
// tried: the first failure is thrown after the last.
void removeSetAsideRecords(const std::vector<std::string>& names,
                           const std::map<std::string, std::string>& environment);

}  // namespace CollectionCampaignStore

namespace CollectionIdentitySession {

// Forgets who is signed in here, wholly or not at all: the collection token
// first, then the campaign. When the token cannot be read or cleared, nothing
// is removed; when the campaign cannot be cleared, the token read before is
// saved back, so the participant stays signed in to try again rather than
// half signed out. The first store error is thrown; should the token not go
// back either, one line says so (the participant is then signed out here as
// far as every start can tell, and the next claim replaces the token).
template <typename TokenStore>
void clearLocalIdentity(CollectionCampaignStoring& campaignStore, TokenStore& tokenStore) {
    const auto token = tokenStore.load();
    tokenStore.clear();
    try {
        campaignStore.clear();
    } catch (...) {
        if (token) {
            try {
                tokenStore.save(*token);
            } catch (const std::exception& failure) {
                Log::app("sign-out: the collection token could not be put back after the campaign stayed (" +
                         Log::escaped(failure.what()) + ")");
            }
        }
        throw;
    }
}

}  // namespace CollectionIdentitySession
