#pragma once
// The root of the bilingual text catalogue: the process-wide interface
// language and what every text function shares. Main thread only.
#include <optional>
#include <string>
#include <string_view>

#include "DavivEruZiv/Copy/AppLanguage.h"

class QSettings;

namespace Copy {

// Unset until start-up chooses it; afterwards only the language selector
// changes it. Every text is built from its value at the moment of the call.
inline std::optional<AppLanguage> selectedLanguage;

// Start-up's choice, made by whichever of the entry point and the
// application delegate comes first: a language already chosen stays, and the
// settings are then not read at all.
void chooseLanguageIfUnset(const QSettings& defaults);

// True when texts are to be Simplified Chinese; everything else reads English.
bool isChinese();

// The Chinese or the English text, by the current language.
std::string pick(std::string_view chinese, std::string_view english);

// An English count and its noun in the number it takes: "1 label",
// "2 labels", "0 labels". Chinese nouns have no plural.
std::string counted(long long count, std::string_view one, std::string_view many);

// One language out of a consent-policy text "<Chinese> / <English>"; in
// English a lead "<x> — " of the Chinese half is kept when the English half
// has no lead of its own.
std::string policyText(std::string_view text);

}  // namespace Copy
