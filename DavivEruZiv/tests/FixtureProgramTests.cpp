/*
 * Runs the program with --make-fixture-session and judges it by exit code, printed output and what
 * is on disk. One test covers a successful run; the others cover refusals, where the exit code is
 * 1 and the output opens with the program's tag. Each test works under its own TestFolder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "DavivEruZiv/tests/ProgramRunner.h"
#include "DivorMacCore/tests/TestFolder.h"

namespace {

namespace fs = std::filesystem;

std::size_t lineCount(const fs::path& file)
{
    std::ifstream in(file);
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line);) {
        ++lines;
    }
    return lines;
}

TEST(FixtureProgram, WritesTheSessionAndPrintsOneLine)
{
    TestFolder parent;
    const fs::path folder = parent.path / "fx";
    // The fixture takes precedence over every other headless command.
    const ProgramResult result =
        runProgram("--make-fixture-session " + parent.path.string() + "/x/../fx/ --fixture-frames 12 --onboard");
    EXPECT_EQ(result.exitCode, 0);
    // The path given as x/../fx/ comes back as the plain folder, without the detour or the
    // trailing slash.
    EXPECT_EQ(result.output, "[fixture] " + folder.string() + " frames=12 video=" +
                                 std::to_string(fs::file_size(folder / "video.mp4")) + " bytes\n");
    EXPECT_EQ(lineCount(folder / "labels.csv"), 13u);
    EXPECT_TRUE(fs::exists(folder / "config.json"));
}

TEST(FixtureProgram, AFolderThatCannotBeMadeFailsWithExitCodeOne)
{
    TestFolder parent;
    // A regular file stands where the parent folder should be, so fx cannot be created below it.
    std::ofstream(parent.path / "file") << "x";
    const ProgramResult result = runProgram("--make-fixture-session " + (parent.path / "file" / "fx").string());
    EXPECT_EQ(result.exitCode, 1);
    // rfind at position 0 matches only at the start, so this pins the prefix and leaves the
    // message open.
    EXPECT_EQ(result.output.rfind("[DavivEruZiv] ", 0), 0u) << result.output;
}

// The folder's name becomes the configuration's session id, which JSON can
// carry only as UTF-8: refused before any file is written.
TEST(FixtureProgram, AFolderNameThatIsNotUTF8IsRefusedBeforeAnythingIsWritten)
{
    TestFolder parent;
    const ProgramResult result =
        runProgram("--make-fixture-session \"" + parent.path.string() + "/$(printf 'fx\\211')\"");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output, "[DavivEruZiv] Fixture folder name must be UTF-8 text\n");
    EXPECT_TRUE(fs::is_empty(parent.path));
}

TEST(FixtureProgram, APlantedLinkAsTheFolderIsRefusedAndNothingIsWrittenThrough)
{
    TestFolder parent;
    TestFolder elsewhere;
    // The link leads to a real empty folder, so anything written through it would show up there in
    // the last check.
    fs::create_symlink(elsewhere.path, parent.path / "fx");
    const ProgramResult result = runProgram("--make-fixture-session " + (parent.path / "fx").string());
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output, "[DavivEruZiv] refusing folder " + (parent.path / "fx").string() + ": it is a link\n");
    EXPECT_TRUE(fs::is_empty(elsewhere.path));
}

}  // namespace
