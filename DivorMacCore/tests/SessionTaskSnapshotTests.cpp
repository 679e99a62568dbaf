/*
 * Checks how a task snapshot is decoded from JSON, what is derived from it and how it is rebuilt
 * from a session record. Tests start from a valid formal or stage 0 task and mostly change one key
 * through with, so a refusal points to that key. Decoding has two layers: missing keys and wrong
 * types are reported under their own key, and only then do the contract rules apply, which share a
 * single error. The throwing fromJSON and the optional-returning decoders are checked side by
 * side.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "DivorMacCore/Protocol/SessionTaskSnapshot.h"
#include "DivorMacCore/tests/JSONEdits.h"

namespace {

using json = nlohmann::json;

// The slot is computed from the participant, so another number with its matching label still gives
// a valid task. The label is a separate argument so that a case can make it disagree with the
// number.
json formalTask(std::int64_t participant = 7, const std::string& label = "P007") {
    return json{{"participant_no", participant},
                {"participant_label", label},
                {"batch", "阶段1"},
                {"plan_version", "formal-v1"},
                {"cards", {"S1", "S3", "S5", "S6", "S2", "S4", "S7", "S8"}},
                {"session_code", "S5"},
                {"attempt", 1},
                {"rotation_slot", RotationTable::slot(participant)},
                {"campaign", "formal-v4-2026-08"}};
}

// Batch, plan version and cards have to change together, since the contract ties them to each
// other. Session code S5 can stay, because it is also a stage 0 card.
json stage0Task() {
    json task = formalTask();
    task["batch"] = "阶段0";
    task["plan_version"] = "stage0-v1";
    task["cards"] = {"S1", "S5", "S7"};
    return task;
}

// The task is a function, so it is built inside the running test and an exception while building
// it fails that case alone.
struct ContractCase {
    std::string name;
    std::function<json()> task;
    bool passes;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ContractCase. Without it a failing parameter would be printed as raw bytes.
void PrintTo(const ContractCase& c, std::ostream* out) { *out << c.name; }

using JSONEdits::with;

// GoogleTest accepts only letters, digits and underscores in these names and needs them unique, so
// case names in the table have no spaces.
std::string contractCaseName(const ::testing::TestParamInfo<ContractCase>& param) {
    return param.param.name;
}

class SnapshotContract : public ::testing::TestWithParam<ContractCase> {};

TEST_P(SnapshotContract, DecodesOrFailsWithTheOneContractError) {
    const json task = GetParam().task();
    // A valid task must pass through both entry points: the one that throws and the one that
    // returns an optional.
    if (GetParam().passes) {
        EXPECT_NO_THROW(SessionTaskSnapshot::fromJSON(task));
        EXPECT_TRUE(SessionTaskSnapshot::decodeFromJSONObject(task));
        return;
    }
    // Whatever rule is broken, the error is the same: an attempt of 0 is also reported as
    // corrupted data under plan_version. Callers therefore cannot tell from the key which field
    // was at fault.
    try {
        SessionTaskSnapshot::fromJSON(task);
        // Reached only when fromJSON returns. An exception of another type leaves the test body
        // and fails the case as well.
        ADD_FAILURE() << "decoded a task that breaks the contract";
    } catch (const SessionTaskSnapshotDecodingError& error) {
        EXPECT_EQ(error.kind, SessionTaskSnapshotDecodingError::Kind::dataCorrupted);
        EXPECT_EQ(error.key, "plan_version");
        EXPECT_STREQ(error.what(), "task snapshot violates the formal-v4 contract");
    }
    EXPECT_FALSE(SessionTaskSnapshot::decodeFromJSONObject(task));
}

// Labels are P and the number padded to three digits, so 7 needs P007 and 1234 needs P1234. Cards
// must equal the plan's list in order and length. A rotation slot must match the participant, so 8
// fails for participant 7, while an absent or null slot is computed. The stage 0 batch and the
// stage 0 plan are valid only together.
INSTANTIATE_TEST_SUITE_P(
    TaskSnapshot, SnapshotContract,
    ::testing::Values(
        ContractCase{"FormalTaskPasses", [] { return formalTask(); }, true},
        ContractCase{"Stage0TaskPasses", [] { return stage0Task(); }, true},
        ContractCase{"ParticipantZero", [] { return with(with(formalTask(0, "P000"), "rotation_slot", 1), "participant_no", 0); }, false},
        ContractCase{"ParticipantNegative", [] { return with(formalTask(-5, "P-05"), "rotation_slot", 1); }, false},
        ContractCase{"AttemptZero", [] { return with(formalTask(), "attempt", 0); }, false},
        ContractCase{"AttemptFivePasses", [] { return with(formalTask(), "attempt", 5); }, true},
        ContractCase{"LabelWithoutPadding", [] { return formalTask(7, "P7"); }, false},
        ContractCase{"LabelLowerCase", [] { return formalTask(7, "p007"); }, false},
        ContractCase{"LabelFourDigits", [] { return formalTask(1234, "P1234"); }, true},
        ContractCase{"LabelFourDigitsPadded", [] { return formalTask(1234, "P01234"); }, false},
        ContractCase{"BatchOutsideStages", [] { return with(formalTask(), "batch", "阶段4"); }, false},
        ContractCase{"OtherCampaign", [] { return with(formalTask(), "campaign", "formal-v3"); }, false},
        ContractCase{"UnknownPlan", [] { return with(formalTask(), "plan_version", "formal-v2"); }, false},
        ContractCase{"FormalCardsReordered", [] { return with(formalTask(), "cards", {"S1", "S2", "S3", "S4", "S5", "S6", "S7", "S8"}); }, false},
        ContractCase{"FormalCardsShort", [] { return with(formalTask(), "cards", {"S1", "S3", "S5", "S6", "S2", "S4", "S7"}); }, false},
        ContractCase{"FormalCardsRepeated", [] { return with(formalTask(), "cards", {"S1", "S3", "S5", "S6", "S2", "S4", "S7", "S8", "S8"}); }, false},
        ContractCase{"SessionCodeOutsidePlan", [] { return with(stage0Task(), "session_code", "S3"); }, false},
        ContractCase{"SessionCodeLowerCase", [] { return with(formalTask(), "session_code", "s5"); }, false},
        ContractCase{"SlotDiffers", [] { return with(formalTask(), "rotation_slot", 8); }, false},
        ContractCase{"SlotAbsentIsComputed", [] { json object = formalTask(11, "P011"); object.erase("rotation_slot"); return object; }, true},
        ContractCase{"SlotNullIsComputed", [] { return with(formalTask(11, "P011"), "rotation_slot", nullptr); }, true},
        ContractCase{"Stage0BatchNeedsStage0Plan", [] { return with(formalTask(), "batch", "阶段0"); }, false},
        ContractCase{"Stage0PlanNeedsStage0BatchOne", [] { return with(stage0Task(), "batch", "阶段1"); }, false},
        ContractCase{"Stage0PlanNeedsStage0BatchTwo", [] { return with(stage0Task(), "batch", "阶段2"); }, false},
        ContractCase{"Stage0PlanNeedsStage0BatchThree", [] { return with(stage0Task(), "batch", "阶段3"); }, false},
        ContractCase{"UnknownKeysAreIgnored", [] { return with(formalTask(), "extra", 1); }, true}),
    contractCaseName);

// The key is the field the error must name. These names go only into trace messages, so unlike
// those of ContractCase they may contain spaces.
struct ShapeCase {
    std::string name;
    std::function<json()> task;
    SessionTaskSnapshotDecodingError::Kind kind;
    std::string key;
};

TEST(SessionTaskSnapshot, MissingKeysAndWrongTypesFailBeforeAnyRule) {
    // Each task also breaks a contract rule, so only the shape error can be
    // the reason it names its own key.
    const auto broken = [] { return with(formalTask(), "attempt", 0); };
    // The boolean attempt starts from formalTask because replacing attempt would overwrite the
    // planted 0 anyway. A bad element inside cards is reported under "cards", without its
    // position.
    const std::vector<ShapeCase> table{
        {"missing participant", [&] { json t = broken(); t.erase("participant_no"); return t; },
         SessionTaskSnapshotDecodingError::Kind::keyNotFound, "participant_no"},
        {"missing campaign", [&] { json t = broken(); t.erase("campaign"); return t; },
         SessionTaskSnapshotDecodingError::Kind::keyNotFound, "campaign"},
        {"participant as text", [&] { return with(broken(), "participant_no", "7"); },
         SessionTaskSnapshotDecodingError::Kind::typeMismatch, "participant_no"},
        {"participant as fraction", [&] { return with(broken(), "participant_no", 7.5); },
         SessionTaskSnapshotDecodingError::Kind::typeMismatch, "participant_no"},
        {"attempt as boolean", [&] { return with(formalTask(), "attempt", true); },
         SessionTaskSnapshotDecodingError::Kind::typeMismatch, "attempt"},
        {"card not a string", [&] { return with(broken(), "cards", {"S1", 3}); },
         SessionTaskSnapshotDecodingError::Kind::typeMismatch, "cards"},
        {"slot as text", [&] { return with(broken(), "rotation_slot", "7"); },
         SessionTaskSnapshotDecodingError::Kind::typeMismatch, "rotation_slot"},
        {"label as number", [&] { return with(broken(), "participant_label", 7); },
         SessionTaskSnapshotDecodingError::Kind::typeMismatch, "participant_label"},
    };
    for (const ShapeCase& c : table) {
        SCOPED_TRACE(c.name);
        try {
            SessionTaskSnapshot::fromJSON(c.task());
            ADD_FAILURE() << "decoded";
        } catch (const SessionTaskSnapshotDecodingError& error) {
            EXPECT_EQ(error.kind, c.kind);
            EXPECT_EQ(error.key, c.key);
        }
        // The task is built afresh for this second call, which must turn the same error into an
        // empty result.
        EXPECT_FALSE(SessionTaskSnapshot::decodeFromJSONObject(c.task()));
    }
}

TEST(SessionTaskSnapshot, PlanVersionsAndTheirCardOrder) {
    const std::map<std::string, std::vector<std::string>> expected{
        {"formal-v1", {"S1", "S3", "S5", "S6", "S2", "S4", "S7", "S8"}},
        {"stage0-v1", {"S1", "S5", "S7"}},
    };
    EXPECT_EQ(SessionTaskSnapshot::planCards(), expected);
    EXPECT_EQ(SessionTaskSnapshot::campaignID, "formal-v4-2026-08");
    const TaskPlan plan = SessionTaskSnapshot::fromJSON(formalTask()).plan();
    // orderIndex counts from 1 by position in the plan, not by card number: S2 comes fifth, so its
    // index is 5.
    const std::vector<std::pair<SessionCode, int>> order{
        {SessionCode::s1, 1}, {SessionCode::s3, 2}, {SessionCode::s5, 3}, {SessionCode::s6, 4},
        {SessionCode::s2, 5}, {SessionCode::s4, 6}, {SessionCode::s7, 7}, {SessionCode::s8, 8}};
    for (const auto& [code, index] : order) {
        SCOPED_TRACE(rawValue(code));
        EXPECT_EQ(plan.card(code)->orderIndex, index);
    }
    const TaskPlan stage0 = SessionTaskSnapshot::fromJSON(stage0Task()).plan();
    EXPECT_EQ(stage0.codes(), (std::vector<SessionCode>{SessionCode::s1, SessionCode::s5, SessionCode::s7}));
}

TEST(SessionTaskSnapshot, EncodesAllNineKeysAndRoundTrips) {
    // The null slot has to be computed; for participant 11 it is 1. Encoding then writes that 1,
    // so the snapshot read back equals this one without computing it again.
    const SessionTaskSnapshot snapshot = SessionTaskSnapshot::fromJSON(with(formalTask(11, "P011"), "rotation_slot", nullptr));
    EXPECT_EQ(snapshot.rotationSlot, 1);
    const json encoded = snapshot.toJSON();
    EXPECT_EQ(encoded.size(), 9u);
    EXPECT_TRUE(encoded.at("participant_no").is_number_integer());
    EXPECT_EQ(encoded.at("rotation_slot"), 1);
    EXPECT_EQ(encoded.at("cards"), formalTask().at("cards"));
    EXPECT_EQ(SessionTaskSnapshot::fromJSON(encoded), snapshot);
}

TEST(SessionTaskSnapshot, ObjectsOnlyAndNeverWithPurpose) {
    EXPECT_TRUE(SessionTaskSnapshot::decodeFromJSONObject(formalTask()));
    // The presence of purpose is enough to refuse the task, whatever its value; null is refused
    // too.
    EXPECT_FALSE(SessionTaskSnapshot::decodeFromJSONObject(with(formalTask(), "purpose", "anything")));
    EXPECT_FALSE(SessionTaskSnapshot::decodeFromJSONObject(with(formalTask(), "purpose", nullptr)));
    EXPECT_FALSE(SessionTaskSnapshot::decodeFromJSONObject(json()));
    EXPECT_FALSE(SessionTaskSnapshot::decodeFromJSONObject(json::array({formalTask()})));
    // An unknown key with an ordinary value is ignored, as the contract table shows, but NaN has
    // no JSON form and makes the whole object unacceptable.
    EXPECT_FALSE(SessionTaskSnapshot::decodeFromJSONObject(
        with(formalTask(), "extra", std::numeric_limits<double>::quiet_NaN())));
}

TEST(SessionTaskSnapshot, DerivedValues) {
    // The test later assigns fields directly, which skips the checks in fromJSON. The derived
    // values must therefore cope with contents that decoding would have refused.
    SessionTaskSnapshot s = SessionTaskSnapshot::fromJSON(formalTask());
    EXPECT_EQ(s.code(), SessionCode::s5);
    EXPECT_EQ(s.cardCodes().size(), 8u);
    EXPECT_EQ(s.plan().rotationSlot, 7);
    ASSERT_TRUE(s.card());
    EXPECT_EQ(s.card()->orderIndex, 3);
    EXPECT_EQ(s.card()->target.at(LabelField::lighting), "左侧光");

    // Only the exact batch texts map to a directory. An unknown stage, the directory name itself
    // and an empty text give nothing, and stageOrdinal must be empty in the same cases.
    const std::vector<std::pair<std::string, std::optional<std::string>>> stages{
        {"阶段0", "stage0"}, {"阶段1", "stage1"}, {"阶段2", "stage2"}, {"阶段3", "stage3"},
        {"阶段4", std::nullopt}, {"stage1", std::nullopt}, {"", std::nullopt}};
    for (const auto& [batch, directory] : stages) {
        SCOPED_TRACE(batch);
        s.batch = batch;
        EXPECT_EQ(s.stageDirectory(), directory);
        EXPECT_EQ(s.stageOrdinal().has_value(), directory.has_value());
    }

    // cardCodes skips an unknown card and keeps the order of the rest, so three entries give two
    // codes. An unknown session code leaves both code and card empty instead of throwing.
    s.cards = {"S1", "bogus", "S7"};
    s.sessionCode = "bogus";
    EXPECT_EQ(s.cardCodes(), (std::vector<SessionCode>{SessionCode::s1, SessionCode::s7}));
    EXPECT_FALSE(s.code());
    EXPECT_FALSE(s.card());
}

TEST(SessionTaskSnapshot, IdentityAgreement) {
    const SessionTaskSnapshot base = SessionTaskSnapshot::fromJSON(formalTask());
    // Moving to another card or attempt changes neither identity.
    SessionTaskSnapshot nextCard = base;
    nextCard.sessionCode = "S6";
    nextCard.attempt = 3;
    EXPECT_TRUE(base.agreesWithFrozenIdentity(nextCard));
    EXPECT_TRUE(base.agreesWithParticipantIdentity(nextCard));

    // Same participant, but with the stage 0 batch, plan and cards. That breaks the frozen
    // identity, while the participant identity still agrees.
    const SessionTaskSnapshot otherPlan = SessionTaskSnapshot::fromJSON(stage0Task());
    EXPECT_FALSE(base.agreesWithFrozenIdentity(otherPlan));
    EXPECT_TRUE(base.agreesWithParticipantIdentity(otherPlan));

    const SessionTaskSnapshot otherParticipant = SessionTaskSnapshot::fromJSON(formalTask(17, "P017"));
    EXPECT_FALSE(base.agreesWithFrozenIdentity(otherParticipant));
    EXPECT_FALSE(base.agreesWithParticipantIdentity(otherParticipant));
}

// Label, cards and slot are left out and have to be derived. The attempt is 2, unlike the 1 in
// formalTask, so the rebuilt value can be seen to come from the record.
json taskRecord() {
    return json{{"participant_no", 7},      {"batch", "阶段1"}, {"plan_version", "formal-v1"},
                {"session_code", "S5"},     {"attempt", 2},    {"campaign", "formal-v4-2026-08"},
                {"timezone", "Asia/Shanghai"}, {"outcome", "completed"}};
}

TEST(SessionTaskSnapshot, RebuildsFromASessionRecord) {
    const auto rebuilt = SessionTaskSnapshot::decodeFromSessionRecordJSONObject(taskRecord());
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(rebuilt->participantLabel, "P007");
    EXPECT_EQ(rebuilt->cards, SessionTaskSnapshot::planCards().at("formal-v1"));
    EXPECT_EQ(rebuilt->rotationSlot, 7);
    EXPECT_EQ(rebuilt->attempt, 2);

    // A fractional participant number is cut to its whole part here, so 7.9 becomes 7. fromJSON is
    // stricter and reports 7.5 as a type mismatch.
    EXPECT_EQ(SessionTaskSnapshot::decodeFromSessionRecordJSONObject(with(taskRecord(), "participant_no", 7.9)),
              rebuilt);

    // Rules still apply to a record: a numeric slot that differs from the computed one is refused,
    // here 3 instead of 7, and so is a record that carries purpose.
    const std::vector<std::pair<std::string, json>> refused{
        {"participant as text", with(taskRecord(), "participant_no", "7")},
        {"participant zero", with(taskRecord(), "participant_no", 0)},
        {"unknown plan", with(taskRecord(), "plan_version", "formal-v9")},
        {"attempt zero", with(taskRecord(), "attempt", 0)},
        {"batch outside stages", with(taskRecord(), "batch", "pilot")},
        {"slot differs", with(taskRecord(), "rotation_slot", 3)},
        {"session code as number", with(taskRecord(), "session_code", 5)},
        {"with purpose", with(taskRecord(), "purpose", "x")},
        {"not an object", json::array()},
    };
    for (const auto& [name, record] : refused) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(SessionTaskSnapshot::decodeFromSessionRecordJSONObject(record));
    }
    // The campaign cannot be derived from the other keys, so a record without it is refused.
    json missingCampaign = taskRecord();
    missingCampaign.erase("campaign");
    EXPECT_FALSE(SessionTaskSnapshot::decodeFromSessionRecordJSONObject(missingCampaign));
    // A slot that is not a number does not stop the rebuild, whereas the wrong number 3 above
    // does. fromJSON differs here as well and reports a text slot as a type mismatch.
    EXPECT_TRUE(SessionTaskSnapshot::decodeFromSessionRecordJSONObject(with(taskRecord(), "rotation_slot", "x")));
}

}  // namespace
