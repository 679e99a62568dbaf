#pragma once
// The failure of the stores that keep a collection's credentials and the
// participant's campaign: the keychain refused an operation, or what it or a
// file holds cannot be read back. Texts name the operation and the reason,
// never the stored value.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>

struct CollectionTokenStoreError : std::runtime_error {
    struct Keychain {
        std::int32_t status;  // libsecret's error code
        std::string operation;
        bool operator==(const Keychain&) const = default;
    };
    struct Unreadable {
        std::string detail;
        bool operator==(const Unreadable&) const = default;
    };
    using Case = std::variant<Keychain, Unreadable>;

    explicit CollectionTokenStoreError(Case value);
    static std::string describe(const Case& value);

    Case value;
};
