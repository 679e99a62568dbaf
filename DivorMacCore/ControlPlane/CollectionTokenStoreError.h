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
        // The read itself failed in a way that may pass (an I/O error, a
        // refused open): the record was never judged, and is kept for the
        // next attempt. Otherwise it fails alike at every read (bytes that
        // do not decode, a link, a folder, a FIFO, a file far too large) and
        // may be set aside.
        bool mayPass = false;
        bool operator==(const Unreadable&) const = default;
    };
    using Case = std::variant<Keychain, Unreadable>;

    explicit CollectionTokenStoreError(Case value);
    static std::string describe(const Case& value);

    // Whether `error` says that a stored record can never be read as it is:
    // an Unreadable that may not pass, or the decoder's own error, as the
    // keychain token store raises for an item that does not decode.
    static bool isUnreadableForGood(const std::exception& error);

    Case value;
};
