// The upload record's journal: what a confirmed part writes, what a reader
// makes of it whatever a crash left behind, and what an upload of many parts
// writes in all.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "DivorMacCore/Foundation/JSONText.h"
#include "DivorMacCore/Foundation/LocalJSONFile.h"
#include "DivorMacCore/Upload/PersistedUploadState.h"
#include "DivorMacCore/Upload/UploadStateJournal.h"
#include "DivorMacCore/tests/CapturedStandardOutput.h"
#include "DivorMacCore/tests/TestFolder.h"
#include "DivorMacCore/tests/UploadFixtures.h"

namespace {

namespace fs = std::filesystem;

std::string digestFor(std::int64_t number) {
    std::string digest = std::to_string(number);
    return std::string(64 - digest.size(), '0') + digest;
}

// A record of three files, the video cut into `videoParts` parts of 10 bytes.
PersistedUploadState record(std::int64_t videoParts) {
    const auto session = UploadFixtures::authorized();
    std::vector<PersistedPart> video;
    for (std::int64_t number = 1; number <= videoParts; ++number) {
        video.push_back({number, static_cast<std::uint64_t>(number - 1) * 10, 10, digestFor(number), std::nullopt,
                         false});
    }
    std::vector<PersistedObject> objects = {
        PersistedObject("video.mp4", session.objectPrefix + "/video.mp4", static_cast<std::uint64_t>(videoParts) * 10,
                        digestFor(0), std::move(video)),
        PersistedObject("labels.csv", session.objectPrefix + "/labels.csv", 0, digestFor(0),
                        {{1, 0, 0, digestFor(0), std::nullopt, false}}),
        PersistedObject("config.json", session.objectPrefix + "/config.json", 9, digestFor(9),
                        {{1, 0, 9, digestFor(9), std::nullopt, false}})};
    return UploadFixtures::record(std::move(objects), 10);
}

std::string stamp(int second) {
    char text[32];
    std::snprintf(text, sizeof text, "2026-12-14T%02d:%02d:%02dZ", 6 + second / 3600, second / 60 % 60, second % 60);
    return text;
}

// Confirms one part in `state` and through `writer`, as the runner does.
void confirm(UploadStateWriter& writer, PersistedUploadState& state, std::size_t objectIndex, std::size_t partIndex,
             int second) {
    PersistedObject& object = state.objects[objectIndex];
    PersistedPart& part = object.parts[partIndex];
    part.etag = "\"etag-" + object.relativePath + "-" + std::to_string(part.partNumber) + "\"";
    part.confirmed = true;
    state.updatedAt = stamp(second);
    writer.confirm(state, object, part);
}

ino_t inodeOf(const fs::path& file) {
    struct stat status {};
    EXPECT_EQ(::stat(file.c_str(), &status), 0) << file;
    return status.st_ino;
}

TEST(UploadStateJournal, AConfirmedPartIsReadBackWithoutTheRecordBeingWrittenAgain) {
    TestFolder folder;
    PersistedUploadState state = record(5);
    UploadStateWriter writer(folder.path);
    writer.save(state);
    const fs::path file = PersistedUploadState::url(folder.path);
    const std::string written = UploadFixtures::readFile(file);
    const ino_t inode = inodeOf(file);

    confirm(writer, state, 0, 0, 1);
    confirm(writer, state, 0, 1, 2);
    confirm(writer, state, 2, 0, 3);

    EXPECT_EQ(UploadFixtures::readFile(file), written);
    EXPECT_EQ(inodeOf(file), inode) << "the record was replaced";
    const auto loaded = PersistedUploadState::load(folder.path);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, state) << "confirmations, ETags and the time of the last one are all read back";
    EXPECT_EQ(loaded->confirmedPartCount(), 3);
    EXPECT_EQ(loaded->updatedAt, stamp(3));
    EXPECT_EQ(fs::status(UploadStateJournal::url(folder.path)).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // A record written whole holds the journal's parts and ends it.
    state.state = UploadState::manifestUploaded;
    writer.save(state);
    EXPECT_FALSE(fs::exists(UploadStateJournal::url(folder.path)));
    EXPECT_EQ(PersistedUploadState::load(folder.path), state);
}

// What a crash, a full disk or another version may leave in the journal,
// after three confirmed parts were written to it.
struct JournalDamage {
    const char* name;
    void (*damage)(const fs::path& folder, const std::string& journal);
    // How many of the three parts still count as confirmed.
    int confirmed;
    // What the one line about the journal says was ignored; none when empty.
    const char* ignored;
};
void PrintTo(const JournalDamage& damage, std::ostream* out) { *out << damage.name; }

void writeJournal(const fs::path& folder, const std::string& bytes) {
    UploadFixtures::writeFile(UploadStateJournal::url(folder), bytes);
}

std::string withoutLastLines(const std::string& journal, int lines, std::size_t keptOfTheNext = 0) {
    std::size_t end = journal.size();
    for (int line = 0; line < lines; ++line) end = journal.rfind('\n', end - 2) + 1;
    return journal.substr(0, end + keptOfTheNext);
}

const std::vector<JournalDamage> damages = {
    {"Untouched", [](const fs::path&, const std::string&) {}, 3, ""},
    {"LastLineCutBeforeItsNewline",
     [](const fs::path& folder, const std::string& journal) {
         writeJournal(folder, journal.substr(0, journal.size() - 1));
     },
     2, "bytes after line 3 (no whole line)"},
    {"LastLineCutInItsMiddle",
     [](const fs::path& folder, const std::string& journal) { writeJournal(folder, withoutLastLines(journal, 1, 20)); },
     2, "20 bytes after line 3 (no whole line)"},
    {"ZerosAfterTheLastWholeLine",
     [](const fs::path& folder, const std::string& journal) {
         writeJournal(folder, withoutLastLines(journal, 1) + std::string(4096, '\0'));
     },
     2, "4096 bytes after line 3 (no whole line)"},
    {"MiddleLineDamaged",
     [](const fs::path& folder, const std::string& journal) {
         std::string damaged = journal;
         damaged[withoutLastLines(journal, 2).size() + 3] = '#';
         writeJournal(folder, damaged);
     },
     1, "line 3 and the "},
    {"LineForAPartTheRecordLacks",
     [](const fs::path& folder, const std::string& journal) {
         writeJournal(folder, withoutLastLines(journal, 2) +
                                  R"({"etag":"x","object_key":"raw/other/video.mp4","part_number":2,"updated_at":"t"})"
                                  "\n" +
                                  journal.substr(withoutLastLines(journal, 1).size()));
     },
     1, "line 3 and the "},
    {"OnlyTheHeader",
     [](const fs::path& folder, const std::string& journal) { writeJournal(folder, withoutLastLines(journal, 3)); }, 0,
     ""},
    {"HeaderCutShort",
     [](const fs::path& folder, const std::string& journal) { writeJournal(folder, journal.substr(0, 30)); }, 0,
     "all of it (its first line is cut short)"},
    {"JournalOfAnotherRecord",
     // A crash after a record was written whole and before the journal of
     // the one before it was removed.
     [](const fs::path& folder, const std::string& journal) {
         PersistedUploadState other = record(5);
         other.updatedAt = "2026-12-14T07:00:00Z";
         other.save(folder);
         writeJournal(folder, journal);
     },
     0, "all of it (it extends another upload record)"},
    {"HeaderOfAnotherSchema",
     [](const fs::path& folder, const std::string& journal) {
         std::string other = journal;
         other.replace(other.find(UploadStateJournal::schemaVersion), UploadStateJournal::schemaVersion.size(),
                       "upload-journal-0");
         writeJournal(folder, other);
     },
     0, "all of it (of another schema)"},
    {"JournalIsAFolder",
     [](const fs::path& folder, const std::string&) {
         fs::remove(UploadStateJournal::url(folder));
         fs::create_directory(UploadStateJournal::url(folder));
     },
     0, "it is not a regular file)"},
    {"JournalIsALink",
     // A link to the journal's own bytes: even a whole journal is never read
     // through one.
     [](const fs::path& folder, const std::string& journal) {
         UploadFixtures::writeFile(folder / "elsewhere.journal", journal);
         fs::remove(UploadStateJournal::url(folder));
         fs::create_symlink(folder / "elsewhere.journal", UploadStateJournal::url(folder));
     },
     0, "it is a link)"},
    {"JournalIsAFIFO",
     [](const fs::path& folder, const std::string&) {
         fs::remove(UploadStateJournal::url(folder));
         ASSERT_EQ(::mkfifo(UploadStateJournal::url(folder).c_str(), 0600), 0);
     },
     0, "it is not a regular file)"},
    {"JournalPastItsBound",
     [](const fs::path& folder, const std::string& journal) {
         writeJournal(folder, journal + std::string(LocalJSONFile::maximumBytes, '\n'));
     },
     0, "it is larger than 8388608 bytes)"},
};

class DamagedUploadStateJournal : public testing::TestWithParam<JournalDamage> {};

TEST_P(DamagedUploadStateJournal, NeverClaimsAPartItDoesNotHoldWhole) {
    TestFolder folder;
    PersistedUploadState state = record(5);
    UploadStateWriter writer(folder.path);
    writer.save(state);
    const PersistedUploadState unconfirmed = state;
    confirm(writer, state, 0, 0, 1);
    confirm(writer, state, 0, 1, 2);
    confirm(writer, state, 0, 2, 3);
    const std::string journal = UploadFixtures::readFile(UploadStateJournal::url(folder.path));

    GetParam().damage(folder.path, journal);

    std::vector<std::string> notices;
    captureStandardOutput();
    const auto loaded =
        PersistedUploadState::load(folder.path, [&](const std::string& line) { notices.push_back(line); });
    EXPECT_EQ(capturedStandardOutput(), "") << "the reader's caller alone says what was ignored";
    const std::string ignored = GetParam().ignored;
    if (ignored.empty()) {
        EXPECT_EQ(notices, std::vector<std::string>{});
    } else {
        ASSERT_EQ(notices.size(), 1u);
        const std::string named = "upload journal " + UploadStateJournal::url(folder.path).string() + ": ignored ";
        EXPECT_TRUE(notices[0].starts_with(named)) << notices[0];
        EXPECT_NE(notices[0].find(ignored), std::string::npos) << notices[0];
    }
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->confirmedPartCount(), GetParam().confirmed);
    for (int index = 0; index < 5; ++index) {
        SCOPED_TRACE(index);
        const PersistedPart& part = loaded->objects[0].parts[static_cast<std::size_t>(index)];
        EXPECT_EQ(part.confirmed, index < GetParam().confirmed);
        EXPECT_EQ(part.etag, index < GetParam().confirmed ? state.objects[0].parts[static_cast<std::size_t>(index)].etag
                                                          : std::nullopt);
    }
    if (GetParam().confirmed == 0) {
        EXPECT_EQ(loaded->objects, unconfirmed.objects);
    }
}

INSTANTIATE_TEST_SUITE_P(UploadStateJournal, DamagedUploadStateJournal, testing::ValuesIn(damages),
                         [](const testing::TestParamInfo<JournalDamage>& damage) {
                             return std::string(damage.param.name);
                         });

TEST(UploadStateJournal, SavingARecordFromOutsideEndsTheJournalItsPartsCameFrom) {
    // A record read with its journal, one part taken back and saved again
    // must not get that part back from the old journal.
    TestFolder folder;
    PersistedUploadState state = record(3);
    UploadStateWriter writer(folder.path);
    writer.save(state);
    confirm(writer, state, 0, 0, 1);

    PersistedUploadState edited = *PersistedUploadState::load(folder.path);
    edited.objects[0].parts[0].confirmed = false;
    edited.objects[0].parts[0].etag.reset();
    // Byte for byte the record the journal extends.
    edited.updatedAt = "2026-12-14T06:00:00Z";
    edited.save(folder.path);

    EXPECT_EQ(PersistedUploadState::load(folder.path)->confirmedPartCount(), 0);
}

TEST(UploadStateJournal, AReaderBesideTheWriterNeverSeesAConfirmedPartTakenBack) {
    // The writer replaces the record and then removes the journal the old
    // one had: a reader between the two must not take the old record
    // without its journal, which would read as parts taken back.
    TestFolder folder;
    PersistedUploadState state = record(300);
    UploadStateWriter writer(folder.path);
    writer.save(state);
    // Every part confirmed so far is on disk, whatever a reader finds.
    std::atomic<int> durable{0};
    std::atomic<bool> done{false};
    std::atomic<bool> seenTakenBack{false};
    std::thread upload([&] {
        int second = 0;
        for (std::size_t partIndex = 0; partIndex < state.objects[0].parts.size() && !seenTakenBack.load();
             ++partIndex) {
            confirm(writer, state, 0, partIndex, ++second);
            durable.store(static_cast<int>(partIndex) + 1);
            // A record written whole after every part: as many moments
            // between a new record and the old journal's end as there are.
            writer.save(state);
        }
        done.store(true);
    });

    std::string seen;
    int readings = 0;
    while (!done.load() && seen.empty()) {
        const int confirmedBefore = durable.load();
        ++readings;
        int read = -1;
        try {
            const auto loaded = PersistedUploadState::load(folder.path);
            if (loaded) read = loaded->confirmedPartCount();
        } catch (const std::exception& error) {
            seen = "reading " + std::to_string(readings) + " failed: " + error.what();
            seenTakenBack.store(true);
            break;
        }
        if (read < confirmedBefore) {
            seen = "reading " + std::to_string(readings) + " found " + std::to_string(read) +
                   " confirmed parts where " + std::to_string(confirmedBefore) + " were on disk before it began";
            seenTakenBack.store(true);
        }
    }
    upload.join();
    ASSERT_EQ(seen, "");
    EXPECT_EQ(PersistedUploadState::load(folder.path), state);
}

// Bytes written to the record and its journal while every part of an
// upload is confirmed: each new record file counts whole, and the journal
// counts what it grew by.
std::uint64_t bytesWrittenConfirmingEveryPart(std::int64_t videoParts) {
    TestFolder folder;
    PersistedUploadState state = record(videoParts);
    UploadStateWriter writer(folder.path);
    writer.save(state);
    const fs::path file = PersistedUploadState::url(folder.path);
    const fs::path journal = UploadStateJournal::url(folder.path);
    std::uint64_t written = fs::file_size(file);
    ino_t inode = inodeOf(file);
    std::uint64_t journalSize = 0;
    int second = 0;
    for (std::size_t objectIndex = 0; objectIndex < state.objects.size(); ++objectIndex) {
        for (std::size_t partIndex = 0; partIndex < state.objects[objectIndex].parts.size(); ++partIndex) {
            confirm(writer, state, objectIndex, partIndex, ++second);
            if (const ino_t now = inodeOf(file); now != inode) {
                inode = now;
                written += fs::file_size(file);
            }
            const std::uint64_t size = fs::exists(journal) ? fs::file_size(journal) : 0;
            written += size >= journalSize ? size - journalSize : size;
            journalSize = size;
        }
    }
    EXPECT_EQ(PersistedUploadState::load(folder.path), state);
    return written;
}

TEST(UploadStateJournal, AnUploadWritesInProportionToItsParts) {
    const std::uint64_t few = bytesWrittenConfirmingEveryPart(100);
    const std::uint64_t many = bytesWrittenConfirmingEveryPart(400);
    // Rewriting the record after every part wrote 400 records for the larger
    // upload, each about four times the smaller one's: sixteen times as much.
    EXPECT_LT(many, 5 * few) << few << " bytes for 100 parts, " << many << " for 400";
    EXPECT_LT(many, 3 * JSONText::pretty(record(400).toJSON()).size());
}

}  // namespace
