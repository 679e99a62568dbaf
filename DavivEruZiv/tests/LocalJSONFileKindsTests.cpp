// Every JSON file the program reads back from disk is refused unread above
// the one bound, with one log line that names it: a planted file of 64 MiB
// of "[" took a start to a gigabyte of memory, and nothing was logged.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "DavivEruZiv/Diagnostics/ErrorReportOutbox.h"
#include "DavivEruZiv/Services/BundleRuntimeConfig.h"
#include "DavivEruZiv/Services/ProgramBundle.h"
#include "DivorMacCore/Campaign/FileCollectionCampaignStore.h"
#include "DivorMacCore/ControlPlane/CollectionTokenStoreError.h"
#include "DivorMacCore/ControlPlane/FileCollectionTokenStore.h"
#include "DivorMacCore/Foundation/LocalJSONFile.h"
#include "DivorMacCore/Foundation/SecureFiles.h"
#include "DivorMacCore/Upload/CollectionClientEventStore.h"
#include "DivorMacCore/Upload/PendingUploadMarker.h"
#include "DivorMacCore/Upload/PersistedUploadState.h"
#include "DivorMacCore/Upload/SessionFolderListing.h"
#include "DivorMacCore/tests/TestFolder.h"

namespace fs = std::filesystem;

namespace {

struct LocalFileKind {
    std::string name;
    // Where the file of this kind lies under a data root.
    std::function<fs::path(const fs::path& root)> location;
    // Reads it as the program does; true when nothing was taken from it.
    std::function<bool(const fs::path& root)> readsNothing;
};

void PrintTo(const LocalFileKind& kind, std::ostream* out) { *out << kind.name; }

template <typename Error, typename Load>
bool refusedWith(Load load) {
    try {
        load();
    } catch (const Error&) {
        return true;
    }
    return false;
}

const fs::path eventFileName = "evt_0123456789abcdef0123456789abcdef.json";

const std::vector<LocalFileKind> localFileKinds = {
    {"UploadState", [](const fs::path& root) { return root / PersistedUploadState::fileName; },
     [](const fs::path& root) {
         return refusedWith<FileReadError>([&] { static_cast<void>(PersistedUploadState::load(root)); });
     }},
    {"PendingUploadMarker", [](const fs::path& root) { return root / PendingUploadMarker::fileName; },
     [](const fs::path& root) { return !PendingUploadMarker::load(root); }},
    {"SessionConfiguration", [](const fs::path& root) { return root / "config.json"; },
     [](const fs::path& root) { return !SessionFolderListing::readObject(root / "config.json"); }},
    {"PartialSessionConfiguration", [](const fs::path& root) { return root / "config.partial.json"; },
     [](const fs::path& root) { return !SessionFolderListing::readObject(root / "config.partial.json"); }},
    {"Campaign", [](const fs::path& root) { return root / "campaign.json"; },
     [](const fs::path& root) {
         return refusedWith<CollectionTokenStoreError>(
             [&] { static_cast<void>(FileCollectionCampaignStore(root / "campaign.json").load()); });
     }},
    {"Token", [](const fs::path& root) { return root / "token.json"; },
     [](const fs::path& root) {
         return refusedWith<CollectionTokenStoreError>(
             [&] { static_cast<void>(FileCollectionTokenStore(root / "token.json").load()); });
     }},
    {"ClientEventOutbox",
     [](const fs::path& root) {
         return root / "discarded_sessions" / CollectionClientEventStore::directoryName / eventFileName;
     },
     [](const fs::path& root) { return CollectionClientEventStore(root).pendingEvents().empty(); }},
    {"ErrorReportOutbox", [](const fs::path& root) { return root / "outbox" / eventFileName; },
     [](const fs::path& root) {
         return !ErrorReportOutbox(root / "outbox", 30).read(root / "outbox" / eventFileName);
     }},
    {"BundleConfiguration",
     [](const fs::path& root) { return root / "share" / "DavivEruZiv" / BundleRuntimeConfig::resourceName; },
     [](const fs::path& root) {
         return !BundleRuntimeConfig::loadFromBundle(ProgramBundle{root / "bin" / "DavivEruZiv"}, root.string());
     }},
};

std::vector<std::string> linesHolding(const std::string& text, const std::string& part) {
    std::vector<std::string> found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(part) != std::string::npos) found.push_back(line);
    }
    return found;
}

class OversizedLocalFile : public testing::TestWithParam<LocalFileKind> {};

}  // namespace

TEST_P(OversizedLocalFile, IsRefusedUnreadWithOneLogLine) {
    TestFolder root;
    const fs::path file = GetParam().location(root.path);
    SecureFiles::createPrivateDirectories(file.parent_path());
    std::ofstream(file, std::ios::binary) << std::string(LocalJSONFile::maximumBytes + 1, '[');

    testing::internal::CaptureStdout();
    EXPECT_TRUE(GetParam().readsNothing(root.path));
    const std::vector<std::string> refusals =
        linesHolding(testing::internal::GetCapturedStdout(), "a local file was left unread");
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_NE(refusals[0].find(file.string() + ": it is larger than " + std::to_string(LocalJSONFile::maximumBytes) +
                               " bytes"),
              std::string::npos)
        << refusals[0];
}

INSTANTIATE_TEST_SUITE_P(LocalJSONFile, OversizedLocalFile, testing::ValuesIn(localFileKinds),
                         [](const testing::TestParamInfo<LocalFileKind>& kind) { return kind.param.name; });
