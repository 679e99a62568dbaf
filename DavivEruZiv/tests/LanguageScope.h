#pragma once
// Sets the interface language for one test and puts the previous one back.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DavivEruZiv/Copy/Copy.h"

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

// One bilingual text: how to build it, and what it reads in each language.
struct BilingualCase {
    const char* name;
    std::function<std::string()> text;
    std::string chinese;
    std::string english;
};

inline void expectBothLanguages(const std::vector<BilingualCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            LanguageScope zh(AppLanguage::chinese);
            EXPECT_EQ(c.text(), c.chinese);
        }
        {
            LanguageScope en(AppLanguage::english);
            EXPECT_EQ(c.text(), c.english);
        }
    }
}
