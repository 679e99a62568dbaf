// The settings file under a permissive umask: it holds the diagnostics
// receipt that the program reads back at start-up, so no other local user may
// read or replace it.
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QSettings>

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
        const QString base = QString::fromStdString((root.path / "config").string());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, base);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, base);
        QCoreApplication::setOrganizationName("divor-tests");
        QCoreApplication::setApplicationName("settings-privacy");
        previousUmask = ::umask(0);
    }
    ~SettingsUnderUmaskZero() override { ::umask(previousUmask); }

    static void writeSetting() {
        QSettings settings;
        settings.setValue("divor.receipt", "stored");
        settings.sync();
        EXPECT_EQ(settings.status(), QSettings::NoError);
    }

    TestFolder root;
    mode_t previousUmask = 0;
};

}  // namespace

TEST_F(SettingsUnderUmaskZero, TheFileIsOwnerOnlyInOwnerOnlyFolders) {
    const fs::path file = PrivateSettingsFile::location();
    ASSERT_EQ(file, root.path / "config" / "divor-tests" / "settings-privacy.conf");
    PrivateSettingsFile::prepare();
    writeSetting();
    EXPECT_EQ(modeOf(root.path / "config"), 0700u);
    EXPECT_EQ(modeOf(root.path / "config" / "divor-tests"), 0700u);
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(QSettings().value("divor.receipt").toString(), "stored");
}

TEST_F(SettingsUnderUmaskZero, WhatAnEarlierRunLeftOpenIsClosedAndKept) {
    const fs::path file = PrivateSettingsFile::location();
    fs::create_directories(file.parent_path());
    fs::permissions(root.path / "config", fs::perms(0755));
    fs::permissions(file.parent_path(), fs::perms(0777));
    std::ofstream(file) << "[General]\nsettings.language=zh-Hans\n";
    fs::permissions(file, fs::perms(0666));

    PrivateSettingsFile::prepare();
    writeSetting();
    EXPECT_EQ(modeOf(file.parent_path()), 0700u);
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(root.path / "config"), 0755u) << "a folder shared with other programs keeps its mode";
    EXPECT_EQ(QSettings().value("settings.language").toString(), "zh-Hans");
}

TEST_F(SettingsUnderUmaskZero, APlantedLinkIsRefusedNotFollowed) {
    const fs::path file = PrivateSettingsFile::location();
    fs::create_directories(file.parent_path());
    const fs::path elsewhere = root.path / "elsewhere.conf";
    std::ofstream(elsewhere) << "";
    fs::permissions(elsewhere, fs::perms(0644));
    fs::create_symlink(elsewhere, file);
    EXPECT_THROW(PrivateSettingsFile::prepare(), FileWriteError);
    EXPECT_EQ(modeOf(elsewhere), 0644u);
}
