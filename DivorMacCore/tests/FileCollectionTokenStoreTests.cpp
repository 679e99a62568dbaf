/*
 * Checks a file-backed token store against real files in a fresh TestFolder: saving, loading and
 * clearing, the modes of the file and of the folders made for it, and the text of load failures.
 * Expected tokens come from CollectionTokenFixtures, and a second store on the same path shows
 * that the token lives on disk and not in the object. The umask belongs to the whole process, so
 * the tests that set it to zero restore it before their checks.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "CollectionTokenFixtures.h"
#include "DivorMacCore/ControlPlane/FileCollectionTokenStore.h"
#include "TestFiles.h"
#include "TestFolder.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using TestFiles::modeOf;
using TestFiles::writeFile;

// Returns the message of the error that load() throws. If load() succeeds, the test is marked
// failed but goes on with an empty string; another type of exception is not caught here and ends
// the test.
std::string unreadableText(FileCollectionTokenStore& store) {
    try {
        store.load();
    } catch (const CollectionTokenStoreError& error) {
        EXPECT_TRUE(std::holds_alternative<CollectionTokenStoreError::Unreadable>(error.value));
        return error.what();
    }
    ADD_FAILURE() << "the file was read";
    return {};
}

}  // namespace

TEST(FileCollectionTokenStore, RoundTripsThroughMissingParentFoldersAndReplaces) {
    TestFolder folder;
    FileCollectionTokenStore store(folder.path / "deep" / "er" / "token.json");
    // Neither the file nor its parent folders exist yet, and that counts as "no token", not as an
    // error.
    EXPECT_EQ(store.load(), std::nullopt);
    store.save(CollectionTokenFixtures::bare());
    store.save(CollectionTokenFixtures::full());
    EXPECT_EQ(store.load(), CollectionTokenFixtures::full());
    EXPECT_EQ(FileCollectionTokenStore(store.url).load(), CollectionTokenFixtures::full());
    // Nothing but the token file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(store.url.parent_path()), fs::directory_iterator()), 1);
    store.clear();
    EXPECT_FALSE(fs::exists(store.url));
    // Clearing twice must not throw, though the file is already gone.
    store.clear();
    EXPECT_EQ(store.load(), std::nullopt);
}

TEST(FileCollectionTokenStore, TokenFileIsOwnerOnlyWhateverTheUmaskOrTheFileBefore) {
    TestFolder folder;
    const fs::path path = folder.path / "token.json";
    // With a umask of zero the kernel masks nothing, so 0600 has to come from the store itself.
    // Under a umask of 077 a careless 0666 would also end as 0600 and the test would prove
    // nothing.
    const mode_t previous = ::umask(0);
    FileCollectionTokenStore(path).save(CollectionTokenFixtures::full());
    ::umask(previous);
    EXPECT_EQ(modeOf(path), 0600u);

    // A world-readable file left by someone else is replaced, not rewritten in place.
    const fs::path other = folder.path / "other.json";
    writeFile(other, "{}");
    // Set after writing, so that the starting mode is 0644 whatever the umask is.
    fs::permissions(other, fs::perms(0644));
    FileCollectionTokenStore(other).save(CollectionTokenFixtures::bare());
    EXPECT_EQ(modeOf(other), 0600u);
    EXPECT_EQ(FileCollectionTokenStore(other).load(), CollectionTokenFixtures::bare());
}

TEST(FileCollectionTokenStore, FoldersMadeForTheTokenAreOwnerOnlyUnderUmaskZero) {
    TestFolder folder;
    fs::create_directories(folder.path / "shared");
    fs::permissions(folder.path / "shared", fs::perms(0755));
    const fs::path path = folder.path / "shared" / "deep" / "er" / "token.json";
    // Restores the umask in its destructor, so an exception from save() cannot leave later tests
    // running with zero.
    struct UmaskZero {
        UmaskZero() : previous(::umask(0)) {}
        ~UmaskZero() { ::umask(previous); }
        mode_t previous;
    };
    {
        const UmaskZero scope;
        FileCollectionTokenStore(path).save(CollectionTokenFixtures::full());
    }
    EXPECT_EQ(modeOf(folder.path / "shared" / "deep"), 0700u);
    EXPECT_EQ(modeOf(folder.path / "shared" / "deep" / "er"), 0700u);
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(folder.path / "shared"), 0755u) << "a folder that was there keeps its mode";
}

TEST(FileCollectionTokenStore, DescribesItselfByItsPath) {
    EXPECT_EQ(FileCollectionTokenStore("/var/tmp/token.json").describesLocation(), "file(/var/tmp/token.json)");
}

TEST(FileCollectionTokenStore, UnreadableFilesSayWhyAndNeverShowTheToken) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* cause;
    };
    json withoutLabel = CollectionTokenFixtures::full().toJSON();
    withoutLabel.erase("masked_label");
    json badTask = CollectionTokenFixtures::full().toJSON();
    // The document stays well-formed JSON with its keys in place, so only a check of the task's
    // content can refuse it.
    badTask["task"]["session_code"] = "S9";
    const std::string encoded = CollectionTokenFixtures::full().encoded();
    // Keeps the text up to the token and the token's first 8 characters, which leaves a JSON
    // string without its end. A parser message that quotes its input would show those characters.
    const std::string cutInsideTheToken = encoded.substr(0, encoded.find(CollectionTokenFixtures::secret) + 8);
    const std::vector<Case> cases = {
        {"empty object", "{}", "missing \"token\""},
        {"no masked label", withoutLabel.dump(), "missing \"masked_label\""},
        {"task against its contract", badTask.dump(), "task snapshot violates the formal-v4 contract"},
        {"cut inside the token", cutInsideTheToken, "not a JSON document"},
        {"empty file", "", "not a JSON document"},
    };
    TestFolder folder;
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const fs::path path = folder.path / "token.json";
        writeFile(path, testCase.bytes);
        FileCollectionTokenStore store(path);
        const std::string text = unreadableText(store);
        // rfind with position 0 matches only at the start, so this is a prefix check.
        EXPECT_EQ(text.rfind("无法读取已保存的采集凭证：", 0), 0u) << text;
        EXPECT_NE(text.find(testCase.cause), std::string::npos) << text;
        EXPECT_EQ(text.find(CollectionTokenFixtures::secret), std::string::npos) << text;
        // A message quoting only the beginning of a token would pass the check for the whole
        // secret; this looks for a short piece.
        EXPECT_EQ(text.find("tok_"), std::string::npos) << text;
    }
}

TEST(FileCollectionTokenStore, AFolderInPlaceOfTheFileIsUnreadable) {
    TestFolder folder;
    // Something exists at the path, so the answer must be an error and not the nullopt of a
    // missing file.
    fs::create_directories(folder.path / "token.json");
    FileCollectionTokenStore store(folder.path / "token.json");
    EXPECT_NE(unreadableText(store).find("token.json"), std::string::npos);
}
