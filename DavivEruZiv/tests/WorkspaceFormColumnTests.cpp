// The preparation form on Qt's offscreen platform, driven by object name:
// answers stored as option values through rebuilds and language switches,
// the confirmation withdrawn by every choice, custom drafts, the note's
// trimming, and the result it hands out.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <string>

#include <QComboBox>
#include <QCoreApplication>
#include <QScrollArea>
#include <QScrollBar>

#include "DavivEruZiv/Copy/CopySetup.h"
#include "DavivEruZiv/Copy/CopyWorkspace.h"
#include "DavivEruZiv/DesignKit/DesignKit.h"
#include "DavivEruZiv/DesignKit/KitFont.h"
#include "DavivEruZiv/DesignKit/QtString.h"
#include "DavivEruZiv/DesignKit/SingleLineLabel.h"
#include "DavivEruZiv/DesignKit/WrappingCheckbox.h"
#include "DavivEruZiv/DesignKit/WrappingLabel.h"
#include "DavivEruZiv/DesignKit/ZoruzoTextField.h"
#include "DavivEruZiv/Workspace/WorkspaceFormColumn.h"
#include "DivorMacCore/Foundation/TimeZones.h"
#include "DivorMacCore/tests/CampaignFixtures.h"
#include "GuiTestApplication.h"
#include "LanguageScope.h"

#include <date/tz.h>

namespace {

// S1 asks for environment, background, glasses and an optional note.
SessionCard s1() { return CampaignFixtures::task("S1", 1).plan().card(SessionCode::s1).value(); }

// Participant 10's S7 assigns the hinge "大" and asks for it back.
SessionCard planHingeCard() {
    SessionTaskSnapshot task = CampaignFixtures::task("S7", 1);
    task.participantNo = 10;
    task.rotationSlot = 10;
    return task.plan().card(SessionCode::s7).value();
}

// A shown window with the form inside, plus helpers that act as a user would. Use it where it is
// made and do not copy it: the form's callback holds this object's address, and the destructor
// deletes the window.
struct Form {
    // The comma expression brings up the Qt application before the first QWidget is made, which Qt
    // requires. The window member is declared ahead of the form, so it exists when the form is
    // placed in it.
    explicit Form(SessionCard card = s1())
        : window((guiTestApplication(), new QWidget)), form(new WorkspaceFormColumn(card, {}, true, window)) {
        // Set before apply, so calls made during the first layout may count too. Tests therefore
        // compare with an earlier count and never with a fixed number.
        form->onValidationChanged = [this] { ++validations; };
        // The last argument resets the draft, so the form starts without answers. The language
        // test passes false there to keep them.
        form->apply(card, {}, true, true, std::nullopt, true);
        window->resize(655, 658);
        form->setGeometry(0, 0, 655, 658);
        // Without this no child would count as visible, and the hinge test checks isVisible.
        window->show();
        // The old documents of rebuilds go on the next turn.
        QCoreApplication::processEvents();
    }
    // The form and its fields are children of the window, so Qt deletes them with it.
    ~Form() { delete window; }

    // Looks the box up by name on every call, because a rebuild replaces the widgets; do not keep
    // the pointer across a choice. A missing box is reported with EXPECT because ASSERT cannot be
    // used in a function that returns a value.
    QComboBox* popUp(LabelField field) const {
        auto* found = window->findChild<QComboBox*>(q("setup-choice-" + rawValue(field)));
        EXPECT_NE(found, nullptr) << rawValue(field);
        return found;
    }

    // As a click on an item does: `activated` also for the item shown already.
    void choose(LabelField field, int tag) const {
        QComboBox* box = popUp(field);
        // Finds the row by its tag, not by its position. The placeholder takes row 0, so tag 1
        // sits in row 2, where the first test reads "Dormitory".
        const int index = box->findData(tag);
        ASSERT_GE(index, 0);
        // Setting the index from code does not send `activated`, so it is emitted by hand below.
        box->setCurrentIndex(index);
        emit box->activated(index);
        QCoreApplication::processEvents();
    }

    void type(ZoruzoTextField* field, const QString& text) const {
        // setText does not send textEdited, which Qt keeps for typing by the user, so it is
        // emitted by hand. Tests that want an unannounced change call setText directly.
        field->setText(text);
        emit field->textEdited(text);
    }

    // A click toggles, so a second call takes the tick away again.
    void tick() const {
        WrappingCheckbox* box = window->findChild<WrappingCheckbox*>("setup-confirmation-checkbox");
        ASSERT_NE(box, nullptr);
        box->click();
    }

    // Null while the field's choice is not the custom one; tests rely on that to see that the
    // input has gone.
    ZoruzoTextField* custom(LabelField field) const {
        return window->findChild<ZoruzoTextField*>(q("setup-custom-" + rawValue(field)));
    }
    ZoruzoTextField* note() const { return window->findChild<ZoruzoTextField*>("session-note-field"); }

    QWidget* window;
    WorkspaceFormColumn* form;
    int validations = 0;
};

// Tags of the two items that are not options. Options count from 0, so negative numbers cannot
// clash with them.
constexpr int otherTag = -2;
constexpr int placeholderTag = -1;

TEST(PreparationForm, ChoicesAreStoredAsOptionValuesAndSurviveALanguageSwitch) {
    LanguageScope english(AppLanguage::english);
    Form f;
    EXPECT_EQ(f.popUp(LabelField::environment)->itemText(2), "Dormitory");
    EXPECT_EQ(f.popUp(LabelField::environment)->itemText(0), "Choose…");
    f.choose(LabelField::environment, 1);  // 宿舍
    f.choose(LabelField::background, otherTag);
    f.type(f.custom(LabelField::background), "  balcony ");
    f.type(f.note(), "  window open \n");
    f.tick();
    // The form was answered in English but holds the Chinese option values, so a language switch
    // has nothing to translate.
    const LabelValues answered{{LabelField::environment, "宿舍"}, {LabelField::background, "  balcony "},
                               {LabelField::note, "window open"}};
    EXPECT_EQ(f.form->values(), answered) << "custom text as typed, the note trimmed";
    EXPECT_TRUE(f.form->acknowledged());

    Copy::selectedLanguage = AppLanguage::chinese;
    // The same card without a draft reset: the form takes the new language while its answers and
    // the tick have to carry over.
    f.form->apply(f.form->card(), {}, true, true, std::nullopt, false);
    QCoreApplication::processEvents();
    EXPECT_EQ(f.form->values(), answered);
    EXPECT_TRUE(f.form->acknowledged());
    EXPECT_EQ(f.popUp(LabelField::environment)->currentText(), "宿舍");
    EXPECT_EQ(f.popUp(LabelField::background)->currentText(), "其他（自行填写）");
    EXPECT_EQ(f.custom(LabelField::background)->text(), "  balcony ");
    // The note shows its trimmed value after the rebuild, unlike the custom text above, which
    // keeps its spaces.
    EXPECT_EQ(f.note()->text(), "window open");
    EXPECT_TRUE(f.window->findChild<WrappingCheckbox*>("setup-confirmation-checkbox")->isChecked());
}

TEST(PreparationForm, AnyChoiceAndAnyCustomEditWithdrawsTheConfirmationButTheNoteDoesNot) {
    Form f;
    f.choose(LabelField::environment, 0);
    f.choose(LabelField::background, otherTag);
    f.type(f.custom(LabelField::background), "阳台");
    f.choose(LabelField::glasses, 0);

    struct Step {
        const char* name;
        std::function<void()> act;
        bool withdraws;
    };
    // The steps share one form, so their order matters: no step after the placeholder answers the
    // glasses again, and the check after the loop depends on it.
    const Step steps[] = {
        {"the same item again", [&] { f.choose(LabelField::environment, 0); }, true},
        {"another item", [&] { f.choose(LabelField::glasses, 1); }, true},
        {"the placeholder", [&] { f.choose(LabelField::glasses, placeholderTag); }, true},
        {"typing in a custom input", [&] { f.type(f.custom(LabelField::background), "阳台边"); }, true},
        {"typing in the note", [&] { f.type(f.note(), "备注"); }, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        f.tick();
        ASSERT_TRUE(f.form->acknowledged());
        // Read after the tick, which may raise the count itself, so that only the step is
        // measured.
        const int before = f.validations;
        step.act();
        EXPECT_EQ(f.form->acknowledged(), !step.withdraws);
        EXPECT_EQ(f.window->findChild<WrappingCheckbox*>("setup-confirmation-checkbox")->isChecked(),
                  !step.withdraws);
        EXPECT_GT(f.validations, before) << "the window hears of every change";
        // Each step must start unticked. A withdrawing step leaves the box that way; after the
        // note it has to be unticked by hand.
        if (!step.withdraws) f.tick();
    }
    EXPECT_FALSE(f.form->values().contains(LabelField::glasses)) << "the placeholder clears the answer";
}

TEST(PreparationForm, OtherBringsItsDraftBackAndABlankDraftAnswersNothing) {
    Form f;
    f.choose(LabelField::environment, otherTag);
    ASSERT_NE(f.custom(LabelField::environment), nullptr);
    EXPECT_EQ(f.custom(LabelField::environment)->objectName(), "setup-custom-environment");
    f.type(f.custom(LabelField::environment), "书房");
    // Choosing an option removes the input but not its draft, which must return when the custom
    // item is chosen again.
    f.choose(LabelField::environment, 2);  // 办公室
    EXPECT_EQ(f.custom(LabelField::environment), nullptr);
    EXPECT_EQ(f.form->values().at(LabelField::environment), "办公室");
    f.choose(LabelField::environment, otherTag);
    EXPECT_EQ(f.custom(LabelField::environment)->text(), "书房");
    EXPECT_EQ(f.form->values().at(LabelField::environment), "书房");

    // Three spaces stay in the draft as typed, yet give no answer, so the field counts as missing
    // and shows its error border.
    f.type(f.custom(LabelField::environment), "   ");
    EXPECT_FALSE(f.form->values().contains(LabelField::environment)) << "a required field stays missing";
    EXPECT_EQ(f.form->customDrafts().at(LabelField::environment), "   ");
    EXPECT_TRUE(f.custom(LabelField::environment)->showsErrorBorder());
    f.type(f.note(), "   ");
    EXPECT_FALSE(f.form->values().contains(LabelField::note));
}

TEST(PreparationForm, TheResultComesOnlyFromAnEnabledCompleteForm) {
    LanguageScope english(AppLanguage::english);
    Form f;
    f.choose(LabelField::environment, 0);
    f.choose(LabelField::background, 0);
    f.choose(LabelField::glasses, 0);
    // A fixed moment, so that the confirmation time can be compared exactly.
    const auto now = std::chrono::system_clock::time_point{std::chrono::seconds{1'772'409'600}};
    // All three required fields are answered by now, which leaves the tick as the only thing in
    // the way.
    EXPECT_EQ(f.form->blockingReason(), "Tick the confirmation above first.");
    EXPECT_FALSE(f.form->result(now));
    f.tick();
    // Text that reached the note without an editing notification still counts.
    f.note()->setText("  late words ");
    const auto answers = f.form->result(now);
    ASSERT_TRUE(answers);
    EXPECT_EQ(answers->card, s1());
    EXPECT_EQ(answers->target, s1().target);
    EXPECT_EQ(answers->actual.at(LabelField::note), "late words");
    EXPECT_TRUE(answers->acknowledged);
    EXPECT_EQ(answers->confirmedAt, now);
    EXPECT_EQ(answers->timeZoneIdentifier, TimeZones::local()->name());

    // The form is complete and ticked here, so the missing result below can come only from its
    // being disabled. The text given takes the place of the intro until the form is enabled again.
    f.form->setControlsEnabled(false, "Preparing session…");
    EXPECT_FALSE(f.form->result(now)) << "never while disabled";
    EXPECT_EQ(f.form->introLabel()->text(), "Preparing session…");
    EXPECT_FALSE(f.popUp(LabelField::glasses)->isEnabled());
    EXPECT_TRUE(f.note()->isReadOnly());
    f.form->setControlsEnabled(true, std::nullopt);
    EXPECT_NE(f.form->introLabel()->text(), "Preparing session…");

    f.form->apply(s1(), {}, true, true, std::nullopt, true);
    EXPECT_TRUE(f.form->values().empty()) << "a draft reset clears every answer";
    EXPECT_FALSE(f.form->acknowledged());
}

TEST(PreparationForm, AHingeAnswerOffTheAssignmentShowsItsDetail) {
    LanguageScope english(AppLanguage::english);
    Form f(planHingeCard());
    // Searches anew each time, as a choice may rebuild the form. Null means that the detail does
    // not exist at all, not merely that it is hidden.
    const auto detail = [&] { return f.window->findChild<WrappingLabel*>("setup-hinge-mismatch"); };
    EXPECT_EQ(detail(), nullptr);
    // The card assigns 大, so tag 0 (小) is a mismatch and brings the detail up, while tag 2 matches
    // and removes it.
    f.choose(LabelField::hingeAngle, 0);  // 小
    ASSERT_NE(detail(), nullptr);
    EXPECT_TRUE(detail()->isVisible());
    f.choose(LabelField::hingeAngle, 2);  // 大
    EXPECT_EQ(detail(), nullptr);
}

TEST(PreparationForm, OnlyAWidthChangeRebuildsAndTheScrollOffsetStaysWithinRange) {
    Form f(planHingeCard());
    QScrollArea* scroll = f.form->scroll();
    EXPECT_EQ(scroll->objectName(), "setup-form-scroll");
    // The document's address tells whether the form was rebuilt: the change of height from 658 to
    // 400 must keep it, the change of width from 655 to 700 must replace it.
    QWidget* document = scroll->widget();
    f.form->setGeometry(0, 0, 655, 400);
    EXPECT_EQ(scroll->widget(), document);
    ASSERT_GT(document->height(), 400) << "this card's form scrolls here";
    // Scrolled to the very end, where a new document of another height would most easily leave the
    // offset out of range.
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    f.form->setGeometry(0, 0, 700, 400);
    // No events are processed since the rebuild, so the old document still exists and its address
    // cannot have been reused for the new one.
    EXPECT_NE(scroll->widget(), document);
    EXPECT_LE(scroll->verticalScrollBar()->value(), scroll->widget()->height() - scroll->viewport()->height());
    // The two widths share the form's 700: if the scroller asks for 14, for instance, the document
    // gets 686.
    EXPECT_EQ(scroll->widget()->width() + scroll->verticalScrollBar()->sizeHint().width(), 700)
        << "the document gives way to the scroller";
}

}  // namespace

// The form's hint line sits in its box with room above and below, whether it
// reads the report's intro or a longer hint of a disabled form, and the
// fields follow the box.
TEST(PreparationForm, TheHintLineKeepsItsPaddingForEveryText) {
    LanguageScope english(AppLanguage::english);
    Form form;
    const auto check = [&](const std::string& shown) {
        // Lets the documents replaced by a rebuild go first; otherwise the search by name could
        // find an old box.
        QCoreApplication::processEvents();
        auto* box = form.window->findChild<QWidget*>("setup-form-intro");
        ASSERT_NE(box, nullptr);
        auto* line = box->findChild<WrappingLabel*>();
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(line->text().toStdString(), shown);
        // Worked out for the label's real width, so a longer hint that wraps onto more lines asks
        // for more height.
        const double needed = DesignKit::height(line->text(), KitFont::system(9.5), line->width(), 1.25);
        EXPECT_GE(line->y(), 6) << "above";
        // Qt's bottom() is the last row inside the rectangle, hence the extra 1. In a box 30 high,
        // a line at 6 with height 18 has its bottom at 23, which leaves 30 - 23 - 1 = 6.
        EXPECT_GE(box->height() - line->geometry().bottom() - 1, 6) << "below";
        // One pixel of slack allows for rounding between the measured and the laid out height.
        EXPECT_GE(line->height() + 1, needed) << "no line cut";
        auto* grid = form.window->findChild<QWidget*>("setup-field-grid");
        ASSERT_NE(grid, nullptr);
        EXPECT_GE(grid->y(), box->geometry().bottom() + 1 + 6) << "the fields start below the box";
    };
    check(Copy::Workspace::reportIntro());
    // Typed but not yet taken: the new layout keeps it.
    form.note()->setText("window open");
    const std::string hint = Copy::Setup::prepareToFill(SessionCode::s1);
    // The longer hint forces a new layout while the note's text is still unannounced; the last
    // check of this test shows that it lasts through both switches.
    form.form->setControlsEnabled(false, hint);
    check(hint);
    form.form->setControlsEnabled(true, std::nullopt);
    check(Copy::Workspace::reportIntro());
    EXPECT_EQ(form.note()->text(), "window open");
}


namespace {

// Cards that ask where the light comes from, with other fields beside it.
struct HelpLineCase {
    std::string name;
    const char* code;
    AppLanguage language;
};

void PrintTo(const HelpLineCase& c, std::ostream* out) { *out << c.name; }

const HelpLineCase helpLineCases[] = {
    {"S3_en", "S3", AppLanguage::english},
    {"S3_zh", "S3", AppLanguage::chinese},
    {"S8_en", "S8", AppLanguage::english},
    {"S8_zh", "S8", AppLanguage::chinese},
};

class PreparationFormHelpLines : public testing::TestWithParam<HelpLineCase> {};

}  // namespace

// Every field's help line is set alike: the light-source hint is no louder
// than the others.
TEST_P(PreparationFormHelpLines, TheLightSourceHintHasTheFontOfEveryOtherHint) {
    const HelpLineCase& c = GetParam();
    // Set before the form is built, because the hint is found below by its text and both must be
    // in the same language.
    LanguageScope language(c.language);
    Form form(CampaignFixtures::task(c.code, 1).card().value());
    // All help lines share one object name, so the light source's can be told apart only by its
    // text.
    const auto hints = form.window->findChildren<SingleLineLabel*>("setup-field-help");
    // At least three, so that the light source's hint is compared with two others or more and the
    // loop cannot pass empty.
    ASSERT_GE(hints.size(), 3);
    const QString lightSource = q(Copy::Setup::fieldHelp(LabelField::lighting));
    const auto lighting = std::find_if(hints.begin(), hints.end(),
                                       [&](const SingleLineLabel* hint) { return hint->text() == lightSource; });
    // Must stop the test here, as the loop below dereferences the iterator.
    ASSERT_NE(lighting, hints.end()) << "the card asks for the light source";
    for (const SingleLineLabel* hint : hints) {
        if (hint == *lighting) continue;
        SCOPED_TRACE(hint->text().toStdString());
        EXPECT_EQ((*lighting)->font().pointSizeF(), hint->font().pointSizeF());
        EXPECT_EQ((*lighting)->font().weight(), hint->font().weight());
        EXPECT_EQ((*lighting)->height(), hint->height());
    }
}

INSTANTIATE_TEST_SUITE_P(Workspace, PreparationFormHelpLines, testing::ValuesIn(helpLineCases),
                         [](const testing::TestParamInfo<HelpLineCase>& c) { return c.param.name; });
