#pragma once
// A keyring service name of its own for each test, so an item left by another
// run or another test never answers in its place; removes the named accounts
// afterwards. The keychain tests run under scripts/with-keyring, which gives
// them a session bus with an unlocked keyring: whether a Secret Service
// answers there is asked over D-Bus directly, never through the keychain
// under test, and a missing service fails the test, as a keychain that
// cannot reach a service that is there does.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "DivorMacCore/ControlPlane/SecretServiceKeychain.h"
#include "DivorMacCore/Foundation/SystemRandom.h"

// Empty when the session bus has a Secret Service that lists its collections;
// otherwise what went wrong.
inline std::string secretServiceAbsence() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        const std::string reason = "no session bus: " + std::string(error != nullptr ? error->message : "unknown");
        if (error != nullptr) g_error_free(error);
        return reason;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.Secret.Service", "Collections"), nullptr, G_DBUS_CALL_FLAGS_NONE, 25000,
        nullptr, &error);
    std::string reason;
    if (reply == nullptr) {
        reason = "the session bus has no Secret Service: " + std::string(error != nullptr ? error->message : "unknown");
        if (error != nullptr) g_error_free(error);
    } else {
        g_variant_unref(reply);
    }
    g_object_unref(bus);
    return reason;
}

class PrivateKeychainService : public testing::Test {
protected:
    PrivateKeychainService(const std::string& prefix, std::vector<std::string> accounts)
        : service(prefix + SystemRandom::hexString(6)), accounts_(std::move(accounts)) {}

    void SetUp() override {
        const std::string absence = secretServiceAbsence();
        ASSERT_EQ(absence, "") << "keychain tests run under scripts/with-keyring, which starts a Secret Service";
    }

    void TearDown() override {
        for (const std::string& account : accounts_) {
            try {
                SecretServiceKeychain::remove(service, account);
            } catch (const SecretServiceError&) {
            }
        }
    }

    const std::string service;

private:
    std::vector<std::string> accounts_;
};
