#pragma once
// Captions of the label fields and the English titles of their stored
// options. Answers are stored as the Chinese option texts and only
// translated for display, so a language change never changes an answer.
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "DivorMacCore/Protocol/SessionCard.h"

namespace Copy::Labels {

// Stored option value -> English title; 38 entries, fixed.
const std::map<std::string, std::string, std::less<>>& english();

// The value itself in Chinese; in English its title, or the value itself
// when it has none (a typed custom text passes through unchanged).
std::string optionTitle(std::string_view value);

std::string field(LabelField field);

}  // namespace Copy::Labels
