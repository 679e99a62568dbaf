/*
 * Pins down how an AppLanguage is picked: stored text is matched exactly, a recognised value under
 * "settings.language" beats the locale, and the locale decides otherwise. The tests run from plain
 * text conversion, through AppLanguagePreference reading a QSettings object, to Copy, whose
 * selectedLanguage is shared state that the last test sets up through LanguageScope. Settings are
 * INI files inside a TestFolder.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <QLocale>
#include <QSettings>
#include <QString>
#include <QStringList>

#include "DavivEruZiv/Copy/AppLanguage.h"
#include "DivorMacCore/tests/TestFolder.h"

namespace {

// An empty text means nothing was stored; an empty expected means the text names no language. The
// locale test dereferences both, so its rows must fill them in.
struct StoredCase {
    const char* name;
    std::optional<std::string> text;
    std::optional<AppLanguage> expected;
};

class SettingsFile {
public:
    SettingsFile() : settings_(QString::fromStdString((folder_.path / "settings.conf").string()), QSettings::IniFormat) {}
    QSettings& settings() { return settings_; }

private:
    // Must stay declared before settings_: members are built in this order, and settings_ needs
    // the folder's path. Destruction runs in reverse, so QSettings writes out pending changes
    // while folder_ still exists.
    TestFolder folder_;
    QSettings settings_;
};

}  // namespace

TEST(AppLanguage, StoredValuesAreReadExactly) {
    const StoredCase cases[] = {
        {"stored Chinese", "简体中文", AppLanguage::chinese},
        {"word Chinese", "Chinese", AppLanguage::chinese},
        {"code zh", "zh", AppLanguage::chinese},
        {"code zh-Hans", "zh-Hans", AppLanguage::chinese},
        {"stored English", "English", AppLanguage::english},
        {"code en", "en", AppLanguage::english},
        {"lower-case english", "english", std::nullopt},
        {"button title", "中文", std::nullopt},
        {"region code", "zh-CN", std::nullopt},
        {"empty", "", std::nullopt},
        {"absent", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message, since every row fails at the same source line.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(appLanguageFromStoredValue(c.text), c.expected);
    }
    // Several texts read as one language, but only one is written back: "zh" reads as chinese, and
    // chinese is stored as "简体中文".
    EXPECT_EQ(storedText(AppLanguage::chinese), "简体中文");
    EXPECT_EQ(storedText(AppLanguage::english), "English");
}

TEST(AppLanguagePreference, StoredChoiceWinsOverTheLocale) {
    const StoredCase cases[] = {
        {"zh-Hans under an English locale", "zh-Hans", AppLanguage::chinese},
        {"Chinese under an English locale", "Chinese", AppLanguage::chinese},
        {"en under a Chinese locale", "en", AppLanguage::english},
        {"English under a Chinese locale", "English", AppLanguage::english},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SettingsFile file;
        file.settings().setValue("settings.language", QString::fromStdString(*c.text));
        // The locale is the opposite of the expected answer, so falling back to it would fail the
        // row: "en" expects english and is paired with a Chinese locale.
        const QLocale locale(*c.expected == AppLanguage::chinese ? QLocale::English : QLocale::Chinese);
        EXPECT_EQ(AppLanguagePreference::initialLanguage(file.settings(), locale), *c.expected);
    }
}

TEST(AppLanguagePreference, UnusableStoredValueFallsToTheLocale) {
    struct Case {
        const char* name;
        const char* stored;  // nullptr: nothing stored
        QLocale locale;
        AppLanguage expected;
    };
    // Chinese of whatever region or script listed gives chinese, and other locales give english.
    // Unrecognised text counts as nothing stored: "english" under a Chinese locale gives chinese.
    const Case cases[] = {
        {"nothing stored, mainland China", nullptr, QLocale(QLocale::Chinese, QLocale::China), AppLanguage::chinese},
        {"nothing stored, Taiwan", nullptr, QLocale(QLocale::Chinese, QLocale::Taiwan), AppLanguage::chinese},
        {"nothing stored, traditional script", nullptr,
         QLocale(QLocale::Chinese, QLocale::TraditionalHanScript, QLocale::HongKong), AppLanguage::chinese},
        {"nothing stored, Japanese", nullptr, QLocale(QLocale::Japanese), AppLanguage::english},
        {"nothing stored, French", nullptr, QLocale(QLocale::French), AppLanguage::english},
        {"nothing stored, C locale", nullptr, QLocale::c(), AppLanguage::english},
        {"lower-case english, Chinese locale", "english", QLocale(QLocale::Chinese), AppLanguage::chinese},
        {"button title, French locale", "中文", QLocale(QLocale::French), AppLanguage::english},
        {"empty text, Chinese locale", "", QLocale(QLocale::Chinese), AppLanguage::chinese},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SettingsFile file;
        // Tests the pointer, not the text, so the "" row does write an empty value under the key.
        if (c.stored) file.settings().setValue("settings.language", QString::fromUtf8(c.stored));
        EXPECT_EQ(AppLanguagePreference::initialLanguage(file.settings(), c.locale), c.expected);
    }
}

TEST(AppLanguagePreference, ListUnderTheKeyIsNotAChoice) {
    SettingsFile file;
    // Either entry alone would select english, so the chinese result shows that the list was
    // passed over for the locale.
    file.settings().setValue("settings.language", QStringList{"English", "en"});
    EXPECT_EQ(AppLanguagePreference::initialLanguage(file.settings(), QLocale(QLocale::Chinese)), AppLanguage::chinese);
}

TEST(AppLanguagePreference, ChoiceSurvivesTheSettingsFile) {
    TestFolder folder;
    const QString path = QString::fromStdString((folder.path / "settings.conf").string());
    {
        // The inner block ends the writer's life before the reader opens the path; its destructor
        // flushes the value to the file.
        QSettings writer(path, QSettings::IniFormat);
        writer.setValue("settings.language", "简体中文");
    }
    const QSettings reader(path, QSettings::IniFormat);
    EXPECT_EQ(AppLanguagePreference::initialLanguage(reader, QLocale(QLocale::English)), AppLanguage::chinese);
}

#include "DavivEruZiv/Copy/Copy.h"
#include "LanguageScope.h"

TEST(AppLanguagePreference, StartUpChoosesOnlyOnce) {
    SettingsFile file;
    file.settings().setValue("settings.language", "English");
    {
        LanguageScope unset(std::nullopt);
        Copy::chooseLanguageIfUnset(file.settings());
        EXPECT_EQ(Copy::selectedLanguage, AppLanguage::english);
    }
    {
        // The entry point chose already; the delegate's turn changes nothing.
        LanguageScope chosen(AppLanguage::chinese);
        // The file still holds "English", so choosing again would turn the selection to english.
        Copy::chooseLanguageIfUnset(file.settings());
        EXPECT_EQ(Copy::selectedLanguage, AppLanguage::chinese);
    }
}
