/*
 * Pins down the catalog of session cards and the ten-slot rotation that varies some of them
 * between participants. A participant number gives a slot, the slot gives an assignment, and the
 * catalog combines the assignment with a session code into a card with fixed targets and fields
 * for the user to fill in. TaskPlan does this for a list of codes and numbers the cards. The
 * expected tables repeat the Chinese values exactly, so a change to a label, an option or the
 * rotation has to be made here too.
 */
#include <gtest/gtest.h>

#include "DivorMacCore/Protocol/SessionCard.h"

namespace {

using F = LabelField;

// Keeps the card's field order, which the tests compare as well.
std::vector<LabelField> fieldsOf(const SessionCard& card) {
    std::vector<LabelField> fields;
    for (const SessionUserField& f : card.userFields) {
        fields.push_back(f.field);
    }
    return fields;
}

// Builds a card for tests in which its place in a plan does not matter, so the order index is
// fixed at 1. The second argument is a participant number, not a slot, and may exceed 10.
SessionCard cardFor(SessionCode code, std::int64_t participantNo) {
    return SessionCardCatalog::card(code, 1, RotationTable::assignmentForParticipant(participantNo));
}

}  // namespace

TEST(SessionCode, RawValuesRoundTripAndOnlyExactCodesParse) {
    for (const SessionCode code : allSessionCodes) {
        EXPECT_EQ(sessionCodeFromRawValue(rawValue(code)), code);
    }
    EXPECT_EQ(rawValue(SessionCode::s1), "S1");
    EXPECT_EQ(rawValue(SessionCode::s8), "S8");
    // Parsing neither trims nor changes case, and S10 shows that a valid beginning such as S1 is
    // not enough.
    for (const char* bad : {"s1", "S0", "S9", "S10", "", " S1", "S1 "}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(sessionCodeFromRawValue(bad));
    }
}

TEST(LabelField, RawValuesFlagsAndOptions) {
    for (const LabelField field : allLabelFields) {
        EXPECT_EQ(labelFieldFromRawValue(rawValue(field)), field);
        // The note is the one free-text field, and so also the one without options. Custom values
        // are allowed in addition to the options only for environment and background.
        EXPECT_EQ(isFreeText(field), field == F::note);
        EXPECT_EQ(supportsCustomValue(field), field == F::environment || field == F::background);
        EXPECT_EQ(options(field).empty(), field == F::note);
    }
    EXPECT_EQ(rawValue(F::hingeAngle), "hinge_angle");
    // The raw form is hinge_angle; the spelling of the enumerator itself does not parse.
    EXPECT_FALSE(labelFieldFromRawValue("hingeAngle"));
    EXPECT_EQ(options(F::pose).size(), 9u);
    EXPECT_EQ(options(F::environment).at(3), "学校/图书馆");
    EXPECT_EQ(labelFieldMaximumCustomCharacterCount, 1000u);
    EXPECT_EQ(rawValue(LabelSource::selfReported), "self_reported");
    EXPECT_EQ(labelSourceFromRawValue("system_observed"), LabelSource::systemObserved);
    EXPECT_EQ(sessionDayGroupFromRawValue("day2to3"), SessionDayGroup::day2to3);
}

TEST(RotationTable, SlotsWrapEveryTenParticipants) {
    // Positive numbers wrap, so 11 gives 1 and 20 gives 10, not 0. Zero and negative numbers do
    // not wrap but give slot 1; wrapping would have turned 0 into 10 and -5 into 5.
    const std::vector<std::pair<std::int64_t, int>> cases{{1, 1},  {10, 10}, {11, 1}, {20, 10},
                                                          {21, 1}, {0, 1},   {-5, 1}, {7, 7}};
    for (const auto& [participant, slot] : cases) {
        SCOPED_TRACE(participant);
        EXPECT_EQ(RotationTable::slot(participant), slot);
        EXPECT_EQ(RotationTable::assignmentForParticipant(participant).slot, slot);
    }
}

TEST(RotationTable, SlotsOutsideTheCycleReadAsSlotOne) {
    // This overload takes a slot, not a participant number, and does not wrap: 0 and -3 both read
    // as slot 1, where wrapping would give 10 and 7.
    EXPECT_EQ(RotationTable::assignment(0), RotationTable::assignment(1));
    EXPECT_EQ(RotationTable::assignment(11), RotationTable::assignment(1));
    EXPECT_EQ(RotationTable::assignment(-3).slot, 1);
}

// One slot of the rotation. The posture card asks the user for the reported fields, with the
// choices cut down where allowed has an entry. A hinge value adds the hinge angle to that card,
// both as a target and as a field.
struct RotationRow {
    int slot;
    std::string s5;
    std::string s6;
    LabelValues s7Target;
    std::map<LabelField, std::vector<std::string>> allowed;
    std::vector<LabelField> reported;
    std::optional<std::string> hinge;
};

TEST(RotationTable, TenSlotTable) {
    // Odd slots pair left side light with a dim room, even slots right side light with slight
    // backlight. Only slots 9 and 10 set a hinge angle, and only slots 5, 6, 9 and 10 narrow the
    // choices of a field.
    const std::vector<RotationRow> table{
        {1, "左侧光", "偏暗", {{F::distance, "近"}, {F::vertical, "高"}, {F::horizontal, "中"}, {F::pose, "坐直"}}, {}, {}, {}},
        {2, "右侧光", "轻微背光", {{F::distance, "远"}, {F::vertical, "低"}, {F::horizontal, "中"}, {F::pose, "坐直"}}, {}, {}, {}},
        {3, "左侧光", "偏暗", {{F::horizontal, "左"}, {F::pose, "左偏"}, {F::distance, "中"}}, {}, {F::vertical}, {}},
        {4, "右侧光", "轻微背光", {{F::horizontal, "右"}, {F::pose, "右偏"}, {F::distance, "中"}}, {}, {F::vertical}, {}},
        {5, "左侧光", "偏暗", {{F::pose, "前倾"}}, {{F::distance, {"近", "中"}}}, {F::distance, F::vertical}, {}},
        {6, "右侧光", "轻微背光", {{F::pose, "后仰"}}, {{F::distance, {"远", "中"}}}, {F::distance, F::vertical}, {}},
        {7, "左侧光", "偏暗", {{F::pose, "左转"}, {F::distance, "中"}, {F::horizontal, "中"}}, {}, {F::vertical}, {}},
        {8, "右侧光", "轻微背光", {{F::pose, "右转"}, {F::distance, "中"}, {F::horizontal, "中"}}, {}, {F::vertical}, {}},
        {9, "左侧光", "偏暗", {{F::pose, "轻微抬头"}}, {{F::vertical, {"低", "中"}}}, {F::vertical}, "小"},
        {10, "右侧光", "轻微背光", {{F::pose, "轻微低头"}}, {{F::vertical, {"高", "中"}}}, {F::vertical}, "大"},
    };
    for (const RotationRow& row : table) {
        SCOPED_TRACE("slot " + std::to_string(row.slot));
        const RotationAssignment expected{row.slot, row.s5, row.s6, row.s7Target, row.allowed, row.reported, row.hinge};
        EXPECT_EQ(RotationTable::assignment(row.slot), expected);
        // The slot can be passed as a participant number here because 1 to 10 map to themselves.
        // The lighting targets of S5 and S6 must come from the assignment and not from the card's
        // own defaults.
        EXPECT_EQ(cardFor(SessionCode::s5, row.slot).target.at(F::lighting), row.s5);
        EXPECT_EQ(cardFor(SessionCode::s6, row.slot).target.at(F::lighting), row.s6);
    }
}

// differentDayFrom names the session that must lie on another calendar day; in the table below
// only S2 sets it, pointing to S1.
struct CardRow {
    SessionCode code;
    SessionDayGroup dayGroup;
    std::string titleChinese;
    std::string titleEnglish;
    LabelValues target;
    std::vector<LabelField> fields;
    std::optional<SessionCode> differentDayFrom;
};

TEST(SessionCardCatalog, CardsOtherThanPosture) {
    // In this table no field is both a target and asked of the user. S1 and S2 fix all six values
    // of the baseline, S3 and S4 fix position and pose but ask for lighting and exposure, and S8
    // has no target and so asks for everything.
    const LabelValues baseline{{F::lighting, "正常均匀"}, {F::exposure, "正常"}, {F::distance, "中"},
                               {F::vertical, "中"},       {F::horizontal, "中"}, {F::pose, "坐直"}};
    const LabelValues centred{{F::distance, "中"}, {F::vertical, "中"}, {F::horizontal, "中"}, {F::pose, "坐直"}};
    // Right side light here and slight backlight below are the values of slot 2, the assignment
    // with which the loop builds its cards. Another slot there would need other values here.
    LabelValues sideLit = centred;
    sideLit[F::lighting] = "右侧光";
    LabelValues dim = centred;
    dim[F::lighting] = "轻微背光";
    const std::vector<CardRow> table{
        {SessionCode::s1, SessionDayGroup::day1, "标准基线 A", "Baseline A", baseline,
         {F::environment, F::background, F::glasses, F::note}, {}},
        {SessionCode::s2, SessionDayGroup::day2, "标准基线 B", "Baseline B", baseline,
         {F::environment, F::background, F::glasses, F::note}, SessionCode::s1},
        {SessionCode::s3, SessionDayGroup::day1, "时间变化 A", "Time variation A", centred,
         {F::environment, F::background, F::glasses, F::lighting, F::exposure, F::note}, {}},
        {SessionCode::s4, SessionDayGroup::day2, "时间变化 B", "Time variation B", centred,
         {F::environment, F::background, F::glasses, F::lighting, F::exposure, F::note}, {}},
        {SessionCode::s5, SessionDayGroup::day1, "侧光", "Side lighting", sideLit,
         {F::environment, F::background, F::glasses, F::exposure, F::note}, {}},
        {SessionCode::s6, SessionDayGroup::day1, "偏暗 / 轻微背光", "Dim or slight backlight", dim,
         {F::environment, F::background, F::glasses, F::exposure, F::note}, {}},
        {SessionCode::s8, SessionDayGroup::day2to3, "真实使用条件", "Real-use conditions", {},
         {F::environment, F::background, F::lighting, F::exposure, F::distance, F::vertical, F::horizontal,
          F::pose, F::glasses, F::note}, {}},
    };
    for (const CardRow& row : table) {
        SCOPED_TRACE(rawValue(row.code));
        // The order index 4 is arbitrary and must come back unchanged, since the catalog does not
        // work out positions itself.
        const SessionCard card = SessionCardCatalog::card(row.code, 4, RotationTable::assignment(2));
        EXPECT_EQ(card.code, row.code);
        EXPECT_EQ(card.orderIndex, 4);
        EXPECT_EQ(card.dayGroup, row.dayGroup);
        EXPECT_EQ(card.titleChinese, row.titleChinese);
        EXPECT_EQ(card.titleEnglish, row.titleEnglish);
        EXPECT_EQ(card.target, row.target);
        EXPECT_EQ(fieldsOf(card), row.fields);
        EXPECT_EQ(card.timeRule.minimumMinutesAfterPreviousCard, 20);
        EXPECT_EQ(card.timeRule.differentCalendarDayFrom, row.differentDayFrom);
        for (const SessionUserField& f : card.userFields) {
            // The note is the only optional field, and these cards offer the full option list of
            // each field, unlike the posture card with its narrowed lists.
            EXPECT_EQ(f.isRequired, f.field != F::note);
            EXPECT_EQ(f.options, options(f.field));
        }
    }
}

TEST(SessionCardCatalog, PurposesNameNoOtherPlatform) {
    for (const SessionCode code : allSessionCodes) {
        const SessionCard card = cardFor(code, 1);
        SCOPED_TRACE(card.purposeEnglish);
        EXPECT_FALSE(card.purposeChinese.empty());
        EXPECT_EQ(card.purposeEnglish.find("Mac"), std::string::npos);
        EXPECT_EQ(card.purposeChinese.find("Mac"), std::string::npos);
    }
    EXPECT_EQ(cardFor(SessionCode::s1, 1).purposeEnglish,
              "Establish the reference conditions for later sessions. The system provides the baseline "
              "requirements; confirm the environment, background and actual eyewear.");
    EXPECT_EQ(cardFor(SessionCode::s7, 1).purposeChinese,
              "按十人轮换表覆盖一种明确变体。只执行系统分配的姿态或距离，不要混入其他变体。");
}

// postureFields holds only what the slot adds between the five fields common to all posture cards
// and the closing note.
struct PostureRow {
    std::int64_t participant;
    LabelValues target;
    std::vector<std::pair<LabelField, std::vector<std::string>>> postureFields;
};

TEST(SessionCardCatalog, PostureCardFollowsTheRotation) {
    // Participant 20 falls in slot 10. In slot 5 both distance and vertical are asked for, but
    // only distance is narrowed, to two choices; vertical keeps all three. In slots 9 and 10 the
    // hinge angle has a target and yet is asked for with all three choices, so the user can report
    // a different one.
    const std::vector<PostureRow> table{
        {1, {{F::distance, "近"}, {F::vertical, "高"}, {F::horizontal, "中"}, {F::pose, "坐直"}}, {}},
        {5, {{F::pose, "前倾"}}, {{F::distance, {"近", "中"}}, {F::vertical, {"高", "中", "低"}}}},
        {9, {{F::pose, "轻微抬头"}, {F::hingeAngle, "小"}}, {{F::vertical, {"低", "中"}}, {F::hingeAngle, {"小", "中", "大"}}}},
        {20, {{F::pose, "轻微低头"}, {F::hingeAngle, "大"}}, {{F::vertical, {"高", "中"}}, {F::hingeAngle, {"小", "中", "大"}}}},
    };
    for (const PostureRow& row : table) {
        SCOPED_TRACE("participant " + std::to_string(row.participant));
        const SessionCard card = cardFor(SessionCode::s7, row.participant);
        EXPECT_EQ(card.dayGroup, SessionDayGroup::day2to3);
        EXPECT_EQ(card.titleEnglish, "Posture and distance");
        EXPECT_EQ(card.target, row.target);
        // The expected list is built in card order: common fields, posture fields, then the
        // optional note. The lists are compared whole, so a changed order fails just as a missing
        // field does.
        std::vector<SessionUserField> expected{
            {F::environment, std::nullopt, true}, {F::background, std::nullopt, true},
            {F::glasses, std::nullopt, true},     {F::lighting, std::nullopt, true},
            {F::exposure, std::nullopt, true}};
        for (const auto& [field, opts] : row.postureFields) {
            expected.emplace_back(field, opts, true);
        }
        expected.emplace_back(F::note, std::vector<std::string>{}, false);
        EXPECT_EQ(card.userFields, expected);
    }
}

TEST(SessionCard, MissingRequiredFields) {
    const SessionCard s8 = cardFor(SessionCode::s8, 3);
    const std::vector<LabelField> all{F::environment, F::background, F::lighting, F::exposure, F::distance,
                                      F::vertical,    F::horizontal, F::pose,     F::glasses};
    // With no values at all, the required fields are reported in the order of the card, and the
    // note is not among them.
    EXPECT_EQ(s8.missingRequiredFields({}), all);

    LabelValues filled;
    for (const LabelField f : all) {
        filled[f] = options(f).front();
    }
    EXPECT_TRUE(s8.missingRequiredFields(filled).empty());

    LabelValues blanks = filled;
    // A value made only of white space counts as missing, and so does an empty one. The full-width
    // and no-break spaces lie outside ASCII, so a plain ASCII trim would wrongly accept the
    // background. The blank note is not reported because it is optional.
    blanks[F::pose] = " \n\t ";
    blanks[F::environment] = "";
    blanks[F::background] = "\u3000\u00A0";  // full-width and no-break spaces
    blanks[F::note] = "";
    EXPECT_EQ(s8.missingRequiredFields(blanks), (std::vector<LabelField>{F::environment, F::background, F::pose}));

    LabelValues padded = filled;
    // Spaces around real text do not make a value missing.
    padded[F::glasses] = "  无矫正 ";
    EXPECT_TRUE(s8.missingRequiredFields(padded).empty());
}

TEST(SessionCard, UserFieldLookup) {
    const SessionCard s9 = cardFor(SessionCode::s7, 9);
    ASSERT_TRUE(s9.userField(F::vertical));
    // The options are the ones narrowed for slot 9, without 高.
    EXPECT_EQ(s9.userField(F::vertical)->options, (std::vector<std::string>{"低", "中"}));
    // S1 fixes lighting as a target, so there is no such field to look up.
    EXPECT_FALSE(cardFor(SessionCode::s1, 1).userField(F::lighting));
}

TEST(TaskPlan, OrderIndexesFollowTheGivenCodes) {
    // The codes are deliberately not in numeric order, so that the order index must follow the
    // position in the list: S2 stands fifth and gets 5.
    const std::vector<SessionCode> formal{SessionCode::s1, SessionCode::s3, SessionCode::s5, SessionCode::s6,
                                          SessionCode::s2, SessionCode::s4, SessionCode::s7, SessionCode::s8};
    // Participant 12 falls in slot 2, which is why S5 below has right side light.
    const TaskPlan plan = TaskPlan::make(formal, "formal-v1", 12);
    EXPECT_EQ(plan.codes(), formal);
    EXPECT_EQ(plan.rotationSlot, 2);
    EXPECT_EQ(plan.planVersion, "formal-v1");
    for (std::size_t i = 0; i < plan.cards.size(); ++i) {
        EXPECT_EQ(plan.cards[i].orderIndex, static_cast<int>(i) + 1);
    }
    EXPECT_EQ(plan.card(SessionCode::s2)->orderIndex, 5);
    EXPECT_EQ(plan.card(SessionCode::s5)->target.at(F::lighting), "右侧光");

    const TaskPlan stage0 = TaskPlan::make({SessionCode::s1, SessionCode::s5, SessionCode::s7}, "stage0-v1", 3);
    EXPECT_EQ(stage0.card(SessionCode::s7)->orderIndex, 3);
    EXPECT_FALSE(stage0.card(SessionCode::s3));

    // A plan without codes is valid, and its slot is still worked out: participant 19 gives 9.
    const TaskPlan empty = TaskPlan::make({}, "formal-v1", 19);
    EXPECT_TRUE(empty.cards.empty());
    EXPECT_EQ(empty.rotationSlot, 9);

    // Repeated codes are not merged. Both cards stay, with order indexes 1 and 2, and lookup by
    // code returns the first.
    const TaskPlan repeated = TaskPlan::make({SessionCode::s1, SessionCode::s1}, "formal-v1", 1);
    ASSERT_EQ(repeated.cards.size(), 2u);
    EXPECT_EQ(repeated.cards[1].orderIndex, 2);
    EXPECT_EQ(repeated.card(SessionCode::s1)->orderIndex, 1);
}
