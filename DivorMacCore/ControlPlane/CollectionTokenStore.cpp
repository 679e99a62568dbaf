/*
 * Each call works out afresh, from the environment it is given, whether tokens live in files or in
 * the keychain, and keeps no state between calls. In file mode a collection's id is written into
 * the file name in hexadecimal, and listing the collections means decoding those names back, so
 * the encoder and the decoder must stay exact inverses. The operations over many stores first
 * gather their targets and then try each one, holding the first exception until the loop has
 * ended. Set-aside files are recognised by name alone, and the same name test guards both listing
 * and removing them.
 */
#include "DivorMacCore/ControlPlane/CollectionTokenStore.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "DivorMacCore/ControlPlane/FileCollectionTokenStore.h"
#include "DivorMacCore/ControlPlane/KeychainCollectionTokenStore.h"
#include "DivorMacCore/Foundation/Log.h"

namespace fs = std::filesystem;

namespace CollectionTokenStore {

namespace {

// An empty value counts as unset and so selects the keychain. A relative path is resolved at each
// call, so it follows a later change of the current folder.
std::optional<fs::path> configuredFile(const Environment& environment) {
    const auto found = environment.find(fileOverrideEnvironmentKey);
    if (found == environment.end() || found->second.empty()) return std::nullopt;
    return fs::absolute(fs::path(found->second));
}

// Two digits for each byte, high half first: "a1" gives "6131". The result holds no slash or dot,
// so an id such as "a/b" ("612f62") still names one file in the same folder.
std::string lowercaseHex(const std::string& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        // char may be signed, and a byte above 0x7F would then shift to a negative index into the
        // digits.
        const auto byte = static_cast<unsigned char>(c);
        hex += digits[byte >> 4];
        hex += digits[byte & 0x0F];
    }
    return hex;
}

// Capitals give -1 on purpose: if "4A" decoded like "4a", two file names would stand for one id.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The bytes lowercaseHex wrote, or none for any other text, so that no file
// but one this store named is ever taken for a collection's.
std::optional<std::string> fromLowercaseHex(std::string_view hex) {
    // The even length also keeps hex[i + 1] inside the text. Empty text is even, and decodes to an
    // empty id rather than to none.
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = hexDigit(hex[i]);
        const int low = hexDigit(hex[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // "61" gives high 6 and low 1, so (6 << 4) | 1 is 0x61, the letter a.
        bytes += static_cast<char>((high << 4) | low);
    }
    return bytes;
}

// With `plainFilesOnly`, the files a store could read; otherwise whatever
// stands under such a name, as a record that can never be read may.
std::vector<std::string> collectionFileIDs(const fs::path& file, bool plainFilesOnly = true) {
    const fs::path folder = file.parent_path();
    std::error_code ec;
    // The link itself is looked at, not its target: a dangling link in the folder's place passes
    // this test, and the iterator below then throws instead of an empty list being returned.
    if (!fs::exists(fs::symlink_status(folder, ec))) return {};
    // The dot keeps the configured file itself out. Names of set-aside files do start with this
    // prefix, but what follows is not pure hexadecimal, so the decoding below drops them.
    const std::string prefix = file.filename().string() + ".";
    std::set<std::string> ids;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(prefix)) continue;
        // is_regular_file follows links, so a link to a plain file has to be ruled out separately.
        if (plainFilesOnly && (!entry.is_regular_file(ec) || entry.is_symlink(ec))) continue;
        if (auto id = fromLowercaseHex(std::string_view(name).substr(prefix.size()))) ids.insert(std::move(*id));
    }
    return {ids.begin(), ids.end()};
}

// Unlike fromLowercaseHex this accepts an odd number of digits, as the "2" of a "-2" ending needs.
bool isLowercaseHex(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
}

// Whether `name` is one SetAsideFile gave the configured file or a
// collection's file beside it: the file's name, a dot and the id's hex for a
// collection's, the set-aside suffix, and none, "-" and a number or "-" and
// random hexadecimal digits.
bool isSetAsideTokenFile(const std::string& name, const fs::path& file) {
    const std::string base = file.filename().string();
    if (!name.starts_with(base)) return false;
    // For the configured file "token.json", the name "token.json.6131.unreadable-2" leaves
    // ".6131.unreadable-2" here. The suffix is found at 5, so `collection` is ".6131" and `number`
    // is "-2", and both pass.
    std::string_view rest = std::string_view(name).substr(base.size());
    const std::string& suffix = FileCollectionTokenStore::setAsideSuffix;
    const std::size_t at = rest.rfind(suffix);
    if (at == std::string_view::npos) return false;
    const std::string_view collection = rest.substr(0, at);
    const std::string_view number = rest.substr(at + suffix.size());
    const bool ofCollection =
        collection.empty() || (collection.starts_with('.') && fromLowercaseHex(collection.substr(1)).has_value() &&
                               collection.size() > 1);
    // Decimal digits are hexadecimal digits too, so one test covers both the counted and the
    // random endings.
    const bool numbered = number.empty() || (number.starts_with('-') && isLowercaseHex(number.substr(1)));
    return ofCollection && numbered;
}

// The text of a load's failure without the store error's own opening words.
std::string causeOf(const std::exception& error) {
    // An Unreadable's what() begins with the fixed words that describe() adds. The caller's log
    // line already says that the record cannot be read, so only the detail is taken; other errors
    // give their whole text.
    if (const auto* store = dynamic_cast<const CollectionTokenStoreError*>(&error)) {
        if (const auto* unreadable = std::get_if<CollectionTokenStoreError::Unreadable>(&store->value)) {
            return unreadable->detail;
        }
    }
    return error.what();
}

}  // namespace

std::unique_ptr<CollectionTokenStoring> resolve(const Environment& environment) {
    if (const auto file = configuredFile(environment)) return std::make_unique<FileCollectionTokenStore>(*file);
    return std::make_unique<KeychainCollectionTokenStore>();
}

std::unique_ptr<CollectionTokenStoring> resolve(const std::string& collectionID, const Environment& environment) {
    if (const auto file = configuredFile(environment)) {
        // With "token.json" and the id "a1" this is "token.json.6131". collectionFileIDs and
        // isSetAsideTokenFile take names of this shape apart, so all three must change together.
        const fs::path name = file->filename().string() + "." + lowercaseHex(collectionID);
        return std::make_unique<FileCollectionTokenStore>(file->parent_path() / name);
    }
    return std::make_unique<KeychainCollectionTokenStore>(KeychainCollectionTokenStore::defaultService,
                                                          KeychainCollectionTokenStore::collectionAccountPrefix + collectionID);
}

bool usesKeychain(const Environment& environment) { return !configuredFile(environment); }

std::vector<std::string> storedCollectionIDs(const Environment& environment) {
    if (const auto file = configuredFile(environment)) return collectionFileIDs(*file);
    return KeychainCollectionTokenStore::storedCollectionIDs();
}

void clearStores(const std::vector<std::string>& collectionIDs, const Environment& environment) {
    std::exception_ptr firstFailure;
    for (const std::string& id : collectionIDs) {
        try {
            // Resolving stands inside the try as well, so a store that cannot even be built does
            // not stop the others from being cleared.
            resolve(id, environment)->clear();
        } catch (...) {
            if (!firstFailure) firstFailure = std::current_exception();
        }
    }
    if (firstFailure) std::rethrow_exception(firstFailure);
}

std::vector<std::string> clearCollectionStores(const std::set<std::string>& kept, const Environment& environment) {
    std::vector<std::string> cleared;
    // The whole list is made before anything is cleared, so a listing that fails clears nothing.
    // When a clear fails, the exception replaces the returned ids, although other stores may
    // already be empty.
    for (const std::string& id : storedCollectionIDs(environment)) {
        if (!kept.contains(id)) cleared.push_back(id);
    }
    clearStores(cleared, environment);
    return cleared;
}

void setAsideUnreadable(const Environment& environment, const std::function<void(const std::string&)>& line) {
    std::exception_ptr firstFailure;
    // Call this only from inside a catch block: elsewhere std::current_exception() is null and the
    // failure would be lost.
    const auto failed = [&firstFailure] {
        if (!firstFailure) firstFailure = std::current_exception();
    };
    // The current identity's first, named by no collection.
    std::vector<std::pair<std::string, std::unique_ptr<CollectionTokenStoring>>> stores;
    stores.emplace_back(std::string(), resolve(environment));
    try {
        const auto file = configuredFile(environment);
        // The wider listing is wanted here, because links and folders under a collection's name
        // are among the records to set aside. All stores are gathered before the first is moved,
        // so no folder is renamed into while it is being listed.
        for (const std::string& id : file ? collectionFileIDs(*file, false) : storedCollectionIDs(environment)) {
            stores.emplace_back(id, resolve(id, environment));
        }
    } catch (...) {
        // Whatever was gathered before the failure, at least the current identity's store, is
        // still looked at below.
        failed();
    }
    for (const auto& [id, store] : stores) {
        try {
            // Loading serves only as a test. A store that holds nothing or a readable token does
            // not throw, and is left alone.
            static_cast<void>(store->load());
            continue;
        } catch (const std::exception& error) {
            // A failure that may pass says nothing about the record itself, so it is noted for the
            // end and the record stays in place.
            if (!CollectionTokenStoreError::isUnreadableForGood(error)) {
                failed();
                continue;
            }
            const std::string named = "collection token " + (id.empty() ? std::string() : "of " + Log::escaped(id) + " ") +
                                      Log::escaped(store->describesLocation()) + " cannot be read (" +
                                      Log::escaped(causeOf(error)) + ")";
            try {
                // The move happens while this text is being built, so the line is written only
                // once the record has a new place.
                line(named + "; set aside as " + Log::escaped(store->setAsideUnreadable()) +
                     ", claimed anew when it is needed");
            } catch (const std::exception& refused) {
                line(named + " and cannot be set aside (" + Log::escaped(refused.what()) + "); left as it is");
                // The exception noted is the refused move, the innermost one being handled, not
                // the load failure that led to it.
                failed();
            }
        } catch (...) {
            failed();
        }
    }
    if (firstFailure) std::rethrow_exception(firstFailure);
}

std::vector<std::string> setAsideTokens(const Environment& environment) {
    const auto file = configuredFile(environment);
    if (!file) return KeychainCollectionTokenStore::setAsideAccounts();
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(file->parent_path(), ec))) return {};
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(file->parent_path())) {
        // is_directory follows links, hence the second test: a link stays a candidate even when it
        // points to a folder.
        std::string name = entry.path().filename().string();
        // A folder set aside where a token file stood is no token.
        if (entry.is_directory(ec) && !entry.is_symlink(ec)) continue;
        if (isSetAsideTokenFile(name, *file)) names.push_back(std::move(name));
    }
    // Directory iteration has no defined order.
    std::sort(names.begin(), names.end());
    return names;
}

void removeSetAsideTokens(const std::vector<std::string>& names, const Environment& environment) {
    const auto file = configuredFile(environment);
    std::exception_ptr firstFailure;
    for (const std::string& name : names) {
        try {
            if (!file) {
                KeychainCollectionTokenStore::removeSetAside(name);
                continue;
            }
            // Only a name of this scheme, in the token file's own folder.
            if (!isSetAsideTokenFile(name, *file) || fs::path(name).filename().string() != name) {
                // Thrown inside the loop's own try, so a refused name does not keep the remaining
                // names from being removed.
                throw std::invalid_argument("not a set-aside token file: " + name);
            }
            const fs::path path = file->parent_path() / name;
            std::error_code unknown;
            // The entry itself is judged, not a link's target, and fs::remove likewise deletes
            // only the link. A file already gone counts as done, and a folder is passed over,
            // matching what setAsideTokens lists. When the status cannot be found out, the removal
            // is still tried and reports its own error.
            const fs::file_status status = fs::symlink_status(path, unknown);
            if (status.type() == fs::file_type::not_found || status.type() == fs::file_type::directory) continue;
            fs::remove(path);
        } catch (...) {
            if (!firstFailure) firstFailure = std::current_exception();
        }
    }
    if (firstFailure) std::rethrow_exception(firstFailure);
}

}  // namespace CollectionTokenStore
