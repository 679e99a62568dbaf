/*
 * Builds the message for a failed token store and sorts errors into those that may pass and those
 * that will recur at every read, which decides whether a record may be set aside.
 */
#include "DivorMacCore/ControlPlane/CollectionTokenStoreError.h"

#include "DivorMacCore/Foundation/WireJSON.h"
#include "DivorMacCore/Protocol/SessionTaskSnapshot.h"

// The base class is initialised before the member, so describe() reads value_ before it is moved
// from.
CollectionTokenStoreError::CollectionTokenStoreError(Case value_)
    : std::runtime_error(describe(value_)), value(std::move(value_)) {}

std::string CollectionTokenStoreError::describe(const Case& value) {
    if (const auto* keychain = std::get_if<Keychain>(&value)) {
        return "桌面密钥环 " + keychain->operation + " 失败（Secret Service 错误码 " + std::to_string(keychain->status) + "）";
    }
    return "无法读取已保存的采集凭证：" + std::get<Unreadable>(value).detail;
}

bool CollectionTokenStoreError::isUnreadableForGood(const std::exception& error) {
    if (const auto* store = dynamic_cast<const CollectionTokenStoreError*>(&error)) {
        const auto* unreadable = std::get_if<Unreadable>(&store->value);
        return unreadable != nullptr && !unreadable->mayPass;
    }
    // Decoder errors may arrive unwrapped, and the same bytes would fail again.
    return dynamic_cast<const WireDecodingError*>(&error) != nullptr ||
           dynamic_cast<const SessionTaskSnapshotDecodingError*>(&error) != nullptr;
}
