#include "DivorMacCore/ControlPlane/CollectionTokenStoreError.h"

CollectionTokenStoreError::CollectionTokenStoreError(Case value_)
    : std::runtime_error(describe(value_)), value(std::move(value_)) {}

std::string CollectionTokenStoreError::describe(const Case& value) {
    if (const auto* keychain = std::get_if<Keychain>(&value)) {
        return "桌面密钥环 " + keychain->operation + " 失败（Secret Service 错误码 " + std::to_string(keychain->status) + "）";
    }
    return "无法读取已保存的采集凭证：" + std::get<Unreadable>(value).detail;
}
