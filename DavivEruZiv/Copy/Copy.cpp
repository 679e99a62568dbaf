/*
 * Picks the Chinese or English wording of a text by the one process-wide language, which reads as
 * English while it is unset.
 */
#include "DavivEruZiv/Copy/Copy.h"

#include <QSettings>

namespace Copy {

void chooseLanguageIfUnset(const QSettings& defaults) {
    if (!selectedLanguage) selectedLanguage = AppLanguagePreference::initialLanguage(defaults);
}

bool isChinese() {
    return selectedLanguage == AppLanguage::chinese;
}

std::string pick(std::string_view chinese, std::string_view english) {
    return std::string(isChinese() ? chinese : english);
}

std::string counted(long long count, std::string_view one, std::string_view many) {
    return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

std::string policyText(std::string_view text) {
    constexpr std::string_view separator = " / ";
    constexpr std::string_view dash = " — ";
    const auto split = text.find(separator);
    // A text without the separator comes back whole in either language; otherwise the first
    // separator divides it.
    if (split == std::string_view::npos) return std::string(text);
    const std::string_view chinese = text.substr(0, split);
    const std::string_view english = text.substr(split + separator.size());
    if (isChinese()) return std::string(chinese);
    const auto lead = chinese.find(dash);
    // In English, "A — 甲 / B" gives "A — B", while "A — 甲 / C — B" gives "C — B", since that half
    // brings its own lead.
    if (lead != std::string_view::npos && english.find(dash) == std::string_view::npos) {
        return std::string(chinese.substr(0, lead)) + std::string(dash) + std::string(english);
    }
    return std::string(english);
}

}  // namespace Copy
