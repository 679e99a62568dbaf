#include "DivorMacCore/ControlPlane/KeychainCollectionTokenStore.h"

#include "DivorMacCore/ControlPlane/SecretServiceKeychain.h"

namespace {

std::string operationWord(SecretServiceError::Operation operation) {
    switch (operation) {
        case SecretServiceError::Operation::update:
            return "update";
        case SecretServiceError::Operation::add:
            return "add";
        case SecretServiceError::Operation::read:
            return "read";
        case SecretServiceError::Operation::remove:
            return "delete";
    }
    return "read";
}

[[noreturn]] void fail(const SecretServiceError& error) {
    throw CollectionTokenStoreError(CollectionTokenStoreError::Keychain{error.code, operationWord(error.operation)});
}

}  // namespace

KeychainCollectionTokenStore::KeychainCollectionTokenStore(std::string service_, std::string account_)
    : service(std::move(service_)), account(std::move(account_)) {}

void KeychainCollectionTokenStore::save(const CollectionToken& token) {
    const std::string bytes = token.encoded();
    try {
        SecretServiceKeychain::save(service, account, bytes);
    } catch (const SecretServiceError& error) {
        fail(error);
    }
}

std::optional<CollectionToken> KeychainCollectionTokenStore::load() {
    std::optional<std::string> bytes;
    try {
        bytes = SecretServiceKeychain::load(service, account);
    } catch (const SecretServiceError& error) {
        fail(error);
    }
    if (!bytes) return std::nullopt;
    return CollectionToken::decode(*bytes);
}

void KeychainCollectionTokenStore::clear() {
    try {
        SecretServiceKeychain::remove(service, account);
    } catch (const SecretServiceError& error) {
        fail(error);
    }
}

std::string KeychainCollectionTokenStore::setAsideUnreadable() {
    const std::string kept = setAsideAccountPrefix + account;
    try {
        if (const std::optional<std::string> bytes = SecretServiceKeychain::load(service, account)) {
            SecretServiceKeychain::save(service, kept, *bytes);
        }
        SecretServiceKeychain::remove(service, account);
    } catch (const SecretServiceError& error) {
        fail(error);
    }
    return "desktop-keyring(" + service + ", account " + kept + ")";
}

std::string KeychainCollectionTokenStore::describesLocation() const { return "desktop-keyring(" + service + ")"; }

std::vector<std::string> KeychainCollectionTokenStore::storedCollectionIDs(const std::string& service) {
    std::vector<std::string> accounts;
    try {
        accounts = SecretServiceKeychain::accounts(service);
    } catch (const SecretServiceError& error) {
        fail(error);
    }
    std::vector<std::string> ids;
    for (const std::string& account : accounts) {
        if (account.starts_with(collectionAccountPrefix)) ids.push_back(account.substr(collectionAccountPrefix.size()));
    }
    return ids;
}
