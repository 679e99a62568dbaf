#pragma once
// The interface language and how the first one is chosen at start-up.
#include <optional>
#include <string>
#include <string_view>

#include <QLocale>

class QSettings;

enum class AppLanguage { chinese, english };

// The text written to the settings for a language: "简体中文" or "English".
std::string_view storedText(AppLanguage language);

// Exact, case-sensitive reading of a stored language; anything unknown is none.
std::optional<AppLanguage> appLanguageFromStoredValue(const std::optional<std::string>& text);

namespace AppLanguagePreference {

inline constexpr const char* settingsKey = "settings.language";

// The stored choice when it names a language, else the locale's language
// code: "zh" (any script or region) is Chinese, everything else English.
AppLanguage initialLanguage(const QSettings& defaults, const QLocale& locale = QLocale::system());

}  // namespace AppLanguagePreference
