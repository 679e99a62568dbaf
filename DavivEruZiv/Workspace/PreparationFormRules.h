#pragma once
// When a prepared session may start: the preparation form's answers are
// complete, within their lengths and on the card's hinge setting, the
// camera is the computer's built-in one and the confirmation is ticked.
// Pure rules over the form's state; texts in the interface language of the
// call. Main thread only (the texts read the language).
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "DavivEruZiv/Workspace/WorkspaceStatusRules.h"
#include "DivorMacCore/Protocol/SessionCard.h"

// What the rules read of the preparation form.
struct PreparationFormState {
    SessionCard card{};
    bool cameraIsBuiltIn = true;
    // The note field's current text; none while the form has no note field.
    std::optional<std::string> noteText;
    LabelValues values;
    std::set<LabelField> customSelections;
    bool acknowledged = false;
};

// The card's assigned hinge position and the one the participant reported.
struct HingeMismatch {
    std::string target;
    std::string actual;
    bool operator==(const HingeMismatch&) const = default;
};

namespace PreparationFormRules {

inline constexpr std::size_t noteLengthLimit = 1000;
inline constexpr std::size_t customValueLengthLimit = labelFieldMaximumCustomCharacterCount;

// Unicode scalar values of UTF-8 text: a flag is 2, a Chinese character 1.
std::size_t scalarCount(std::string_view utf8);

// The note, trimmed at both ends, is longer than its limit.
bool noteTooLong(const PreparationFormState& state);
// The first custom answer, in the card's order, longer than its limit as typed.
std::optional<LabelField> oversizedCustomField(const PreparationFormState& state);
std::optional<HingeMismatch> hingeMismatch(const PreparationFormState& state);

// Why Start must stay disabled, first reason first; none when it may start.
std::optional<std::string> blockingReason(const PreparationFormState& state);
// The footer's status line: the hinge goes before missing labels here.
WorkspaceStatusLine status(const PreparationFormState& state);
WorkspaceFormGate gate(const PreparationFormState& state);

// A custom input is marked when its answer is blank or too long.
bool customValueShowsError(std::string_view value);

}  // namespace PreparationFormRules
