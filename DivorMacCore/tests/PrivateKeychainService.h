#pragma once
// A keyring service name of its own for each test, so an item left by another
// run or another test never answers in its place. Skips, saying why, when no
// Secret Service can be reached; removes the named accounts afterwards.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "DivorMacCore/ControlPlane/SecretServiceKeychain.h"
#include "DivorMacCore/Foundation/SystemRandom.h"

class PrivateKeychainService : public testing::Test {
protected:
    PrivateKeychainService(const std::string& prefix, std::vector<std::string> accounts)
        : service(prefix + SystemRandom::hexString(6)), accounts_(std::move(accounts)) {}

    void SetUp() override {
        try {
            SecretServiceKeychain::load(service, "probe");
        } catch (const SecretServiceError& error) {
            GTEST_SKIP() << "Secret Service unreachable: " << error.what();
        }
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
