#pragma once
// One secret per service and account in the desktop keyring (Secret Service,
// through libsecret's blocking calls). Both the campaign record and the
// collection token live here. Calls block on D-Bus; the caller's thread.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct SecretServiceError : std::runtime_error {
    enum class Operation { update, add, read, remove };

    // `code` is libsecret's error code (-1 when it gave none). The text names
    // the operation and libsecret's reason, never the secret.
    SecretServiceError(Operation operation, std::int32_t code, const std::string& reason);

    Operation operation;
    std::int32_t code;
};

namespace SecretServiceKeychain {

// Replaces the item of this service and account when there is one, else adds
// it to the default keyring. The secret is text and may not contain NUL.
void save(std::string_view service, std::string_view account, std::string_view secret);

// The stored secret, or none when no item exists.
std::optional<std::string> load(std::string_view service, std::string_view account);

// Deletes the item; false when there was none.
bool remove(std::string_view service, std::string_view account);

// The accounts that have an item under this service, sorted, each once;
// read from the items' attributes, so no secret is unlocked or read.
std::vector<std::string> accounts(std::string_view service);

// Whether the session bus the keyring is reached through answers at all, as
// libsecret would connect to it; asks the keyring nothing.
bool sessionBusReachable();

}  // namespace SecretServiceKeychain
