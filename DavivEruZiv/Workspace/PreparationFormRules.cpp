/*
 * Works out from the form's state whether Start may be pressed and what the footer says about it.
 * blockingReason runs its checks in a fixed order and returns the first that fails; status calls
 * it again, then picks text and colour in an order of its own, using the same predicates. gate
 * pairs both results. Nothing is kept between calls.
 */
#include "DavivEruZiv/Workspace/PreparationFormRules.h"

#include "DavivEruZiv/Copy/CopySetup.h"
#include "DavivEruZiv/Copy/CopyWorkspace.h"
#include "DavivEruZiv/DesignKit/Palette.h"
#include "DivorMacCore/Foundation/UserPerceivedText.h"

namespace PreparationFormRules {
namespace {

// A field with no entry reads as an empty answer, so a missing and an empty value count the same
// in the length check.
std::string valueOf(const LabelValues& values, LabelField field) {
    const auto found = values.find(field);
    return found == values.end() ? std::string() : found->second;
}

// The rules that no answer of the form can satisfy by filling in more.
bool hard(const PreparationFormState& state) {
    // Keep these the same conditions that blockingReason tests first: status dereferences the
    // reason whenever this is true.
    return !state.cameraIsBuiltIn || noteTooLong(state) || oversizedCustomField(state).has_value();
}

}  // namespace

// The two bytes C3 A9 (é) count as 1: C3 & C0 is C0 and counts, A9 & C0 is 80 and does not.
std::size_t scalarCount(std::string_view utf8) {
    std::size_t count = 0;
    for (const char byte : utf8) {
        // Every scalar has exactly one byte that is not a continuation byte.
        if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80) ++count;
    }
    return count;
}

bool noteTooLong(const PreparationFormState& state) {
    if (!state.noteText) return false;
    // Exactly 1000 scalars left after trimming still pass, 1001 do not.
    return scalarCount(UserPerceivedText::trimmingWhitespaceAndNewlines(*state.noteText)) > noteLengthLimit;
}

std::optional<LabelField> oversizedCustomField(const PreparationFormState& state) {
    for (const SessionUserField& userField : state.card.userFields) {
        if (!state.customSelections.contains(userField.field)) continue;
        if (scalarCount(valueOf(state.values, userField.field)) > customValueLengthLimit) return userField.field;
    }
    return std::nullopt;
}

std::optional<HingeMismatch> hingeMismatch(const PreparationFormState& state) {
    const auto target = state.card.target.find(LabelField::hingeAngle);
    const auto actual = state.values.find(LabelField::hingeAngle);
    // With no assigned angle, or none answered yet, there is nothing to compare, so an untouched
    // form shows no mismatch.
    if (target == state.card.target.end() || actual == state.values.end() || actual->second.empty()) {
        return std::nullopt;
    }
    if (target->second == actual->second) return std::nullopt;
    return HingeMismatch{target->second, actual->second};
}

std::optional<std::string> blockingReason(const PreparationFormState& state) {
    if (!state.cameraIsBuiltIn) return Copy::Workspace::builtInCameraRequired();
    if (noteTooLong(state)) return Copy::Setup::noteTooLong(static_cast<long long>(noteLengthLimit));
    if (const auto field = oversizedCustomField(state)) return Copy::Setup::customTooLong(*field);
    // Missing labels come before the hinge here, the reverse of status: with both wrong, the
    // reason lists the labels while the footer line warns of the hinge.
    const std::vector<LabelField> missing = state.card.missingRequiredFields(state.values);
    if (!missing.empty()) return Copy::Setup::missingFields(missing);
    if (hingeMismatch(state)) return Copy::Workspace::hingeMismatchReason();
    if (!state.acknowledged) return Copy::Workspace::tickConfirmationFirst();
    return std::nullopt;
}

WorkspaceStatusLine status(const PreparationFormState& state) {
    const std::optional<std::string> reason = blockingReason(state);
    const bool isHard = hard(state);
    const bool mismatch = hingeMismatch(state).has_value();
    std::string text;
    if (isHard) {
        // The reason is present here, since each hard condition makes blockingReason return a
        // text.
        text = *reason;
    } else if (mismatch) {
        text = Copy::Workspace::hingeMismatchStatus();
    } else {
        const auto missing = static_cast<long long>(state.card.missingRequiredFields(state.values).size());
        text = Copy::Setup::completionStatus(missing, state.acknowledged);
    }
    QColor color = Palette::sub();
    if (!reason) color = Palette::ok();
    else if (isHard || mismatch) color = Palette::danger();
    return {text, color};
}

WorkspaceFormGate gate(const PreparationFormState& state) { return {blockingReason(state), status(state)}; }

bool customValueShowsError(std::string_view value) {
    // Only the blank test trims; spaces at the ends still count towards the length below.
    if (UserPerceivedText::trimmingWhitespaceAndNewlines(value).empty()) return true;
    return scalarCount(value) > customValueLengthLimit;
}

}  // namespace PreparationFormRules
