#pragma once
// The fixed task model of the campaign: the eight session cards, what each one
// assigns and asks for, the ten-slot rotation that varies S5, S6 and S7 from
// one participant to the next, and one participant's ordered plan. Everything
// is computed from constants, so any thread may call it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class SessionCode { s1, s2, s3, s4, s5, s6, s7, s8 };

inline constexpr std::array<SessionCode, 8> allSessionCodes{
    SessionCode::s1, SessionCode::s2, SessionCode::s3, SessionCode::s4,
    SessionCode::s5, SessionCode::s6, SessionCode::s7, SessionCode::s8};

std::string rawValue(SessionCode code);
// Exactly "S1" ... "S8"; case matters.
std::optional<SessionCode> sessionCodeFromRawValue(std::string_view raw);

enum class SessionDayGroup { day1, day2, day2to3 };

inline constexpr std::array<SessionDayGroup, 3> allSessionDayGroups{
    SessionDayGroup::day1, SessionDayGroup::day2, SessionDayGroup::day2to3};

std::string rawValue(SessionDayGroup group);
std::optional<SessionDayGroup> sessionDayGroupFromRawValue(std::string_view raw);

enum class LabelField {
    environment,
    lighting,
    exposure,
    distance,
    vertical,
    horizontal,
    pose,
    glasses,
    background,
    hingeAngle,
    note,
};

inline constexpr std::array<LabelField, 11> allLabelFields{
    LabelField::environment, LabelField::lighting,   LabelField::exposure, LabelField::distance,
    LabelField::vertical,    LabelField::horizontal, LabelField::pose,     LabelField::glasses,
    LabelField::background,  LabelField::hingeAngle, LabelField::note};

std::string rawValue(LabelField field);
std::optional<LabelField> labelFieldFromRawValue(std::string_view raw);
// The values offered, in display order, stored and sent in Chinese as they are.
const std::vector<std::string>& options(LabelField field);
bool isFreeText(LabelField field);
// The participant may type a value outside the list.
bool supportsCustomValue(LabelField field);
inline constexpr std::size_t labelFieldMaximumCustomCharacterCount = 1000;

enum class LabelSource { assigned, selfReported, systemObserved };

std::string rawValue(LabelSource source);
std::optional<LabelSource> labelSourceFromRawValue(std::string_view raw);

using LabelValues = std::map<LabelField, std::string>;

// Nothing but white space and line breaks, Unicode ones included (a
// full-width space typed with a Chinese input method counts as blank).
bool isBlankLabelValue(std::string_view text);

struct SessionUserField {
    // Without options the field's own list is offered.
    SessionUserField(LabelField field, std::optional<std::vector<std::string>> options, bool isRequired);

    LabelField field;
    std::vector<std::string> options;
    bool isRequired;

    bool operator==(const SessionUserField&) const = default;
};

struct SessionTimeRule {
    int minimumMinutesAfterPreviousCard = 20;
    std::optional<SessionCode> differentCalendarDayFrom;

    bool operator==(const SessionTimeRule&) const = default;
};

struct SessionCard {
    SessionCode code;
    SessionDayGroup dayGroup;
    int orderIndex;  // 1-based position in the participant's plan
    std::string titleChinese;
    std::string titleEnglish;
    std::string purposeChinese;
    std::string purposeEnglish;
    LabelValues target;
    std::vector<SessionUserField> userFields;
    SessionTimeRule timeRule;

    std::optional<SessionUserField> userField(LabelField field) const;
    // Required fields whose value is missing or blank, in the card's order.
    std::vector<LabelField> missingRequiredFields(const LabelValues& values) const;

    bool operator==(const SessionCard&) const = default;
};

struct RotationAssignment {
    int slot;
    std::string s5Lighting;
    std::string s6Condition;
    LabelValues s7Target;
    std::map<LabelField, std::vector<std::string>> s7AllowedOptions;
    std::vector<LabelField> s7ReportedPostureFields;
    std::optional<std::string> s7HingeAngleTarget;

    bool operator==(const RotationAssignment&) const = default;
};

namespace RotationTable {

inline constexpr int cycle = 10;

// 1 for numbers below 1, else (participantNo - 1) mod 10 + 1.
int slot(std::int64_t participantNo);
RotationAssignment assignmentForParticipant(std::int64_t participantNo);
// A slot outside 1 ... 10 is read as slot 1.
RotationAssignment assignment(int slot);

}  // namespace RotationTable

namespace SessionCardCatalog {

// Only S5, S6 and S7 read the rotation.
SessionCard card(SessionCode code, int orderIndex, const RotationAssignment& rotation);

}  // namespace SessionCardCatalog

struct TaskPlan {
    std::string planVersion;
    std::int64_t participantNo;
    int rotationSlot;
    std::vector<SessionCard> cards;

    // Codes are kept as given: a repeated code gives a repeated card.
    static TaskPlan make(const std::vector<SessionCode>& codes, const std::string& planVersion,
                         std::int64_t participantNo);

    std::vector<SessionCode> codes() const;
    std::optional<SessionCard> card(SessionCode code) const;

    bool operator==(const TaskPlan&) const = default;
};
