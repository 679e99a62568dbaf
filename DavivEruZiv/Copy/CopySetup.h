#pragma once
// Texts of the task workspace: the card eyebrow and purpose, the plan line
// and day headings of the sidebar, the preview's placeholder and distance
// guide, and the preparation form's requirements, help, placeholders,
// limits, confirmation and status line.
#include <string>
#include <string_view>
#include <vector>

#include "DivorMacCore/Campaign/TaskSchedule.h"
#include "DivorMacCore/Protocol/SessionCard.h"

namespace Copy::Setup {

// Card-level texts.
std::string sessionMeta(const SessionCard& card);
std::string planLine(std::string_view plan);
std::string sidebarGroupLabel(SessionDayGroup group, long long count);
std::string purposeLine(const SessionCard& card);
// previewUnavailableLine(), a line feed and diagnosticsHint().
std::string previewUnavailable();
// The preview's placeholder where the window has no Diagnostics menu.
std::string previewUnavailableLine();
// How to reach the copy-diagnostics action where the window has the
// Diagnostics menu: the second line of previewUnavailable(), and the close of
// every upload-problem notice there.
std::string diagnosticsHint();
std::string prepareToFill(SessionCode code);
// The same after a preparation failed: the button then offers it again.
std::string prepareAgainToFill(SessionCode code);
std::string assignmentSubtitle(const SessionCard& card);
std::string acknowledgeTitle(const SessionCard& card);
std::string notePlaceholder(const SessionCard& card);
std::string retryCardButton(const SessionCard& card);
std::string overviewButton(const SessionCard& card, const SessionCardState& state);

// Preparation-form texts about fields and limits.
// The option's name, a line feed and a guide sentence; any other text
// comes back unchanged.
std::string distanceGuideItem(std::string_view option);
std::vector<std::string> targetRequirements(const SessionCard& card);
std::string hingeMismatchDetail(std::string_view target, std::string_view actual);
std::string noteLimitHint(long long limit);
std::string fieldHelp(LabelField field);
std::string customPlaceholder(LabelField field);
std::string requiredFieldCount(long long count);
std::string noteTooLong(long long limit);
std::string customTooLong(LabelField field);
// Counts what it is given, duplicates included.
std::string missingFields(const std::vector<LabelField>& fields);
std::string completionStatus(long long missingCount, bool acknowledged);

}  // namespace Copy::Setup
