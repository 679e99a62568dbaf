// The settings file under a permissive umask: it holds the diagnostics
// receipt that the program reads back at start-up, so no other local user may
// read or replace it.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QSettings>

#include "CapturedProgram.h"
#include "DavivEruZiv/Services/PrivateSettingsFile.h"
#include "DivorMacCore/Foundation/SecureFiles.h"
#include "DivorMacCore/tests/TestFolder.h"

namespace fs = std::filesystem;

namespace {

mode_t modeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

class SettingsUnderUmaskZero : public testing::Test {
protected:
    SettingsUnderUmaskZero() {
        QCoreApplication::setOrganizationName("divor-tests");
        QCoreApplication::setApplicationName("settings-privacy");
        // Where the program places Qt's file, as it does at its start.
        PrivateSettingsFile::placeIn(folder);
        // Qt's own rule would look elsewhere: only the placing puts it here.
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString((root.path / "elsewhere").string()));
        previousUmask = ::umask(0);
    }
    ~SettingsUnderUmaskZero() override {
        ::umask(previousUmask);
        if (previousConfigHome) {
            qputenv("XDG_CONFIG_HOME", *previousConfigHome);
        } else {
            qunsetenv("XDG_CONFIG_HOME");
        }
    }

    static void writeSetting() {
        QSettings settings;
        settings.setValue("divor.receipt", "stored");
        settings.sync();
        EXPECT_EQ(settings.status(), QSettings::NoError);
    }

    TestFolder root;
    const fs::path folder = root.path / "config" / "divor-tests";
    mode_t previousUmask = 0;
    std::optional<QByteArray> previousConfigHome =
        qEnvironmentVariableIsSet("XDG_CONFIG_HOME") ? std::optional(qgetenv("XDG_CONFIG_HOME")) : std::nullopt;
};

}  // namespace

TEST_F(SettingsUnderUmaskZero, TheFileIsOwnerOnlyInOwnerOnlyFolders) {
    const fs::path file = PrivateSettingsFile::location(folder);
    ASSERT_EQ(file, root.path / "config" / "divor-tests" / "settings-privacy.conf");
    PrivateSettingsFile::prepare(folder);
    writeSetting();
    EXPECT_EQ(modeOf(root.path / "config"), 0700u);
    EXPECT_EQ(modeOf(root.path / "config" / "divor-tests"), 0700u);
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(QSettings().value("divor.receipt").toString(), "stored");
}

TEST_F(SettingsUnderUmaskZero, WhatAnEarlierRunLeftOpenIsClosedAndKept) {
    const fs::path file = PrivateSettingsFile::location(folder);
    fs::create_directories(file.parent_path());
    fs::permissions(root.path / "config", fs::perms(0755));
    fs::permissions(file.parent_path(), fs::perms(0777));
    std::ofstream(file) << "[General]\nsettings.language=zh-Hans\n";
    fs::permissions(file, fs::perms(0666));

    PrivateSettingsFile::prepare(folder);
    writeSetting();
    EXPECT_EQ(modeOf(file.parent_path()), 0700u);
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(root.path / "config"), 0755u) << "a folder shared with other programs keeps its mode";
    EXPECT_EQ(QSettings().value("settings.language").toString(), "zh-Hans");
}

// A settings folder that is not there is made only where the nearest folder
// there is the user's alone: in one everyone may write, another user could
// make it first. The file is refused (the run keeps its settings in memory)
// and nothing is made.
TEST_F(SettingsUnderUmaskZero, NothingIsMadeWhereTheWayToItIsNotTheUsersAlone) {
    fs::create_directories(root.path / "config");
    fs::permissions(root.path / "config", fs::perms(01777));
    try {
        PrivateSettingsFile::prepare(folder);
        FAIL() << "the settings folder was made in a folder everyone writes";
    } catch (const SettingsFileRefused& refusal) {
        EXPECT_EQ(std::string(refusal.what()), "refusing to make " + folder.string() + ": " +
                                                   (root.path / "config").string() +
                                                   ", where it would be made, is writable by other users (mode 1777)");
    }
    EXPECT_TRUE(fs::is_empty(root.path / "config")) << "something was made there";
}

TEST_F(SettingsUnderUmaskZero, APlantedLinkIsRefusedNotFollowed) {
    const fs::path file = PrivateSettingsFile::location(folder);
    fs::create_directories(file.parent_path());
    const fs::path elsewhere = root.path / "elsewhere.conf";
    std::ofstream(elsewhere) << "";
    fs::permissions(elsewhere, fs::perms(0644));
    fs::create_symlink(elsewhere, file);
    EXPECT_THROW(PrivateSettingsFile::prepare(folder), FileWriteError);
    EXPECT_EQ(modeOf(elsewhere), 0644u);
}

namespace {

// What lies under the settings file's name when it is not a file Qt may use.
struct UnusableSettingsFile {
    std::string name;
    // Plants it at `file`; `elsewhere` is a script the user keeps outside.
    std::function<void(const fs::path& file, const fs::path& elsewhere)> plant;
};

void PrintTo(const UnusableSettingsFile& c, std::ostream* out) { *out << c.name; }

class SettingsFileThatIsNoFile : public SettingsUnderUmaskZero,
                                 public testing::WithParamInterface<UnusableSettingsFile> {
protected:
    ~SettingsFileThatIsNoFile() override {
        // The next test finds the settings where every test puts them.
        const QString base = QString::fromStdString((root.path / "config").string());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, base);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, base);
    }
};

std::string contentOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

// Neither the file nor what it links to is ever written: this run keeps its
// settings in memory, and everything on disk stays as it was.
TEST_P(SettingsFileThatIsNoFile, IsLeftAloneAndTheRunKeepsItsSettingsInMemory) {
    const fs::path file = PrivateSettingsFile::location(folder);
    fs::create_directories(file.parent_path());
    const fs::path elsewhere = root.path / "bin" / "backup.sh";
    fs::create_directories(elsewhere.parent_path());
    const std::string script = "#!/bin/sh\nrsync -a ~/ /mnt/backup/\n";
    std::ofstream(elsewhere) << script;
    fs::permissions(elsewhere, fs::perms(0755));
    GetParam().plant(file, elsewhere);
    const auto plantedStatus = fs::symlink_status(file).type();

    EXPECT_THROW(PrivateSettingsFile::prepare(folder), SettingsFileRefused);
    PrivateSettingsFile::keepInMemoryOnly();
    {
        QSettings settings;
        settings.setValue("settings.language", "zh-Hans");
        settings.sync();
        EXPECT_EQ(QSettings().value("settings.language").toString(), "zh-Hans") << "kept for the run";
    }

    EXPECT_EQ(contentOf(elsewhere), script);
    EXPECT_EQ(modeOf(elsewhere), 0755u);
    EXPECT_EQ(fs::symlink_status(file).type(), plantedStatus);
    EXPECT_FALSE(fs::exists(root.path / "bin" / "missing.conf")) << "a link to nothing is not made to name a file";
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(file.parent_path())) left.push_back(entry.path());
    EXPECT_EQ(left, std::vector<fs::path>{file}) << "no lock or temporary file beside it";
}

INSTANTIATE_TEST_SUITE_P(
    PrivateSettingsFile, SettingsFileThatIsNoFile,
    testing::Values(
        UnusableSettingsFile{"LinkToAScript", [](const fs::path& file,
                                                 const fs::path& elsewhere) { fs::create_symlink(elsewhere, file); }},
        UnusableSettingsFile{"LinkToNothing",
                             [](const fs::path& file, const fs::path& elsewhere) {
                                 fs::create_symlink(elsewhere.parent_path() / "missing.conf", file);
                             }},
        UnusableSettingsFile{"LinkToItself",
                             [](const fs::path& file, const fs::path&) { fs::create_symlink(file, file); }},
        UnusableSettingsFile{"FIFO",
                             [](const fs::path& file, const fs::path&) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
        UnusableSettingsFile{"Folder", [](const fs::path& file, const fs::path&) { fs::create_directory(file); }},
        UnusableSettingsFile{"LargerThanAnySettingsFile",
                             [](const fs::path& file, const fs::path&) {
                                 std::ofstream(file) << "[General]\n"
                                                     << std::string(PrivateSettingsFile::maximumBytes, ';');
                             }}),
    [](const testing::TestParamInfo<UnusableSettingsFile>& c) { return c.param.name; });

namespace {

struct PlantedInstead {
    std::string name;
    std::function<void(const fs::path& file, const fs::path& elsewhere)> plant;
    std::string why;
};

void PrintTo(const PlantedInstead& c, std::ostream* out) { *out << c.name; }

class ProgramWithAPlantedSettingsFile : public testing::TestWithParam<PlantedInstead> {};

}  // namespace

// The program as it starts from a terminal, for a run that writes (a short
// fixture; a run that only reads never opens the settings): it says once
// that the file is not used, does its work, and the file and what it names
// stay as they were.
TEST_P(ProgramWithAPlantedSettingsFile, StartsWithItsSettingsInMemoryAndSaysSoOnce) {
    const TestFolder home;
    const fs::path file = home.path / "config" / "DavivEruZiv" / "DavivEruZiv.conf";
    fs::create_directories(file.parent_path());
    const fs::path elsewhere = home.path / "backup.sh";
    std::ofstream(elsewhere) << "#!/bin/sh\n";
    GetParam().plant(file, elsewhere);

    const CapturedRun run = runCaptured(ProgramLaunch{
        .arguments = {"--make-fixture-session", (home.path / "fixture").string(), "--fixture-frames", "2"},
        .environment = {{"HOME", home.path.string()},
                        {"XDG_CONFIG_HOME", (home.path / "config").string()},
                        {"LANG", "C.UTF-8"},
                        {"LC_ALL", "C.UTF-8"}},
    });
    EXPECT_EQ(run.exitCode, 0) << run.output << run.errorOutput;
    const std::string said = "[DavivEruZiv] settings are kept for this run only: refusing " + file.string() + ": " +
                             GetParam().why;
    const auto lines = run.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), said), 1) << run.output;
    EXPECT_EQ(contentOf(elsewhere), "#!/bin/sh\n");
}

INSTANTIATE_TEST_SUITE_P(
    PrivateSettingsFile, ProgramWithAPlantedSettingsFile,
    testing::Values(PlantedInstead{"LinkToAScript",
                                   [](const fs::path& file, const fs::path& elsewhere) {
                                       fs::create_symlink(elsewhere, file);
                                   },
                                   "it is a link"},
                    PlantedInstead{"FIFO",
                                   [](const fs::path& file, const fs::path&) {
                                       ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
                                   },
                                   "it is not a file"}),
    [](const testing::TestParamInfo<PlantedInstead>& c) { return c.param.name; });
