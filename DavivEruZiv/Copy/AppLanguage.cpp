#include "DavivEruZiv/Copy/AppLanguage.h"

#include <QSettings>
#include <QVariant>

std::string_view storedText(AppLanguage language) {
    return language == AppLanguage::chinese ? "简体中文" : "English";
}

std::optional<AppLanguage> appLanguageFromStoredValue(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    if (*text == "简体中文" || *text == "Chinese" || *text == "zh" || *text == "zh-Hans") return AppLanguage::chinese;
    if (*text == "English" || *text == "en") return AppLanguage::english;
    return std::nullopt;
}

namespace AppLanguagePreference {

AppLanguage initialLanguage(const QSettings& defaults, const QLocale& locale) {
    const QVariant stored = defaults.value(settingsKey);
    // Only a text counts; a list or a number under the key is not a choice.
    if (stored.typeId() == QMetaType::QString) {
        if (const auto language = appLanguageFromStoredValue(stored.toString().toStdString())) return *language;
    }
    // The C locale has no language code, and falls to English like every
    // other language but Chinese.
    return locale.language() == QLocale::Chinese ? AppLanguage::chinese : AppLanguage::english;
}

}  // namespace AppLanguagePreference
