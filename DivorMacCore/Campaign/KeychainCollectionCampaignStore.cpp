/*
 * Keeps the campaign as the text of one keyring item, found by service and account. The instance
 * methods work on the account given at construction, and the static ones on the separate account
 * that receives unreadable text. Keyring errors are caught around each call and go through one
 * translator, so callers meet them as CollectionTokenStoreError.
 */
#include "DivorMacCore/Campaign/KeychainCollectionCampaignStore.h"

#include <algorithm>
#include <stdexcept>

#include "DivorMacCore/Campaign/CampaignRecordText.h"
#include "DivorMacCore/ControlPlane/CollectionTokenStoreError.h"
#include "DivorMacCore/ControlPlane/SecretServiceKeychain.h"

namespace {

// Turns the failed operation into the phrase the store error carries and passes the code on
// unchanged. It never returns, so a catch block that calls it needs no return of its own.
[[noreturn]] void rethrowAsStoreError(const SecretServiceError& error) {
    std::string operation;
    switch (error.operation) {
        case SecretServiceError::Operation::update: operation = "update campaign"; break;
        case SecretServiceError::Operation::add: operation = "add campaign"; break;
        case SecretServiceError::Operation::read: operation = "read campaign"; break;
        case SecretServiceError::Operation::remove: operation = "delete campaign"; break;
    }
    throw CollectionTokenStoreError(CollectionTokenStoreError::Keychain{error.code, operation});
}

}  // namespace

KeychainCollectionCampaignStore::KeychainCollectionCampaignStore(std::string service, std::string account)
    : service_(std::move(service)), account_(std::move(account)) {}

void KeychainCollectionCampaignStore::save(const CollectionCampaign& campaign) {
    const std::string text = CampaignRecordText::encode(campaign);
    try {
        SecretServiceKeychain::save(service_, account_, text);
    } catch (const SecretServiceError& error) {
        rethrowAsStoreError(error);
    }
}

std::optional<CollectionCampaign> KeychainCollectionCampaignStore::load() {
    std::optional<std::string> text;
    try {
        text = SecretServiceKeychain::load(service_, account_);
    } catch (const SecretServiceError& error) {
        rethrowAsStoreError(error);
    }
    if (!text) return std::nullopt;
    // Decoding stands outside the try, which translates keyring errors only; its own exceptions
    // reach the caller as they are.
    return CampaignRecordText::decode(*text);
}

void KeychainCollectionCampaignStore::clear() {
    try {
        SecretServiceKeychain::remove(service_, account_);
    } catch (const SecretServiceError& error) {
        rethrowAsStoreError(error);
    }
}

std::string KeychainCollectionCampaignStore::setAsideUnreadable() {
    try {
        // The copy is saved before the item is deleted, so a failed save leaves the original in
        // place. The text moves undecoded, because this is meant for a record that does not
        // decode.
        if (const std::optional<std::string> text = SecretServiceKeychain::load(service_, account_)) {
            SecretServiceKeychain::save(service_, setAsideAccount, *text);
        }
        SecretServiceKeychain::remove(service_, account_);
    } catch (const SecretServiceError& error) {
        rethrowAsStoreError(error);
    }
    return "desktop-keyring(" + service_ + ", account " + setAsideAccount + ")";
}

std::string KeychainCollectionCampaignStore::describesLocation() const { return "desktop-keyring(" + service_ + ")"; }

std::vector<std::string> KeychainCollectionCampaignStore::setAsideAccounts(const std::string& service) {
    std::vector<std::string> accounts;
    try {
        accounts = SecretServiceKeychain::accounts(service);
    } catch (const SecretServiceError& error) {
        rethrowAsStoreError(error);
    }
    // Drops the live campaign's account, so the list handed on for removal names the set-aside
    // account or nothing.
    std::erase_if(accounts, [](const std::string& account) { return account != setAsideAccount; });
    return accounts;
}

void KeychainCollectionCampaignStore::removeSetAside(const std::string& account, const std::string& service) {
    // Checked before the keyring is touched: passing "current", the default account, throws and
    // leaves the live campaign alone.
    if (account != setAsideAccount) throw std::invalid_argument("not a set-aside campaign account: " + account);
    try {
        SecretServiceKeychain::remove(service, account);
    } catch (const SecretServiceError& error) {
        rethrowAsStoreError(error);
    }
}
