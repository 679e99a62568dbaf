#pragma once
// Sets the interface language for one test and puts the previous one back.
#include <optional>

#include "DavivEruZiv/Copy.h"

class LanguageScope {
public:
    explicit LanguageScope(std::optional<AppLanguage> language) : previous_(Copy::selectedLanguage) {
        Copy::selectedLanguage = language;
    }
    ~LanguageScope() { Copy::selectedLanguage = previous_; }
    LanguageScope(const LanguageScope&) = delete;
    LanguageScope& operator=(const LanguageScope&) = delete;

private:
    std::optional<AppLanguage> previous_;
};
