/*
 * Builds a participant's plan from constants and converts its enums to and from their stored text.
 * The participant number selects a rotation slot, the slot yields one assignment, and that
 * assignment is passed to the catalog for each requested session code. A card pairs a target,
 * which the system sets, with user fields, which the participant answers; those answers are later
 * checked for missing or blank values. The option lists and shared targets are function-local
 * statics that are never changed after they are built, so cards take copies of them.
 */
#include "DivorMacCore/Protocol/SessionCard.h"

#include <algorithm>
#include <set>

namespace {

// Decodes by comparing the text with the rawValue of each case, so every spelling is written once,
// in the encoder. A case left out of the array passed in can be encoded but never decoded.
template <typename Enum, std::size_t N>
std::optional<Enum> fromRaw(const std::array<Enum, N>& cases, std::string_view raw) {
    for (const Enum value : cases) {
        if (rawValue(value) == raw) {
            return value;
        }
    }
    return std::nullopt;
}

// Covers the tab to carriage return range, the next-line and no-break characters, the Unicode
// space separators and the line and paragraph separators. U+3000 is the full-width space. The
// zero-width space U+200B lies just past the 0x2000 to 0x200A range and counts as visible.
bool isUnicodeSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

}  // namespace

// Decodes the UTF-8 text one character at a time and stops at the first one that is not a space.
// Empty text never enters the loop and is blank. Malformed bytes make the value non-blank, so such
// input is kept as an answer rather than treated as missing.
bool isBlankLabelValue(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The high bits of the lead byte give the sequence length; 0 marks a byte that cannot
        // start a character, such as a stray continuation byte.
        std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        // The length check must come before the inner loop, which reads text[i + k] without a
        // bounds check of its own.
        if (length == 0 || i + length > text.size()) {
            return false;
        }
        // The mask keeps only the payload bits of the lead byte, and each continuation byte then
        // adds six more. For E3 80 80 the length is 3 and the mask 0x0F, so c goes 0x3, 0xC0,
        // 0x3000, which is a space.
        char32_t c = length == 1 ? lead : static_cast<char32_t>(lead & (0xFFu >> (length + 1)));
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            c = (c << 6) | (next & 0x3Fu);
        }
        if (!isUnicodeSpace(c)) {
            return false;
        }
        i += length;
    }
    return true;
}

std::string rawValue(SessionCode code) {
    // Relies on the enumerators being numbered from 0 in order: s1 has the value 0 and gives "S1".
    // Reordering or inserting codes would change the text of existing ones.
    return "S" + std::to_string(static_cast<int>(code) + 1);
}

std::optional<SessionCode> sessionCodeFromRawValue(std::string_view raw) {
    return fromRaw(allSessionCodes, raw);
}

std::string rawValue(SessionDayGroup group) {
    switch (group) {
        case SessionDayGroup::day1: return "day1";
        case SessionDayGroup::day2: return "day2";
        case SessionDayGroup::day2to3: return "day2to3";
    }
    // Reached only by a value that is none of the enumerators; the three cases above return.
    return {};
}

std::optional<SessionDayGroup> sessionDayGroupFromRawValue(std::string_view raw) {
    return fromRaw(allSessionDayGroups, raw);
}

std::string rawValue(LabelField field) {
    switch (field) {
        case LabelField::environment: return "environment";
        case LabelField::lighting: return "lighting";
        case LabelField::exposure: return "exposure";
        case LabelField::distance: return "distance";
        case LabelField::vertical: return "vertical";
        case LabelField::horizontal: return "horizontal";
        case LabelField::pose: return "pose";
        case LabelField::glasses: return "glasses";
        case LabelField::background: return "background";
        case LabelField::hingeAngle: return "hinge_angle";
        case LabelField::note: return "note";
    }
    return {};
}

std::optional<LabelField> labelFieldFromRawValue(std::string_view raw) {
    return fromRaw(allLabelFields, raw);
}

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid. A field without a row makes at() throw std::out_of_range, which means a new
// LabelField needs an entry here, even an empty one like that of note.
const std::vector<std::string>& options(LabelField field) {
    static const std::map<LabelField, std::vector<std::string>> table{
        {LabelField::environment, {"家庭", "宿舍", "办公室", "学校/图书馆", "其他安静室内"}},
        {LabelField::lighting, {"正常均匀", "左侧光", "右侧光", "偏暗", "轻微背光"}},
        {LabelField::exposure, {"正常", "偏亮", "偏暗", "会波动"}},
        {LabelField::distance, {"近", "中", "远"}},
        {LabelField::vertical, {"高", "中", "低"}},
        {LabelField::horizontal, {"左", "中", "右"}},
        {LabelField::pose,
         {"坐直", "前倾", "后仰", "左偏", "右偏", "左转", "右转", "轻微抬头", "轻微低头"}},
        {LabelField::glasses, {"无矫正", "日常框架眼镜", "日常隐形眼镜"}},
        {LabelField::background,
         {"普通墙面/简洁背景", "家庭常见背景", "办公室常见背景", "其他不干扰背景"}},
        {LabelField::hingeAngle, {"小", "中", "大"}},
        {LabelField::note, {}},
    };
    return table.at(field);
}

bool isFreeText(LabelField field) {
    return field == LabelField::note;
}

bool supportsCustomValue(LabelField field) {
    return field == LabelField::environment || field == LabelField::background;
}

std::string rawValue(LabelSource source) {
    switch (source) {
        case LabelSource::assigned: return "assigned";
        case LabelSource::selfReported: return "self_reported";
        case LabelSource::systemObserved: return "system_observed";
    }
    return {};
}

std::optional<LabelSource> labelSourceFromRawValue(std::string_view raw) {
    static constexpr std::array<LabelSource, 3> all{LabelSource::assigned, LabelSource::selfReported,
                                                    LabelSource::systemObserved};
    return fromRaw(all, raw);
}

// Absent options and an empty list differ: std::nullopt copies the field's own list, while an
// empty vector stays empty. The global qualifier on ::options is needed because the plain name
// would find the member being initialized.
SessionUserField::SessionUserField(LabelField field_, std::optional<std::vector<std::string>> options_,
                                   bool isRequired_)
    : field(field_), options(options_ ? std::move(*options_) : ::options(field_)), isRequired(isRequired_) {}

// Returns a copy of the first matching field, so changing the result does not alter the card.
std::optional<SessionUserField> SessionCard::userField(LabelField field) const {
    const auto found = std::find_if(userFields.begin(), userFields.end(),
                                    [field](const SessionUserField& f) { return f.field == field; });
    if (found == userFields.end()) {
        return std::nullopt;
    }
    return *found;
}

// Walks the card's fields rather than the supplied values, so values for fields the card does not
// ask about are ignored, and optional fields are never reported.
std::vector<LabelField> SessionCard::missingRequiredFields(const LabelValues& values) const {
    std::vector<LabelField> missing;
    for (const SessionUserField& userField_ : userFields) {
        if (!userField_.isRequired) {
            continue;
        }
        const auto value = values.find(userField_.field);
        if (value == values.end() || isBlankLabelValue(value->second)) {
            missing.push_back(userField_.field);
        }
    }
    return missing;
}

namespace RotationTable {

int slot(std::int64_t participantNo) {
    if (participantNo < 1) {
        return 1;
    }
    // Subtracting before the remainder and adding 1 after it keeps the result in 1 to 10:
    // participant 10 gives 9 % 10 + 1 = 10, and participant 11 gives 10 % 10 + 1 = 1.
    return static_cast<int>((participantNo - 1) % cycle) + 1;
}

RotationAssignment assignmentForParticipant(std::int64_t participantNo) {
    return assignment(slot(participantNo));
}

// Lighting follows the parity of the slot, while the S7 posture has its own variant for each slot.
// Fields with a fixed value go into s7Target, fields left to the participant go into
// s7ReportedPostureFields, and s7AllowedOptions narrows the choices for some of the latter.
RotationAssignment assignment(int slot_) {
    using F = LabelField;
    const int s = (slot_ >= 1 && slot_ <= cycle) ? slot_ : 1;
    // The initializer is positional and follows the member order of RotationAssignment. The four
    // empty braces are the S7 members, which the switch below fills as needed.
    RotationAssignment a{s, s % 2 == 1 ? "左侧光" : "右侧光", s % 2 == 1 ? "偏暗" : "轻微背光", {}, {}, {}, {}};
    switch (s) {
        // Slots 1 and 2 fix all four posture fields, so nothing is left for the participant to
        // report about posture.
        case 1:
            a.s7Target = {{F::distance, "近"}, {F::vertical, "高"}, {F::horizontal, "中"}, {F::pose, "坐直"}};
            break;
        case 2:
            a.s7Target = {{F::distance, "远"}, {F::vertical, "低"}, {F::horizontal, "中"}, {F::pose, "坐直"}};
            break;
        // Slots 3 and 4 mirror each other: position and lean go to the same side, distance stays
        // in the middle, and only the vertical position is reported.
        case 3:
            a.s7Target = {{F::horizontal, "左"}, {F::pose, "左偏"}, {F::distance, "中"}};
            a.s7ReportedPostureFields = {F::vertical};
            break;
        case 4:
            a.s7Target = {{F::horizontal, "右"}, {F::pose, "右偏"}, {F::distance, "中"}};
            a.s7ReportedPostureFields = {F::vertical};
            break;
        // Only the lean is assigned in slots 5 and 6. Distance is reported from a narrowed list
        // that leaves out the opposite extreme: leaning forward excludes far, leaning back
        // excludes near.
        case 5:
            a.s7Target = {{F::pose, "前倾"}};
            a.s7AllowedOptions = {{F::distance, {"近", "中"}}};
            a.s7ReportedPostureFields = {F::distance, F::vertical};
            break;
        case 6:
            a.s7Target = {{F::pose, "后仰"}};
            a.s7AllowedOptions = {{F::distance, {"远", "中"}}};
            a.s7ReportedPostureFields = {F::distance, F::vertical};
            break;
        case 7:
            a.s7Target = {{F::pose, "左转"}, {F::distance, "中"}, {F::horizontal, "中"}};
            a.s7ReportedPostureFields = {F::vertical};
            break;
        case 8:
            a.s7Target = {{F::pose, "右转"}, {F::distance, "中"}, {F::horizontal, "中"}};
            a.s7ReportedPostureFields = {F::vertical};
            break;
        // Slots 9 and 10 also assign a hinge angle. It is kept apart from s7Target because
        // postureCard must both add it to the target and ask for it as a field.
        case 9:
            a.s7Target = {{F::pose, "轻微抬头"}};
            a.s7AllowedOptions = {{F::vertical, {"低", "中"}}};
            a.s7ReportedPostureFields = {F::vertical};
            a.s7HingeAngleTarget = "小";
            break;
        // This is slot 10, since s has already been limited to 1 to 10.
        default:
            a.s7Target = {{F::pose, "轻微低头"}};
            a.s7AllowedOptions = {{F::vertical, {"高", "中"}}};
            a.s7ReportedPostureFields = {F::vertical};
            a.s7HingeAngleTarget = "大";
            break;
    }
    return a;
}

}  // namespace RotationTable

namespace SessionCardCatalog {

namespace {

using F = LabelField;

// Each field once (the first occurrence wins), required, with its own options.
std::vector<SessionUserField> reportedFields(const std::vector<LabelField>& fields) {
    std::vector<SessionUserField> result;
    std::set<LabelField> seen;
    for (const LabelField field : fields) {
        // insert reports false in second for a field already seen, which skips the repeat while
        // keeping the order of first appearance.
        if (seen.insert(field).second) {
            result.emplace_back(field, std::nullopt, true);
        }
    }
    return result;
}

// The note is appended after duplicates are removed, so a list that already held the note would
// show it twice. It is optional and carries no options.
std::vector<SessionUserField> reported(const std::vector<LabelField>& fields) {
    std::vector<SessionUserField> result = reportedFields(fields);
    result.emplace_back(F::note, std::vector<std::string>{}, false);
    return result;
}

// Lighting and exposure are fixed here, which is why the baseline cards do not ask the participant
// for them.
const LabelValues& baselineTarget() {
    static const LabelValues target{{F::lighting, "正常均匀"}, {F::exposure, "正常"}, {F::distance, "中"},
                                    {F::vertical, "中"},       {F::horizontal, "中"}, {F::pose, "坐直"}};
    return target;
}

// The baseline posture without lighting or exposure. Cards built on it either ask for those two or
// set the lighting themselves.
const LabelValues& centredPostureTarget() {
    static const LabelValues target{{F::distance, "中"}, {F::vertical, "中"}, {F::horizontal, "中"},
                                    {F::pose, "坐直"}};
    return target;
}

LabelValues withLighting(const std::string& lighting) {
    // Works on a copy, because the shared static target is also used by the time variation cards.
    LabelValues target = centredPostureTarget();
    target[F::lighting] = lighting;
    return target;
}

// Builds the S7 card from the rotation. The user fields come in a fixed order: surroundings and
// light first, then the reported posture fields in rotation order, then the hinge angle if one is
// assigned, and the note last.
SessionCard postureCard(int orderIndex, const RotationAssignment& rotation) {
    LabelValues target = rotation.s7Target;
    if (rotation.s7HingeAngleTarget) {
        target[F::hingeAngle] = *rotation.s7HingeAngleTarget;
    }
    std::vector<SessionUserField> fields =
        reportedFields({F::environment, F::background, F::glasses, F::lighting, F::exposure});
    for (const LabelField field : rotation.s7ReportedPostureFields) {
        const auto allowed = rotation.s7AllowedOptions.find(field);
        // A field without an entry in s7AllowedOptions passes std::nullopt and gets its full list.
        // In slot 5 distance offers only "近" and "中", while vertical keeps all three of its
        // values.
        fields.emplace_back(field,
                            allowed == rotation.s7AllowedOptions.end()
                                ? std::nullopt
                                : std::optional<std::vector<std::string>>(allowed->second),
                            true);
    }
    // The assigned hinge angle is also a required question with all three choices, so the reported
    // answer can differ from the target.
    if (rotation.s7HingeAngleTarget) {
        fields.emplace_back(F::hingeAngle, std::vector<std::string>{"小", "中", "大"}, true);
    }
    fields.emplace_back(F::note, std::vector<std::string>{}, false);
    return SessionCard{SessionCode::s7,
                       SessionDayGroup::day2to3,
                       orderIndex,
                       "姿态 / 距离",
                       "Posture and distance",
                       "按十人轮换表覆盖一种明确变体。只执行系统分配的姿态或距离，不要混入其他变体。",
                       "Cover one explicit variant from the ten-person rotation table. Perform only the "
                       "assigned posture or distance and do not mix in another variant.",
                       std::move(target),
                       std::move(fields),
                       SessionTimeRule{}};
}

}  // namespace

// The cards are positional aggregates, so each initializer must keep the member order of
// SessionCard. Fields fixed by the target are generally left out of the field list, and fields the
// target leaves open are asked for.
SessionCard card(SessionCode code, int orderIndex, const RotationAssignment& rotation) {
    const std::vector<LabelField> baselineFields{F::environment, F::background, F::glasses};
    const std::vector<LabelField> timeFields{F::environment, F::background, F::glasses, F::lighting,
                                             F::exposure};
    // Lighting is missing from this list because withLighting assigns it; exposure is not in that
    // target, so it is asked for.
    const std::vector<LabelField> lightingFields{F::environment, F::background, F::glasses, F::exposure};
    switch (code) {
        case SessionCode::s1:
            return {code, SessionDayGroup::day1, orderIndex, "标准基线 A", "Baseline A",
                    "建立后续 session 的标准参考条件。系统给出基线要求，用户只需确认环境、背景和实际眼镜状态。",
                    "Establish the reference conditions for later sessions. The system provides the baseline "
                    "requirements; confirm the environment, background and actual eyewear.",
                    baselineTarget(), reported(baselineFields), SessionTimeRule{}};
        case SessionCode::s2:
            // Setting the calendar day rule by position means the minutes must be written too; 20
            // equals the default of the member.
            return {code, SessionDayGroup::day2, orderIndex, "标准基线 B", "Baseline B",
                    "在不同日历日复现标准基线，比较跨日变化。第二天的实际环境和眼镜需要重新确认。",
                    "Repeat the standard baseline on a different calendar day to compare cross-day variation. "
                    "Confirm the environment and eyewear again on day two.",
                    baselineTarget(), reported(baselineFields), SessionTimeRule{20, SessionCode::s1}};
        case SessionCode::s3:
            return {code, SessionDayGroup::day1, orderIndex, "时间变化 A", "Time variation A",
                    "与 S1 保持相近条件，但通过不同采集时间获得自然变化。时间由客户端记录，无需手填。",
                    "Keep conditions close to S1 while collecting at a different time to capture natural "
                    "variation. The client records the time automatically.",
                    centredPostureTarget(), reported(timeFields), SessionTimeRule{}};
        case SessionCode::s4:
            return {code, SessionDayGroup::day2, orderIndex, "时间变化 B", "Time variation B",
                    "记录第二天的时间与自然环境变化。若与 S3 同日，必须处于明显不同的时间段并备注。",
                    "Record time and natural-environment variation on day two. If it falls on the same day as "
                    "S3, use a clearly different time period and add a note.",
                    centredPostureTarget(), reported(timeFields), SessionTimeRule{}};
        case SessionCode::s5:
            return {code, SessionDayGroup::day1, orderIndex, "侧光", "Side lighting",
                    "覆盖左右受光不一致的情况。系统会按参与者编号分配本次侧光方向。",
                    "Cover conditions where the two sides of the face receive different light. The system "
                    "assigns the side-light direction from the participant number.",
                    withLighting(rotation.s5Lighting), reported(lightingFields), SessionTimeRule{}};
        case SessionCode::s6:
            return {code, SessionDayGroup::day1, orderIndex, "偏暗 / 轻微背光", "Dim or slight backlight",
                    "覆盖更暗但仍可正常工作的真实光照。系统会按参与者编号分配偏暗或轻微背光。",
                    "Cover darker real lighting that still permits normal use. The system assigns dim light or "
                    "slight backlight from the participant number.",
                    withLighting(rotation.s6Condition), reported(lightingFields), SessionTimeRule{}};
        case SessionCode::s7:
            return postureCard(orderIndex, rotation);
        // The S8 card is returned after the switch, so every path gives a card. A value outside
        // the enum would also end there and come back with the code s8.
        case SessionCode::s8:
            break;
    }
    // The participant's own everyday computer is a Linux machine here.
    return {SessionCode::s8, SessionDayGroup::day2to3, orderIndex, "真实使用条件", "Real-use conditions",
            "记录你日常真实使用 Linux 电脑时的自然状态。不要为了满足某个标签刻意改变姿态；请看预览后如实选择。",
            "Record your natural state during everyday use of your Linux computer. Do not change posture to "
            "satisfy a label; check the preview and report the actual conditions.",
            LabelValues{},
            reported({F::environment, F::background, F::lighting, F::exposure, F::distance, F::vertical,
                      F::horizontal, F::pose, F::glasses}),
            SessionTimeRule{}};
}

}  // namespace SessionCardCatalog

// The rotation is looked up once, so all cards of the plan and the stored slot agree. Any code
// list is accepted, and an empty one gives a plan without cards.
TaskPlan TaskPlan::make(const std::vector<SessionCode>& codes, const std::string& planVersion,
                        std::int64_t participantNo) {
    const RotationAssignment rotation = RotationTable::assignmentForParticipant(participantNo);
    TaskPlan plan{planVersion, participantNo, rotation.slot, {}};
    int orderIndex = 0;
    for (const SessionCode code : codes) {
        // The pre-increment makes positions start at 1. They follow the given order, not the code:
        // for the list S3, S1, card S3 gets position 1.
        plan.cards.push_back(SessionCardCatalog::card(code, ++orderIndex, rotation));
    }
    return plan;
}

std::vector<SessionCode> TaskPlan::codes() const {
    std::vector<SessionCode> result;
    for (const SessionCard& c : cards) {
        result.push_back(c.code);
    }
    return result;
}

// Returns a copy of the first card with this code, so for a repeated code the later cards are
// reachable only through cards.
std::optional<SessionCard> TaskPlan::card(SessionCode code) const {
    const auto found =
        std::find_if(cards.begin(), cards.end(), [code](const SessionCard& c) { return c.code == code; });
    if (found == cards.end()) {
        return std::nullopt;
    }
    return *found;
}
