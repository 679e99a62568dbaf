// Every JSON file the program reads back from disk is refused unread above
// the bound of its kind, with one log line that names it: a planted file of
// 64 MiB of "[" took a start to a gigabyte of memory, and nothing was logged.
// At its bound, a file of the costliest shape the reader still builds is read
// in time with its bytes: an upload record of 1 MiB of "{}," held a start for
// 21 s, and one of 8 MiB for more than ten minutes.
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
#include "DivorMacCore/Foundation/JSONText.h"
#include "DivorMacCore/Foundation/LocalJSONFile.h"
#include "DivorMacCore/Foundation/SecureFiles.h"
#include "DivorMacCore/Foundation/WireJSON.h"
#include "DivorMacCore/Upload/CollectionClientEventStore.h"
#include "DivorMacCore/Upload/PendingUploadMarker.h"
#include "DivorMacCore/Upload/PersistedUploadState.h"
#include "DivorMacCore/Upload/SessionFolderListing.h"
#include "DivorMacCore/tests/CapturedStandardOutput.h"
#include "DivorMacCore/tests/TestFolder.h"

namespace fs = std::filesystem;

namespace {

struct LocalFileKind {
    std::string name;
    std::size_t bound;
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
    {"UploadState", LocalJSONFile::maximumBytes,
     [](const fs::path& root) { return root / PersistedUploadState::fileName; },
     [](const fs::path& root) {
         try {
             static_cast<void>(PersistedUploadState::load(root));
         } catch (const FileReadError&) {
             return true;
         } catch (const WireDecodingError&) {
             return true;
         }
         return false;
     }},
    {"PendingUploadMarker", LocalJSONFile::shortRecordBytes,
     [](const fs::path& root) { return root / PendingUploadMarker::fileName; },
     [](const fs::path& root) { return !PendingUploadMarker::load(root); }},
    {"SessionConfiguration", LocalJSONFile::maximumBytes, [](const fs::path& root) { return root / "config.json"; },
     [](const fs::path& root) { return !SessionFolderListing::readObject(root / "config.json"); }},
    {"PartialSessionConfiguration", LocalJSONFile::maximumBytes,
     [](const fs::path& root) { return root / "config.partial.json"; },
     [](const fs::path& root) { return !SessionFolderListing::readObject(root / "config.partial.json"); }},
    {"Campaign", LocalJSONFile::shortRecordBytes, [](const fs::path& root) { return root / "campaign.json"; },
     [](const fs::path& root) {
         return refusedWith<CollectionTokenStoreError>(
             [&] { static_cast<void>(FileCollectionCampaignStore(root / "campaign.json").load()); });
     }},
    {"Token", LocalJSONFile::shortRecordBytes, [](const fs::path& root) { return root / "token.json"; },
     [](const fs::path& root) {
         return refusedWith<CollectionTokenStoreError>(
             [&] { static_cast<void>(FileCollectionTokenStore(root / "token.json").load()); });
     }},
    {"ClientEventOutbox", LocalJSONFile::shortRecordBytes,
     [](const fs::path& root) {
         return root / "discarded_sessions" / CollectionClientEventStore::directoryName / eventFileName;
     },
     [](const fs::path& root) { return CollectionClientEventStore(root).pendingEvents().empty(); }},
    {"ErrorReportOutbox", LocalJSONFile::maximumBytes,
     [](const fs::path& root) { return root / "outbox" / eventFileName; },
     [](const fs::path& root) {
         // Its sender parses what it reads before sending it.
         const auto body = ErrorReportOutbox(root / "outbox", 30).read(root / "outbox" / eventFileName);
         return !body || !JSONText::parse(*body);
     }},
    {"BundleConfiguration", LocalJSONFile::shortRecordBytes,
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

// "[{},{},...]" padded with spaces to exactly `bytes`, with as many objects
// as fit and the reader still builds (it counts each empty object twice, and
// the array once).
std::string costliestDocument(std::size_t bytes) {
    const std::size_t objects = (JSONText::maximumValues - 1) / 2;
    std::string text = "[{}";
    text.reserve(bytes);
    for (std::size_t count = 1; count < objects && text.size() + 4 <= bytes; ++count) text += ",{}";
    text += "]";
    text.append(bytes - text.size(), ' ');
    return text;
}

class OversizedLocalFile : public testing::TestWithParam<LocalFileKind> {};
class LocalFileAtItsBound : public testing::TestWithParam<LocalFileKind> {};

}  // namespace

TEST_P(OversizedLocalFile, IsRefusedUnreadWithOneLogLine) {
    TestFolder root;
    const fs::path file = GetParam().location(root.path);
    SecureFiles::createPrivateDirectories(file.parent_path());
    std::ofstream(file, std::ios::binary) << std::string(GetParam().bound + 1, '[');

    captureStandardOutput();
    EXPECT_TRUE(GetParam().readsNothing(root.path));
    const std::vector<std::string> refusals =
        linesHolding(capturedStandardOutput(), "a local file was left unread");
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_NE(refusals[0].find(file.string() + ": it is larger than " + std::to_string(GetParam().bound) + " bytes"),
              std::string::npos)
        << refusals[0];
}

// Without a time bound of its own: the test's timeout stands for one.
TEST_P(LocalFileAtItsBound, OfObjectsInOneArrayIsReadAsASmallOneIs) {
    TestFolder small;
    TestFolder atBound;
    for (const auto& [root, text] : {std::pair{&small, costliestDocument(16)},
                                     std::pair{&atBound, costliestDocument(GetParam().bound)}}) {
        const fs::path file = GetParam().location(root->path);
        SecureFiles::createPrivateDirectories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
    }

    captureStandardOutput();
    const bool smallTakenNothing = GetParam().readsNothing(small.path);
    const bool atBoundTakenNothing = GetParam().readsNothing(atBound.path);
    const std::string log = capturedStandardOutput();
    EXPECT_EQ(atBoundTakenNothing, smallTakenNothing);
    EXPECT_EQ(linesHolding(log, "a local file was left unread"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(LocalJSONFile, OversizedLocalFile, testing::ValuesIn(localFileKinds),
                         [](const testing::TestParamInfo<LocalFileKind>& kind) { return kind.param.name; });
INSTANTIATE_TEST_SUITE_P(LocalJSONFile, LocalFileAtItsBound, testing::ValuesIn(localFileKinds),
                         [](const testing::TestParamInfo<LocalFileKind>& kind) { return kind.param.name; });
