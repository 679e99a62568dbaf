/*
 * Keeps a collection token as a secret under a service and account pair. Each keychain call is
 * wrapped so that a SecretServiceError leaves as a CollectionTokenStoreError, by way of fail. A
 * token that cannot be read can be moved to a set-aside account; setAsideAccountAt writes those
 * names and isSetAsideAccount recognises them, so the two must change together.
 */
#include "DivorMacCore/ControlPlane/KeychainCollectionTokenStore.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include "DivorMacCore/ControlPlane/SecretServiceKeychain.h"
#include "DivorMacCore/Foundation/SetAsideFile.h"
#include "DivorMacCore/Foundation/SystemRandom.h"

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

// Random names taken in a row before giving up: at 64 bits each, a further
// one being taken means something else is wrong.
constexpr int randomAttempts = 8;

// The set-aside account of `account` at the given attempt, numbered as
// SetAsideFile numbers a file's.
std::string setAsideAccountAt(const std::string& account, int attempt) {
    // With a prefix "p:" and account "a", attempt 1 gives "p:a" and a numbered attempt 2 gives
    // "p-2:a". Past the numbered range, random hex takes the number's place.
    const std::string& prefix = KeychainCollectionTokenStore::setAsideAccountPrefix;
    if (attempt == 1) return prefix + account;
    const std::string word = prefix.substr(0, prefix.size() - 1);
    const std::string number =
        attempt <= SetAsideFile::numberedSetAsides ? std::to_string(attempt) : SystemRandom::hexString(8);
    return word + "-" + number + ":" + account;
}

// Decimal digits are hex digits too, so this one test covers both numbered and random names.
bool isLowercaseHex(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
}

}  // namespace

KeychainCollectionTokenStore::KeychainCollectionTokenStore(std::string service_, std::string account_)
    : service(std::move(service_)), account(std::move(account_)) {}

void KeychainCollectionTokenStore::save(const CollectionToken& token) {
    // Encoded outside the try, so a failure to encode passes on unchanged and before the keychain
    // is touched.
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
    // Decoding also stands outside the try: its exceptions reach the caller as thrown, not as
    // keychain failures.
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
    std::string kept;
    try {
        // The order protects the secret: find a free name, copy, and only then remove. If the copy
        // throws, the original is still in its account; if the removal throws, both exist.
        const std::vector<std::string> accounts = SecretServiceKeychain::accounts(service);
        for (int attempt = 1; attempt <= SetAsideFile::numberedSetAsides + randomAttempts && kept.empty(); ++attempt) {
            std::string candidate = setAsideAccountAt(account, attempt);
            // binary_search relies on the accounts being in ascending order; in an unsorted list a
            // taken name could be missed and then overwritten.
            if (!std::binary_search(accounts.begin(), accounts.end(), candidate)) kept = std::move(candidate);
        }
        if (kept.empty()) {
            // No keychain call failed here, so the code -1 is supplied by this method.
            throw CollectionTokenStoreError(CollectionTokenStoreError::Keychain{-1, "add"});
        }
        // The bytes are copied as they are, without decoding, since they may be unreadable as a
        // token.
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
        // Accounts without the prefix are skipped; the rest are returned with it cut off, leaving
        // the bare id.
        if (account.starts_with(collectionAccountPrefix)) ids.push_back(account.substr(collectionAccountPrefix.size()));
    }
    return ids;
}

bool KeychainCollectionTokenStore::isSetAsideAccount(const std::string& account) {
    const std::string word = setAsideAccountPrefix.substr(0, setAsideAccountPrefix.size() - 1);
    const std::size_t colon = account.find(':');
    if (colon == std::string::npos || !account.starts_with(word)) return false;
    // The marker is what stands between the word and the first colon. For a prefix "p:", "p:a"
    // gives an empty marker and "p-2:a" gives "-2", both accepted; "px:a" gives "x" and "p-:a"
    // gives "-", both refused. Later colons belong to the original account.
    const std::string_view marker = std::string_view(account).substr(word.size(), colon - word.size());
    return marker.empty() || (marker.starts_with('-') && isLowercaseHex(marker.substr(1)));
}

std::vector<std::string> KeychainCollectionTokenStore::setAsideAccounts(const std::string& service) {
    std::vector<std::string> accounts;
    try {
        accounts = SecretServiceKeychain::accounts(service);
    } catch (const SecretServiceError& error) {
        fail(error);
    }
    // Full account names are kept, in the form removeSetAside expects.
    std::erase_if(accounts, [](const std::string& account) { return !isSetAsideAccount(account); });
    return accounts;
}

void KeychainCollectionTokenStore::removeSetAside(const std::string& account, const std::string& service) {
    // Checked before the keychain is touched, so an account without the set-aside form cannot be
    // deleted this way. This is a caller's mistake and is thrown as invalid_argument, not as a
    // store error.
    if (!isSetAsideAccount(account)) throw std::invalid_argument("not a set-aside account: " + account);
    try {
        SecretServiceKeychain::remove(service, account);
    } catch (const SecretServiceError& error) {
        fail(error);
    }
}
