#pragma once
// The token kept as one item of the desktop keyring (Secret Service), under a
// service and an account fixed at creation. Each call is one blocking
// keyring operation on the caller's thread; the store itself holds no state.
#include <string>
#include <vector>

#include "DivorMacCore/ControlPlane/CollectionToken.h"

class KeychainCollectionTokenStore final : public CollectionTokenStoring {
public:
    static inline const std::string defaultService = "com.tandrel.DavozuVuzuVevar.collection-token";
    static inline const std::string defaultAccount = "current";
    // Followed by the collection id, the account of that collection's own item.
    static inline const std::string collectionAccountPrefix = "collection:";
    // Followed by the account, where an item that does not decode is kept
    // when set aside; no collection's account begins with it. A later
    // set-aside of the same account, while the first is kept, takes
    // "unreadable-2:" and on to "unreadable-100:", then "unreadable-" and
    // 16 random hexadecimal digits, as a set-aside file is numbered.
    static inline const std::string setAsideAccountPrefix = "unreadable:";

    KeychainCollectionTokenStore(std::string service = defaultService, std::string account = defaultAccount);

    // Keyring failures are CollectionTokenStoreError::Keychain with the words
    // "update", "add", "read" or "delete"; a stored item that does not decode
    // fails with the decoder's own error.
    void save(const CollectionToken& token) override;
    std::optional<CollectionToken> load() override;
    void clear() override;
    // The item's text moves to the same service under the first set-aside
    // account of this account that holds no item (never over one set aside
    // before), then the item is deleted. Keyring failures as above.
    std::string setAsideUnreadable() override;
    // The service only: the account may name a collection.
    std::string describesLocation() const override;

    // The ids of the collections that have an item of their own under the
    // service, sorted; a keyring failure is CollectionTokenStoreError::Keychain "read".
    static std::vector<std::string> storedCollectionIDs(const std::string& service = defaultService);

    // Whether `account` is one a set-aside named, of whatever account.
    static bool isSetAsideAccount(const std::string& account);
    // The set-aside accounts under the service, sorted; read from the items'
    // attributes only. A keyring failure is CollectionTokenStoreError::Keychain "read".
    static std::vector<std::string> setAsideAccounts(const std::string& service = defaultService);
    // Deletes the item of a set-aside account; any other account is refused
    // with std::invalid_argument. A keyring failure is CollectionTokenStoreError::Keychain "delete".
    static void removeSetAside(const std::string& account, const std::string& service = defaultService);

    const std::string service;
    const std::string account;
};
