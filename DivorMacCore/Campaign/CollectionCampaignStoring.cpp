/*
 * Decides from an environment map whether the participant's campaign lives in a file or in the
 * keyring, and lists and removes the records set aside as unreadable there. The same lookup of the
 * override path steers choosing, listing and removing, so a caller must pass the same environment
 * to each for them to mean the same place. A sign-out lists the names first and hands them back
 * for removal. With a file, both steps apply the same name test.
 */
#include "DivorMacCore/Campaign/CollectionCampaignStoring.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "DivorMacCore/Campaign/FileCollectionCampaignStore.h"
#include "DivorMacCore/Campaign/KeychainCollectionCampaignStore.h"

namespace fs = std::filesystem;

namespace CollectionCampaignStore {

namespace {

std::optional<std::string> overridePath(const std::map<std::string, std::string>& environment) {
    const auto found = environment.find(fileOverrideEnvironmentKey);
    if (found == environment.end() || found->second.empty()) return std::nullopt;
    return found->second;
}

// Whether `name` is one SetAsideFile gave the campaign file `file`: its name,
// the set-aside suffix, and none, "-" and a number or "-" and random
// hexadecimal digits.
bool isSetAsideRecordFile(std::string_view name, const fs::path& file) {
    // For a file named campaign.json the stem is campaign.json.unreadable. The name
    // campaign.json.unreadable-2 leaves the marker "-2" and passes, while
    // campaign.json.unreadable.bak leaves ".bak" and fails.
    const std::string stem = file.filename().string() + FileCollectionCampaignStore::setAsideSuffix;
    if (!name.starts_with(stem)) return false;
    const std::string_view marker = name.substr(stem.size());
    if (marker.empty()) return true;
    // The size test refuses a lone "-", which all_of would accept because it has no characters
    // left to check. Decimal digits are hexadecimal too, so one test covers both numbered and
    // random endings.
    return marker.size() > 1 && marker.front() == '-' && std::all_of(marker.begin() + 1, marker.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

}  // namespace

std::shared_ptr<CollectionCampaignStoring> resolve(const std::map<std::string, std::string>& environment) {
    if (const auto path = overridePath(environment)) return std::make_shared<FileCollectionCampaignStore>(*path);
    return std::make_shared<KeychainCollectionCampaignStore>(KeychainCollectionCampaignStore::defaultService,
                                                             KeychainCollectionCampaignStore::defaultAccount);
}

bool usesKeychain(const std::map<std::string, std::string>& environment) { return !overridePath(environment); }

std::vector<std::string> setAsideRecords(const std::map<std::string, std::string>& environment) {
    const auto path = overridePath(environment);
    // Asks the default service, the one resolve gives its keyring store.
    if (!path) return KeychainCollectionCampaignStore::setAsideAccounts();
    // A bare file name has an empty parent path; made absolute, it has a folder to list.
    const fs::path file = fs::absolute(*path);
    std::error_code ec;
    // A folder that does not exist yet gives an empty list, where the directory iterator would
    // throw.
    if (!fs::exists(fs::symlink_status(file.parent_path(), ec))) return {};
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(file.parent_path())) {
        std::string name = entry.path().filename().string();
        // A folder set aside where the campaign file stood is no record.
        if (entry.is_directory(ec) && !entry.is_symlink(ec)) continue;
        if (isSetAsideRecordFile(name, file)) names.push_back(std::move(name));
    }
    // Directory order is unspecified, so sorting makes the answer repeatable. The order is
    // textual: "-10" comes before "-2".
    std::sort(names.begin(), names.end());
    return names;
}

void removeSetAsideRecords(const std::vector<std::string>& names,
                           const std::map<std::string, std::string>& environment) {
    const auto path = overridePath(environment);
    const std::optional<fs::path> file = path ? std::optional(fs::absolute(*path)) : std::nullopt;
    std::exception_ptr firstFailure;
    for (const std::string& name : names) {
        try {
            if (!file) {
                KeychainCollectionCampaignStore::removeSetAside(name);
                continue;
            }
            // Only a name of this scheme, in the campaign file's own folder.
            if (!isSetAsideRecordFile(name, *file) || fs::path(name).filename().string() != name) {
                // Thrown inside the loop's try, so a refused name counts as one failure and the
                // names after it still get their turn.
                throw std::invalid_argument("not a set-aside campaign file: " + name);
            }
            const fs::path aside = file->parent_path() / name;
            std::error_code unknown;
            const fs::file_status status = fs::symlink_status(aside, unknown);
            // A record already gone counts as removed. Links are not followed, so a link is itself
            // deleted and its target stays.
            if (status.type() == fs::file_type::not_found || status.type() == fs::file_type::directory) continue;
            fs::remove(aside);
        } catch (...) {
            if (!firstFailure) firstFailure = std::current_exception();
        }
    }
    if (firstFailure) std::rethrow_exception(firstFailure);
}

}  // namespace CollectionCampaignStore
