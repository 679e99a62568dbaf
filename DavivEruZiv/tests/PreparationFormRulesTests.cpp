// Start gating of the preparation form, headless: the rules read a plain
// state and give the blocking reason and the footer's status line.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "DavivEruZiv/DesignKit/Palette.h"
#include "DavivEruZiv/Workspace/PreparationFormRules.h"
#include "DavivEruZiv/tests/TestText.h"
#include "LanguageScope.h"

namespace {

// Background before environment, so "first in the card's order" is not the
// order of the field list; the hinge is assigned "大".
SessionCard hingeFormCard() {
    SessionCard card{};
    card.code = SessionCode::s7;
    // The pose is a target without a field for the user, so the form can be complete without an
    // answer to it.
    card.target = {{LabelField::hingeAngle, "大"}, {LabelField::pose, "轻微低头"}};
    // The flag is false for the note alone: the complete form below gives it no value, and still
    // no label counts as remaining.
    card.userFields = {{LabelField::background, std::nullopt, true},
                       {LabelField::environment, std::nullopt, true},
                       {LabelField::hingeAngle, std::nullopt, true},
                       {LabelField::note, std::vector<std::string>{}, false}};
    return card;
}

// Everything answered and ticked.
PreparationFormState complete() {
    // The camera is left at its default, which has to count as built in for the unchanged form to
    // be ready.
    PreparationFormState state;
    state.card = hingeFormCard();
    // An empty note, not an absent one: the form has its note field and nothing is typed in it.
    state.noteText = "";
    state.values = {{LabelField::background, "家庭常见背景"}, {LabelField::environment, "家庭"},
                    {LabelField::hingeAngle, "大"}};
    state.acknowledged = true;
    return state;
}

// One departure from the complete form and what both rules say of it. A reason of nullopt means
// that the start is not blocked. The status line is never empty, and may differ from the reason.
struct GateCase {
    std::string name;
    std::function<void(PreparationFormState&)> change;
    std::optional<std::string> reason;
    std::string status;
    QColor color;
};

// Without this GoogleTest would print the bytes of a failing case, which holds a function and
// strings.
void PrintTo(const GateCase& c, std::ostream* out) { *out << c.name; }

// These sentences serve as the blocking reason and as the status line alike; other rules word the
// two differently.
const std::string cameraText =
    "This collection requires the computer's built-in camera. Disconnect the external camera and try again.";
const std::string noteText = "The note may be at most 1000 characters. Shorten it before starting.";
const std::string tickFirst = "Tick the confirmation above first.";

// Each change starts from a form that is ready, so whatever the rules then report comes from that
// change alone. Limits are tested on both sides. The note is measured after trimming: 1000
// characters with blanks around them pass, while 500 + 1 + 500 = 1001 with a space in the middle
// do not.
std::vector<GateCase> gateCases() {
    return {
        {"CompleteAndTicked", [](auto&) {}, std::nullopt, "Labels complete. Ready to start.", Palette::ok()},
        {"NotTicked", [](auto& s) { s.acknowledged = false; }, tickFirst, tickFirst, Palette::sub()},
        {"ExternalCameraBlocksACompleteForm", [](auto& s) { s.cameraIsBuiltIn = false; }, cameraText, cameraText,
         Palette::danger()},
        {"NoteOf1000ScalarsAfterTrimming",
         [](auto& s) { s.noteText = " \n" + repeated("字", 1000) + "\t "; }, std::nullopt,
         "Labels complete. Ready to start.", Palette::ok()},
        {"NoteOf1001Scalars", [](auto& s) { s.noteText = repeated("a", 500) + " " + repeated("b", 500); }, noteText,
         noteText, Palette::danger()},
        {"NoteWithoutANoteFieldNeverBlocks",
         [](auto& s) {
             // With no note text the length rule has nothing to measure; the 2000 characters
             // stored among the values are not held against the form.
             s.noteText.reset();
             s.values[LabelField::note] = repeated("a", 2000);
         },
         std::nullopt, "Labels complete. Ready to start.", Palette::ok()},
        {"CustomTextCountedAsTypedSpacesIncluded",
         [](auto& s) {
             // The selection marks the environment as typed by the user, which brings its text
             // under the length limit. Unlike the note it is not trimmed: 999 letters and 2 spaces
             // make 1001.
             s.customSelections = {LabelField::environment};
             s.values[LabelField::environment] = repeated("x", 999) + "  ";
         },
         "Environment may contain up to 1,000 characters. Shorten it before starting.",
         "Environment may contain up to 1,000 characters. Shorten it before starting.", Palette::danger()},
        // 500 flags are 1000 scalars but 2000 UTF-16 units.
        {"FlagsCountTwoScalarsEach",
         [](auto& s) {
             s.customSelections = {LabelField::environment};
             s.values[LabelField::environment] = repeated("\U0001F1E8\U0001F1F3", 500);
         },
         std::nullopt, "Labels complete. Ready to start.", Palette::ok()},
        {"OneFlagTooMany",
         [](auto& s) {
             // 501 flags of two scalars each make 1002, just over the limit.
             s.customSelections = {LabelField::environment};
             s.values[LabelField::environment] = repeated("\U0001F1E8\U0001F1F3", 501);
         },
         "Environment may contain up to 1,000 characters. Shorten it before starting.",
         "Environment may contain up to 1,000 characters. Shorten it before starting.", Palette::danger()},
        {"TwoLongCustomTextsNameTheFirstOfTheCard",
         [](auto& s) {
             // The environment is set first here, yet the message names the background, which
             // comes first among the card's fields.
             s.customSelections = {LabelField::environment, LabelField::background};
             s.values[LabelField::environment] = repeated("e", 1001);
             s.values[LabelField::background] = repeated("b", 1001);
         },
         "Background may contain up to 1,000 characters. Shorten it before starting.",
         "Background may contain up to 1,000 characters. Shorten it before starting.", Palette::danger()},
        {"MissingLabelsTicked", [](auto& s) { s.values.erase(LabelField::environment); },
         "1 label remains. Complete it from the current preview.", "1 label remains", Palette::sub()},
        {"MissingLabelsNotTicked",
         [](auto& s) {
             // The missing labels come before the missing tick in the reason, which names only
             // them, while the status line counts both.
             s.values.erase(LabelField::environment);
             s.values.erase(LabelField::background);
             s.acknowledged = false;
         },
         "2 labels remain. Complete them from the current preview.", "2 labels and 1 confirmation remain",
         Palette::sub()},
        {"BlankAnswerIsMissing", [](auto& s) { s.values[LabelField::environment] = " \u3000 "; },
         "1 label remains. Complete it from the current preview.", "1 label remains", Palette::sub()},
        {"HingeMismatch", [](auto& s) { s.values[LabelField::hingeAngle] = "小"; },
         "Adjust the hinge to the required position before starting.", "Adjust the hinge before starting.",
         Palette::danger()},
        // The reason names the missing labels, the status line the hinge.
        {"HingeMismatchWithALabelMissing",
         [](auto& s) {
             // Two rules apply at once, since the card asks for "大" and a label is missing as
             // well.
             s.values[LabelField::hingeAngle] = "中";
             s.values.erase(LabelField::background);
         },
         "1 label remains. Complete it from the current preview.", "Adjust the hinge before starting.",
         Palette::danger()},
        {"NoHingeAnswerIsNoMismatch", [](auto& s) { s.values.erase(LabelField::hingeAngle); },
         "1 label remains. Complete it from the current preview.", "1 label remains", Palette::sub()},
        {"CardWithoutHingeTargetHasNoMismatch",
         [](auto& s) {
             // The same answer "小" is a mismatch when the card has a hinge target. With no target
             // there is nothing to compare it with, and it simply counts as answered.
             s.card.target.erase(LabelField::hingeAngle);
             s.values[LabelField::hingeAngle] = "小";
         },
         std::nullopt, "Labels complete. Ready to start.", Palette::ok()},
    };
}

class PreparationGate : public testing::TestWithParam<GateCase> {};

TEST_P(PreparationGate, ReasonAndStatusLine) {
    // The expected sentences are English, so the language is fixed before either rule is asked.
    LanguageScope english(AppLanguage::english);
    PreparationFormState state = complete();
    // The change works on this test's own state, so no case can affect another.
    GetParam().change(state);
    EXPECT_EQ(PreparationFormRules::blockingReason(state), GetParam().reason);
    const WorkspaceStatusLine status = PreparationFormRules::status(state);
    EXPECT_EQ(status.text, GetParam().status);
    EXPECT_EQ(status.color, GetParam().color);
}

// The case names become test names unchanged, so they must be unique and free of spaces and
// hyphens.
INSTANTIATE_TEST_SUITE_P(Workspace, PreparationGate, testing::ValuesIn(gateCases()),
                         [](const testing::TestParamInfo<GateCase>& c) { return c.param.name; });

TEST(PreparationFormRules, TheRuleThatMatchedStaysAcrossALanguageSwitch) {
    // The state is filled before the language is switched and holds no message: the rules choose
    // their wording when they are called.
    PreparationFormState state = complete();
    state.cameraIsBuiltIn = false;
    LanguageScope chinese(AppLanguage::chinese);
    EXPECT_EQ(PreparationFormRules::blockingReason(state), "本次采集必须使用电脑内置摄像头。请断开外接摄像头后重试。");
    // The camera is put right again so that the hinge is the only thing left for the rules to
    // object to.
    state.cameraIsBuiltIn = true;
    state.values[LabelField::hingeAngle] = "小";
    EXPECT_EQ(PreparationFormRules::blockingReason(state), "开合角与本组要求不符，请先调整后再开始。");
    EXPECT_EQ(PreparationFormRules::status(state).text, "开合角不符，请先调整后再开始。");
}

TEST(PreparationFormRules, ScalarsAreNeitherBytesNorUTF16UnitsNorCharacters) {
    EXPECT_EQ(PreparationFormRules::scalarCount(""), 0u);
    EXPECT_EQ(PreparationFormRules::scalarCount("abc"), 3u);
    // Three characters in nine bytes of UTF-8.
    EXPECT_EQ(PreparationFormRules::scalarCount("开合角"), 3u);
    // Eight bytes and four UTF-16 units, shown as one flag.
    EXPECT_EQ(PreparationFormRules::scalarCount("\U0001F1E8\U0001F1F3"), 2u) << "a flag is two scalars";
    EXPECT_EQ(PreparationFormRules::scalarCount("e\u0301"), 2u) << "a letter and its combining accent";
}

TEST(PreparationFormRules, CustomInputsAreMarkedWhenBlankOrTooLong) {
    struct Case {
        const char* name;
        std::string value;
        bool marked;
    };
    // The two long values lie on either side of the limit with their trailing spaces counted: 998
    // + 2 = 1000 is accepted, 999 + 2 = 1001 is marked. Trimmed, both would fit.
    const Case cases[] = {
        {"empty", "", true},
        {"spaces only", "   ", true},
        {"a word", "阳台", false},
        {"1000 as typed", repeated("x", 998) + "  ", false},
        {"1001 as typed", repeated("x", 999) + "  ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PreparationFormRules::customValueShowsError(c.value), c.marked);
    }
}

}  // namespace
