// A token file that can never be read as it is (a FIFO, a folder, a link,
// bytes that do not decode, a file far larger than any token) was taken for
// no token at all, without a word, and the next claim wrote over it unseen.
// Now the start names it in one line and sets it aside beside itself, once,
// as the campaign file is; a read that may pass (an I/O error) is an error
// that leaves the file where it is. The same holds for the files of the
// collections beside it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "DivorMacCore/Campaign/FileCollectionCampaignStore.h"
#include "DivorMacCore/ControlPlane/CollectionTokenStore.h"
#include "DivorMacCore/ControlPlane/CollectionTokenStoreError.h"
#include "DivorMacCore/ControlPlane/FileCollectionTokenStore.h"
#include "DivorMacCore/Foundation/LocalJSONFile.h"
#include "DivorMacCore/tests/ChildTestRun.h"
#include "DivorMacCore/tests/CollectionTokenFixtures.h"
#include "DivorMacCore/tests/RefusingFileSystem.h"
#include "DivorMacCore/tests/TestFiles.h"
#include "DivorMacCore/tests/TestFolder.h"

namespace {

namespace fs = std::filesystem;

struct NeverReadable {
    const char* name;
    // Puts it at the path; the folder exists.
    std::function<void(const fs::path& at)> plant;
    fs::file_type kind;
    // What the line says of it.
    const char* cause;
};

void PrintTo(const NeverReadable& c, std::ostream* out) { *out << c.name; }

const std::string cutShortToken = R"({"token": "tok_SECRET_5f2a9c", "collection_id": "col_)";

const std::vector<NeverReadable> neverReadable = {
    {"FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0) << at; }, fs::file_type::fifo,
     "it is not a regular file"},
    {"Folder",
     [](const fs::path& at) {
         fs::create_directory(at);
         TestFiles::writeFile(at / "inside", "kept");
     },
     fs::file_type::directory, "it is not a regular file"},
    // A good token behind it: only the link is at fault.
    {"LinkToAToken",
     [](const fs::path& at) {
         const fs::path target = at.parent_path() / ("elsewhere-" + at.filename().string());
         FileCollectionTokenStore(target).save(CollectionTokenFixtures::full());
         fs::create_symlink(target, at);
     },
     fs::file_type::symlink, "it is a link"},
    {"UndecodableBytes", [](const fs::path& at) { TestFiles::writeFile(at, cutShortToken); }, fs::file_type::regular,
     "not a JSON document"},
    {"FarLargerThanAnyToken",
     [](const fs::path& at) { TestFiles::writeFile(at, std::string(LocalJSONFile::shortRecordBytes + 1, ' ')); },
     fs::file_type::regular, "it is larger than"},
};

class NeverReadableTokenFile : public testing::TestWithParam<NeverReadable> {
protected:
    fs::path current() const { return folder.path / "token.json"; }
    fs::path ofCollection(const std::string& id) const {
        return dynamic_cast<FileCollectionTokenStore&>(*CollectionTokenStore::resolve(id, environment)).url;
    }
    std::vector<std::string> sweep() {
        std::vector<std::string> lines;
        CollectionTokenStore::setAsideUnreadable(environment, [&](const std::string& line) { lines.push_back(line); });
        return lines;
    }

    TestFolder folder;
    CollectionTokenStore::Environment environment{{CollectionTokenStore::fileOverrideEnvironmentKey,
                                                   (folder.path / "token.json").string()}};
};

fs::path besideWith(const fs::path& file, const std::string& suffix) {
    fs::path beside = file;
    beside += suffix;
    return beside;
}

}  // namespace

TEST_P(NeverReadableTokenFile, IsUnreadableForGoodAndNeverWaits) {
    const NeverReadable& c = GetParam();
    c.plant(current());
    if (HasFatalFailure()) return;
    try {
        FileCollectionTokenStore(current()).load();
        ADD_FAILURE() << "it was read";
    } catch (const CollectionTokenStoreError& error) {
        EXPECT_TRUE(CollectionTokenStoreError::isUnreadableForGood(error)) << error.what();
        EXPECT_NE(std::string(error.what()).find(c.cause), std::string::npos) << error.what();
        EXPECT_EQ(std::string(error.what()).find(CollectionTokenFixtures::secret), std::string::npos) << error.what();
    }
}

TEST_P(NeverReadableTokenFile, IsSetAsideOnceWithALineNamingItAndTheNextClaimIsKept) {
    const NeverReadable& c = GetParam();
    c.plant(current());
    c.plant(ofCollection("col_1"));
    if (HasFatalFailure()) return;
    CollectionToken other = CollectionTokenFixtures::bare();
    other.collectionID = "col_2";
    CollectionTokenStore::resolve("col_2", environment)->save(other);

    const std::vector<std::string> lines = sweep();
    ASSERT_EQ(lines.size(), 2U) << testing::PrintToString(lines);
    const std::string named = "collection token file(" + current().string() + ") cannot be read (";
    EXPECT_TRUE(lines[0].starts_with(named)) << lines[0];
    EXPECT_NE(lines[0].find(c.cause), std::string::npos) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("); set aside as file(" + current().string() +
                                   ".unreadable), claimed anew when it is needed"))
        << lines[0];
    EXPECT_TRUE(lines[1].starts_with("collection token of col_1 file(" + ofCollection("col_1").string() + ")"))
        << lines[1];
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find(CollectionTokenFixtures::secret), std::string::npos) << line;
    }
    for (const fs::path& file : {current(), ofCollection("col_1")}) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << file;
        EXPECT_EQ(fs::symlink_status(besideWith(file, ".unreadable")).type(), c.kind) << "kept whole, nothing deleted";
    }
    EXPECT_EQ(CollectionTokenStore::resolve("col_2", environment)->load(), other) << "a readable one stays";
    EXPECT_EQ(CollectionTokenStore::storedCollectionIDs(environment), std::vector<std::string>{"col_2"});

    EXPECT_TRUE(sweep().empty()) << "set aside once";
    CollectionTokenStore::resolve(environment)->save(CollectionTokenFixtures::full());
    EXPECT_EQ(CollectionTokenStore::resolve(environment)->load(), CollectionTokenFixtures::full());
    EXPECT_TRUE(sweep().empty());
}

INSTANTIATE_TEST_SUITE_P(Planted, NeverReadableTokenFile, testing::ValuesIn(neverReadable),
                         [](const testing::TestParamInfo<NeverReadable>& c) { return std::string(c.param.name); });

// A disk that fails to read the token file: an error, not "no token" and
// not a set-aside; the other stores are still looked at.
TEST(TokenFileThatFailsToRead, IsAnErrorThatLeavesTheFileAndTheSweepGoesOn) {
    if (!isTestChild()) {
        EXPECT_EQ(runTestInChild(currentTestName(), RefusingFileSystem::readFailingFor("token.json")), 0);
        return;
    }
    const TestFolder folder;
    const fs::path current = folder.path / "token.json";
    const CollectionTokenStore::Environment environment{
        {CollectionTokenStore::fileOverrideEnvironmentKey, current.string()}};
    FileCollectionTokenStore(current).save(CollectionTokenFixtures::full());
    // Every read of it fails here, the test's own too: its size and its
    // inode tell that it stayed.
    struct stat before {};
    ASSERT_EQ(::stat(current.c_str(), &before), 0);
    const fs::path damaged = dynamic_cast<FileCollectionTokenStore&>(*CollectionTokenStore::resolve("col_1", environment)).url;
    TestFiles::writeFile(damaged, cutShortToken);

    try {
        FileCollectionTokenStore(current).load();
        ADD_FAILURE() << "the refusing library is not preloaded";
    } catch (const CollectionTokenStoreError& error) {
        const auto& unreadable = std::get<CollectionTokenStoreError::Unreadable>(error.value);
        EXPECT_TRUE(unreadable.mayPass);
        EXPECT_FALSE(CollectionTokenStoreError::isUnreadableForGood(error));
        EXPECT_EQ(unreadable.detail, "cannot read " + current.string() + ": Input/output error");
    }

    std::vector<std::string> lines;
    try {
        CollectionTokenStore::setAsideUnreadable(environment, [&](const std::string& line) { lines.push_back(line); });
        ADD_FAILURE() << "the sweep passed over a token it could not read";
    } catch (const CollectionTokenStoreError& error) {
        EXPECT_NE(std::string(error.what()).find("Input/output error"), std::string::npos) << error.what();
    }
    ASSERT_EQ(lines.size(), 1U) << testing::PrintToString(lines);
    EXPECT_TRUE(lines[0].starts_with("collection token of col_1 ")) << lines[0];
    EXPECT_FALSE(fs::exists(damaged));
    EXPECT_FALSE(fs::exists(besideWith(current, ".unreadable")));
    struct stat after {};
    ASSERT_EQ(::stat(current.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, static_cast<off_t>(CollectionTokenFixtures::full().encoded().size()));
    childRan();
}

// The campaign file alike: a failed read may pass, and is never taken for a
// record to set aside.
TEST(CampaignFileThatFailsToRead, IsAnErrorThatMayPass) {
    if (!isTestChild()) {
        EXPECT_EQ(runTestInChild(currentTestName(), RefusingFileSystem::readFailingFor("campaign.json")), 0);
        return;
    }
    const TestFolder folder;
    TestFiles::writeFile(folder.path / "campaign.json", "{}");
    try {
        FileCollectionCampaignStore(folder.path / "campaign.json").load();
        ADD_FAILURE() << "the refusing library is not preloaded";
    } catch (const CollectionTokenStoreError& error) {
        EXPECT_EQ(std::get<CollectionTokenStoreError::Unreadable>(error.value),
                  (CollectionTokenStoreError::Unreadable{
                      "cannot read " + (folder.path / "campaign.json").string() + ": Input/output error", true}));
    }
    childRan();
}

// Each set-aside kept its own name, and a sign-out left them all behind: the
// token copies outlived the participant's sign-out. Now the sign-out asks
// for them by the names the store gave them and removes them, and nothing
// else beside the token file.
TEST(SetAsideTokenFiles, EachKeepsItsOwnNameUntilASignOutRemovesThemAndNothingElse) {
    const TestFolder folder;
    const fs::path current = folder.path / "token.json";
    const CollectionTokenStore::Environment environment{
        {CollectionTokenStore::fileOverrideEnvironmentKey, current.string()}};
    const auto sweep = [&] { CollectionTokenStore::setAsideUnreadable(environment, [](const std::string&) {}); };
    const fs::path ofCol1 = dynamic_cast<FileCollectionTokenStore&>(*CollectionTokenStore::resolve("col_1", environment)).url;
    TestFiles::writeFile(current, cutShortToken + "first");
    TestFiles::writeFile(ofCol1, cutShortToken);
    sweep();
    TestFiles::writeFile(current, cutShortToken + "second");
    sweep();
    // A folder that stood where the token file stands is no token.
    fs::create_directory(current);
    TestFiles::writeFile(current / "inside", "kept");
    sweep();
    EXPECT_EQ(TestFiles::readFile(besideWith(current, ".unreadable")), cutShortToken + "first");
    EXPECT_EQ(TestFiles::readFile(besideWith(current, ".unreadable-2")), cutShortToken + "second");
    // What no set-aside named: the tokens in use and files of other names.
    FileCollectionTokenStore(current).save(CollectionTokenFixtures::full());
    CollectionToken other = CollectionTokenFixtures::bare();
    other.collectionID = "col_2";
    CollectionTokenStore::resolve("col_2", environment)->save(other);
    TestFiles::writeFile(besideWith(current, ".unreadable-notes.txt"), "a person's notes");
    TestFiles::writeFile(folder.path / "campaign.json.unreadable", "{}");

    const std::vector<std::string> named = CollectionTokenStore::setAsideTokens(environment);
    EXPECT_EQ(named, (std::vector<std::string>{ofCol1.filename().string() + ".unreadable", "token.json.unreadable",
                                               "token.json.unreadable-2"}));
    CollectionTokenStore::removeSetAsideTokens(named, environment);

    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder.path)) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    const fs::path ofCol2 = dynamic_cast<FileCollectionTokenStore&>(*CollectionTokenStore::resolve("col_2", environment)).url;
    EXPECT_EQ(left, (std::vector<std::string>{"campaign.json.unreadable", "token.json", ofCol2.filename().string(),
                                              "token.json.unreadable-3", "token.json.unreadable-notes.txt"}));
    EXPECT_EQ(CollectionTokenStore::resolve(environment)->load(), CollectionTokenFixtures::full());
    EXPECT_EQ(CollectionTokenStore::resolve("col_2", environment)->load(), other);
    EXPECT_EQ(TestFiles::readFile(besideWith(current, ".unreadable-3") / "inside"), "kept");
}
