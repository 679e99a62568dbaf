// The consent page: its accept rule and refusal texts (pure), its card
// heights, the document it builds from a policy, and the page itself in the
// offscreen application, driven by object name; its keyboard stops on a
// private Xvfb, reached from the identity page as a participant reaches it,
// with build/screenshots/consent-checkbox-focus-<en|zh>.png.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QApplication>
#include <QByteArray>
#include <QCoreApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QMainWindow>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>

#include "DavivEruZiv/Coordination/IdentityConsentCoordinator.h"
#include "DavivEruZiv/Copy/Copy.h"
#include "DavivEruZiv/DesignKit/FlippedView.h"
#include "DavivEruZiv/DesignKit/Palette.h"
#include "DavivEruZiv/DesignKit/WrappingCheckbox.h"
#include "DavivEruZiv/DesignKit/WrappingLabel.h"
#include "DavivEruZiv/DesignKit/ZoruzoButton.h"
#include "DavivEruZiv/DesignKit/ZoruzoTextField.h"
#include "DavivEruZiv/Onboarding/ConsentAcceptRule.h"
#include "DavivEruZiv/Onboarding/ConsentDocument.h"
#include "DavivEruZiv/Onboarding/ConsentPageCopy.h"
#include "DavivEruZiv/Onboarding/ConsentWindowController.h"
#include "DavivEruZiv/Onboarding/OnboardingCardHeights.h"
#include "DavivEruZiv/Onboarding/SignaturePadView.h"
#include "DavivEruZiv/Services/CampaignRepository.h"
#include "DavivEruZiv/Services/LifecycleStore.h"
#include "DavivEruZiv/Windows/ParticipantWindowHost.h"
#include "DavivEruZiv/tests/TestText.h"
#include "DivorCaptureEngine/tests/XvfbServer.h"
#include "DivorMacCore/Campaign/InMemoryCollectionCampaignStore.h"
#include "DivorMacCore/tests/CapturedStandardOutput.h"
#include "DivorMacCore/tests/ChildTestRun.h"
#include "DivorMacCore/tests/ControlPlaneFixtures.h"
#include "DivorMacCore/tests/TestFolder.h"
#include "DivorTestSupport/ConsentPolicyFixtures.h"
#include "GuiTestApplication.h"
#include "LanguageScope.h"
#include "ParticipantWindowDriver.h"

namespace {

// --- The accept rule ---------------------------------------------------------

struct RuleCase {
    // Becomes the last part of the gtest name, so it must be unique in the table and may hold just
    // letters, digits and underscores.
    std::string name;
    ConsentAcceptRule::Input input;
    bool enabled;
    std::string status;
    // Checked apart from the status text, because the two can disagree: with 2 of 3 ticked and a
    // 70-character name the line speaks of the ticks while the danger flag is already set by the
    // name.
    bool danger;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of RuleCase.
// Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const RuleCase& c, std::ostream* out) { *out << c.name; }

// The fields are filled by position, so the order here must match that of
// ConsentAcceptRule::Input; four of them are bools, and the compiler would not notice two of those
// swapped. The last argument defaults to an undecided page, which is what all but one row need.
ConsentAcceptRule::Input ruleInput(std::size_t ticked, std::size_t total, std::string name, bool drawing,
                                   bool nameDemanded, bool drawingDemanded, bool decided = false) {
    return {ticked, total, std::move(name), drawing, nameDemanded, drawingDemanded, decided};
}

// This string and the ones below are used while ruleCases is built during static initialisation.
// Objects in one source file are initialised from top to bottom, so they must stay above the
// table; below it, the rows would copy strings that are not constructed yet.
const std::string complete3 = "All 3 points confirmed — the collection can start.";
const std::string tooLong = "The name may be at most 64 characters.";
// A thumbs-up with a skin tone: two code points, one character.
const std::string emoji = "\U0001F44D\U0001F3FD";
// A family: four people joined into one character.
const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";

// The rows pin the order in which the status line picks its reason: missing ticks first, then a
// name that is too long, then a missing name, then a missing drawing. Length is counted in
// characters as a reader sees them, not in bytes or code points: 64 Chinese characters are 192
// bytes of UTF-8 and pass, and 63 thumbs-up plus one family are 63 * 2 + 7 = 133 code points and
// pass as 64. The limit holds even where no name is demanded, and a decided page keeps its text
// and loses just the button.
const std::vector<RuleCase> ruleCases = {
    {"NothingDemanded", ruleInput(0, 0, "", false, false, false), true,
     "All 0 points confirmed — the collection can start.", false},
    {"TwoOfThreeTicked", ruleInput(2, 3, "Li Si", true, true, true), false,
     "2 of 3 confirmed; tick them all to start the collection.", false},
    {"TwoOfThreeAndSeventyCharacters", ruleInput(2, 3, std::string(70, 'a'), true, true, true), false,
     "2 of 3 confirmed; tick them all to start the collection.", true},
    {"AllTickedAndSeventyCharacters", ruleInput(3, 3, std::string(70, 'a'), true, true, true), false, tooLong, true},
    {"SixtyFourLetters", ruleInput(3, 3, std::string(64, 'a'), true, true, true), true, complete3, false},
    {"SixtyFiveLetters", ruleInput(3, 3, std::string(65, 'a'), true, true, true), false, tooLong, true},
    {"SixtyFourChineseCharacters", ruleInput(3, 3, repeated("张", 64), true, true, true), true, complete3, false},
    {"SixtyFiveChineseCharacters", ruleInput(3, 3, repeated("张", 65), true, true, true), false, tooLong, true},
    {"SixtyFourEmoji", ruleInput(3, 3, repeated(emoji, 63) + family, true, true, true), true, complete3, false},
    {"SixtyFiveEmoji", ruleInput(3, 3, repeated(emoji, 64) + family, true, true, true), false, tooLong, true},
    {"TooLongEvenWhenNotDemanded", ruleInput(3, 3, std::string(65, 'a'), false, false, false), false, tooLong, true},
    {"NameMissing", ruleInput(3, 3, "", true, true, true), false, "Enter your legal name.", false},
    {"DrawingMissing", ruleInput(3, 3, "Li Si", false, true, true), false, "Add your signature.", false},
    {"NameNotDemanded", ruleInput(3, 3, "", false, false, true), false, "Add your signature.", false},
    {"DrawingNotDemanded", ruleInput(3, 3, "Li Si", false, true, false), true, complete3, false},
    {"DecidedStaysDisabled", ruleInput(3, 3, "Li Si", true, true, true, true), false, complete3, false},
};

// Needs no fixture state, since the rule is a pure function of its input and the current language.
class ConsentAcceptRules : public testing::TestWithParam<RuleCase> {};

TEST_P(ConsentAcceptRules, Case) {
    const RuleCase& c = GetParam();
    // The expected texts are English, so the language has to be set before evaluate builds the
    // status.
    LanguageScope english(AppLanguage::english);
    const ConsentAcceptRule::State state = ConsentAcceptRule::evaluate(c.input);
    EXPECT_EQ(state.acceptEnabled, c.enabled);
    EXPECT_EQ(state.status, c.status);
    EXPECT_EQ(state.statusIsDanger, c.danger);
}

// The generator names each test after its row, as in
// Onboarding/ConsentAcceptRules.Case/NameMissing; without it gtest would number them, and
// inserting a row would rename the ones after it.
INSTANTIATE_TEST_SUITE_P(Onboarding, ConsentAcceptRules, testing::ValuesIn(ruleCases),
                         [](const testing::TestParamInfo<RuleCase>& c) { return c.param.name; });

TEST(ConsentAcceptRule, ARefusedAcceptSaysWhyInBothLanguages) {
    // Returns a callable rather than the text, so that the refusal is worded when the callable
    // runs. Calling refusal here directly would fix the wording in whatever language is current
    // while the table is being built.
    const auto refusal = [](ConsentError::Case refused) {
        return [refused] { return ConsentAcceptRule::refusal(refused); };
    };
    // In these pairs index 0 is the Chinese text and index 1 the English one.
    const std::string ticks[] = {"请勾选全部确认项后再继续。", "Tick every acknowledgement before continuing."};
    // Shared by the two drawing errors, not a PNG and too large: the participant's remedy is the
    // same, to clear the pad and sign again.
    const std::string unusable[] = {"签名图片无法使用，请点“重签”后重新签名。",
                                    "The signature image could not be used. Choose Clear and sign again."};
    // Shared by the errors that the participant cannot mend on the page, so the text points to
    // declining instead of to a field.
    const std::string asIssued[] = {
        "这份同意书无法按当前内容接受，请选择“不同意，退出”并联系为你安排采集的同事。",
        "This consent document cannot be accepted as issued. Decline and contact whoever arranged the collection."};
    expectBothLanguages({
        {"missing acknowledgements", refusal(ConsentError::MissingAcknowledgements{{"ack_a"}}), ticks[0], ticks[1]},
        {"missing name", refusal(ConsentError::MissingSignerName{}), "请填写真实姓名。", "Enter your legal name."},
        {"missing drawing", refusal(ConsentError::MissingDrawnSignature{}), "请签名。", "Add your signature."},
        {"not a PNG", refusal(ConsentError::InvalidDrawnSignature{}), unusable[0], unusable[1]},
        {"too large", refusal(ConsentError::DrawnSignatureTooLarge{}), unusable[0], unusable[1]},
        {"unoffered retention", refusal(ConsentError::UnknownRetentionOption{"ghost"}), asIssued[0], asIssued[1]},
        {"declined", refusal(ConsentError::Declined{}), asIssued[0], asIssued[1]},
    });
}

// --- Card heights ------------------------------------------------------------

TEST(ConsentCardHeight, FollowsTheDocumentWithinTheScreenAndTheCap) {
    struct Case {
        const char* name;
        double document;
        // Height of the usable screen area; nullopt stands for no known screen, in which case just
        // the cap of 720 limits the card.
        std::optional<double> visible;
        double card;
    };
    const Case cases[] = {
        {"ShortDocument", 300, 900, 484},       {"LongDocumentIsCapped", 1000, 900, 720},
        {"LowScreen", 1000, 600, 524},          {"ScreenFloorOf420", 1000, 450, 420},
        {"TinyDocumentAnyScreen", 100, 450, 284}, {"TinyDocumentLargeScreen", 100, 1400, 284},
        {"NoScreen", 1000, std::nullopt, 720},  {"NoScreenShortDocument", 300, std::nullopt, 484},
    };
    // The rows fit one sum: the document plus 184, but at most 720 and at most the screen less 76,
    // where that screen limit never falls below 420. A document of 300 gives 484; one of 1000
    // gives 1184, cut to 720, or to 600 - 76 = 524 on a low screen. On a screen of 450 the limit
    // would be 374 and is raised to 420. The 420 is a floor for the limit and not for the card, so
    // a document of 100 still gives 284.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(OnboardingCardHeights::consent(c.document, c.visible), c.card);
    }
}

// --- The document ------------------------------------------------------------

ConsentPolicy bilingualPolicy() {
    // Texts take the form "Chinese / English" and the page shows one half. The exceptions are
    // deliberate: an artifact without a separator, an empty location, and an acknowledgement with
    // markup characters, each of them matched by an expectation in the tests below.
    ConsentPolicy::Body body;
    body.version = "2027-01-05.v5";
    body.purpose = "用于训练注视模型。 / Used to train gaze models.";
    body.uploadedArtifacts = {"video.mp4（原始面部视频） / video.mp4 (raw face video)", "labels.csv"};
    // Refers to an option by ID. It names the second of the two options, so a document that simply
    // took the first would show the wrong detail and fail.
    body.retentionDefaultID = "five_years";
    body.retentionOptions = {{"one_year", "一年 / One year", "一年后删除。 / Deleted after a year.", ""},
                             {"five_years", "五年 / Five years", "五年后删除。 / Deleted after five years.", ""}};
    body.deletionDescription = "收到申请后 30 天内删除。 / Deleted within 30 days of a request.";
    body.sharedModelNotice = "与他人数据一起训练。 / Trained together with others' data.";
    body.requiredAcknowledgements = {
        {"ack_video", "我同意上传视频。 / I agree to upload the video."},
        {"ack_markup", "我同意 <b>条款</b> & <i>细则</i>。 / I agree to <b>the terms</b> & <i>details</i>."},
        {"ack_identity", "我确认是本人。 / I confirm it is me."},
    };
    body.collectingParty = "Zoruzo / Zoruzo";
    body.dataLocation = "";
    body.compensation = "约定报酬 / The agreed fee";
    // The flags are, in order: demand both parts, demand the name, demand the drawing; the
    // statement follows. SignatureSectionsFollowTheirFlags shows what each combination brings up.
    body.signature = ConsentPolicy::SignatureRequirement{false, true, true, "我已阅读。 / I have read it."};
    // A policy carries the hash of its body, so the tests make a variant by editing a copy of the
    // Body and constructing a new policy from it, which keeps text and hash in step.
    return ConsentPolicy(std::move(body));
}

class ConsentDocumentTest : public testing::Test {
protected:
    // Widgets cannot be created before the QApplication exists, so this has to run ahead of the
    // first build.
    void SetUp() override { guiTestApplication(); }

    // The fixture takes ownership of the view that ConsentDocument::build returns. A second build
    // in the same test therefore deletes the first view, and the pointers in the earlier Parts
    // must not be used after it. The width of 468 is the one the page gives the document.
    ConsentDocument::Parts build(const ConsentPolicy& policy, const ConsentDocument::Input& input = {}) {
        ConsentDocument::Parts parts = ConsentDocument::build(policy, "p***@example.com", input, 468);
        owned.reset(parts.view);
        return parts;
    }
    template <typename T = QWidget>
    T* find(const char* name) const {
        // Gives null for a missing widget without failing the test, because several tests here
        // expect a part to be absent.
        return owned->findChild<T*>(name);
    }
    // Collects labels at any depth, inside the cards too. Check box titles are not among them and
    // have to be read from acknowledgementBoxes.
    std::vector<QString> texts() const {
        std::vector<QString> all;
        for (const WrappingLabel* label : owned->findChildren<WrappingLabel*>()) all.push_back(label->text());
        return all;
    }
    // Compares whole texts and not parts of them. A negative check therefore proves just that no
    // label holds exactly this text, so its wording must be kept equal to what the document would
    // show.
    bool shows(const QString& text) const {
        const auto all = texts();
        return std::find(all.begin(), all.end(), text) != all.end();
    }

    LanguageScope language{AppLanguage::english};
    std::unique_ptr<FlippedView> owned;
};

TEST_F(ConsentDocumentTest, EveryPartOfAFullPolicyInTheCurrentLanguage) {
    const ConsentPolicy policy = bilingualPolicy();
    // The input holds the IDs already ticked, the name typed so far and a pad to reuse. With a
    // null pad the document makes its own, as the check on signaturePad below confirms.
    const ConsentDocument::Parts parts = build(policy, {{"ack_identity"}, "Li Si", nullptr});
    EXPECT_EQ(parts.view->width(), 468);
    EXPECT_TRUE(shows("Before we start"));
    EXPECT_TRUE(shows("Profile: p***@example.com · Policy 2027-01-05.v5"));
    EXPECT_TRUE(shows("• video.mp4 (raw face video)\n• labels.csv")) << "an artifact without \" / \" stays as it is";
    EXPECT_TRUE(shows("Used to train gaze models."));
    EXPECT_TRUE(shows("Trained together with others' data."));
    EXPECT_TRUE(shows("Deleted within 30 days of a request."));
    EXPECT_TRUE(shows("Deleted after five years.")) << "the default option's detail";
    EXPECT_FALSE(shows("Deleted after a year.")) << "only the default option";
    EXPECT_TRUE(shows("Who is collecting"));
    EXPECT_FALSE(shows("Storage and cross-border transfer")) << "an empty party text gives no row";
    EXPECT_TRUE(shows("The agreed fee"));
    EXPECT_TRUE(shows("I have read it."));
    EXPECT_TRUE(shows(QString::fromStdString("Policy hash: " + policy.hash)));

    // An ASSERT, because the lines after it index the vector up to 2.
    ASSERT_EQ(parts.acknowledgementBoxes.size(), 3u);
    EXPECT_EQ(parts.acknowledgementBoxes[1].first, "ack_markup");
    // Qt widgets that guess the text format would turn these tags into bold and italics and drop
    // them from the words; a participant has to see the policy's text character for character.
    EXPECT_EQ(parts.acknowledgementBoxes[1].second->title(), "I agree to <b>the terms</b> & <i>details</i>.")
        << "markup shows as written";
    EXPECT_EQ(parts.acknowledgementBoxes[1].second->objectName(), "consent-acknowledgement-ack_markup");
    // Boxes come in the policy's order, so index 0 is ack_video, which the input left out, and
    // index 2 is ack_identity, which it named.
    EXPECT_FALSE(parts.acknowledgementBoxes[0].second->isChecked());
    EXPECT_TRUE(parts.acknowledgementBoxes[2].second->isChecked());
    ASSERT_NE(parts.nameField, nullptr);
    EXPECT_EQ(parts.nameField->text(), "Li Si");
    EXPECT_NE(parts.signaturePad, nullptr);
    EXPECT_NE(parts.clearButton, nullptr);
    for (const char* card :
         {"consent-card-collected", "consent-card-use", "consent-card-retention", "consent-card-party"}) {
        EXPECT_NE(find(card), nullptr) << card;
    }
}

TEST_F(ConsentDocumentTest, TheShortV3PolicyLeavesOutWhatItDoesNotHave) {
    // Nested inside the fixture's English scope, so the document is built in Chinese for this
    // test.
    LanguageScope chinese(AppLanguage::chinese);
    const ConsentDocument::Parts parts = build(ConsentPolicyFixtures::v3());
    // The card for the purpose would otherwise repeat itself, so the notice label is left out
    // altogether and not just emptied.
    EXPECT_EQ(find<WrappingLabel>("consent-shared-model-notice"), nullptr)
        << "a notice equal to the purpose shows once";
    EXPECT_EQ(find("consent-card-party"), nullptr) << "no party texts, no fourth card";
    EXPECT_EQ(parts.nameField, nullptr);
    EXPECT_EQ(parts.signaturePad, nullptr);
    EXPECT_FALSE(shows("✍️ 签署"));
    EXPECT_EQ(parts.acknowledgementBoxes.size(), 3u);
    EXPECT_TRUE(shows("• video.mp4（原始面部视频）"));
    // The heading follows the retention card after a gap of 16.
    const QWidget* retention = find("consent-card-retention");
    // Direct children only: y() is relative to the parent, so a label nested in a card would be
    // measured from that card and could not be compared with the card's own position.
    const auto labels = parts.view->findChildren<WrappingLabel*>(Qt::FindDirectChildrenOnly);
    const auto heading = std::find_if(labels.begin(), labels.end(),
                                      [](const WrappingLabel* l) { return l->text() == "我已阅读并同意上述内容"; });
    ASSERT_NE(heading, labels.end());
    // QRect::bottom() is the last row inside the rectangle, y + height - 1, hence the + 1. A card
    // at y 100 with height 50 has bottom 149, so the heading must stand at 149 + 1 + 16 = 166.
    EXPECT_EQ((*heading)->y(), retention->geometry().bottom() + 1 + 16);
}

TEST_F(ConsentDocumentTest, SignatureSectionsFollowTheirFlags) {
    struct Case {
        const char* name;
        // No requirement at all and a requirement with its flags off are separate inputs that must
        // look the same on the page.
        std::optional<ConsentPolicy::SignatureRequirement> requirement;
        bool section;
        bool nameField;
        bool pad;
    };
    // The flags open the section, not the statement: with the flags off a statement stays hidden.
    // The first flag alone demands both the name and the drawing, whatever the other two say.
    const Case cases[] = {
        {"NoRequirement", std::nullopt, false, false, false},
        {"AllFlagsOffWithAStatement", ConsentPolicy::SignatureRequirement{false, false, false, "我已阅读。"}, false,
         false, false},
        {"OnlyTheName", ConsentPolicy::SignatureRequirement{false, true, false, ""}, true, true, false},
        {"OnlyTheDrawing", ConsentPolicy::SignatureRequirement{false, false, true, "我已阅读。"}, true, false, true},
        {"Required", ConsentPolicy::SignatureRequirement{true, false, false, ""}, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // v3 serves as the base because it has no signature section of its own, so whatever shows
        // up comes from this row's requirement.
        ConsentPolicy::Body body = ConsentPolicyFixtures::v3().body;
        body.signature = c.requirement;
        const ConsentDocument::Parts parts = build(ConsentPolicy(body));
        EXPECT_EQ(shows("✍️ Sign"), c.section);
        EXPECT_EQ(shows("This is a drawn signature image, not a CA-backed digital signature."), c.section);
        // The statement's label needs an open section and a text to show; OnlyTheName has the
        // section but an empty statement, so no label is made for it. The optional is tested
        // before it is dereferenced for the NoRequirement row.
        EXPECT_EQ(find<WrappingLabel>("consent-signature-statement") != nullptr,
                  c.section && c.requirement && !c.requirement->statement.empty());
        EXPECT_EQ(parts.nameField != nullptr, c.nameField);
        EXPECT_EQ(parts.signaturePad != nullptr, c.pad);
        // The clear button belongs to the pad, so the two appear and disappear together.
        EXPECT_EQ(parts.clearButton != nullptr, c.pad);
    }
}

TEST_F(ConsentDocumentTest, ARetentionDefaultThatIsNotOfferedShowsNoDetail) {
    ConsentPolicy::Body body = bilingualPolicy().body;
    // An ID that none of the options has. The document must not fall back to another option's
    // detail, since that would tell the participant about a retention the policy does not name as
    // its default.
    body.retentionDefaultID = "ghost";
    build(ConsentPolicy(body));
    EXPECT_EQ(find<WrappingLabel>("consent-retention-detail"), nullptr);
    // The rest of the retention card stays: just the detail label depends on the option being
    // found.
    EXPECT_TRUE(shows("Deleted within 30 days of a request."));
}

// A policy whose texts hold bidirectional overrides: on screen the
// acknowledgement would read "I agree to upload the video and not to keep
// it" while its bytes say the opposite.
ConsentPolicy reorderingPolicy() {
    ConsentPolicy::Body body = bilingualPolicy().body;
    // U+202E makes the characters after it run right to left, and U+202C ends that stretch.
    const std::string override = "\u202E";
    const std::string pop = "\u202C";
    body.version = "v5" + override + "1v";
    // The bytes between the marks are "gaze models" written backwards, which a screen that obeyed
    // the override would turn round into ordinary words.
    body.purpose = "Used to train " + override + "sledom ezag" + pop + ".";
    body.requiredAcknowledgements[0].text = "I agree to upload the video and " + override + "ti peek ot ton" + pop;
    // Here a pair of isolates and a right-to-left mark, and in the next text the Arabic letter
    // mark and the left-to-right mark, so that the other kinds of direction character are covered
    // besides overrides.
    body.deletionDescription = "Deleted within \u2067" + std::string("30") + "\u2069 days\u200F.";
    body.compensation = "\u061C" + std::string("fee") + "\u200E";
    return ConsentPolicy(std::move(body));
}

TEST_F(ConsentDocumentTest, ReorderingCharactersAreShownAsMarksAndTheHashStaysTheReceivedOnes) {
    const ConsentPolicy policy = reorderingPolicy();
    // Copied before the build, to compare with afterwards: the marks belong to the display, and
    // the policy itself must come out unchanged.
    const ConsentPolicy received = policy;
    const ConsentDocument::Parts parts = build(policy);

    // The version is server text like the others and goes through the same replacement.
    EXPECT_TRUE(shows("Profile: p***@example.com · Policy v5[U+202E]1v"));
    EXPECT_TRUE(shows("Used to train [U+202E]sledom ezag[U+202C]."));
    EXPECT_TRUE(shows("Deleted within [U+2067]30[U+2069] days[U+200F]."));
    EXPECT_TRUE(shows("[U+061C]fee[U+200E]"));
    EXPECT_EQ(parts.acknowledgementBoxes[0].second->title(),
              "I agree to upload the video and [U+202E]ti peek ot ton[U+202C]");
    // Check box titles are added by hand because texts() reads labels alone, and the
    // acknowledgements are the very texts a participant agrees to.
    std::vector<QString> all = texts();
    for (const auto& [id, box] : parts.acknowledgementBoxes) all.push_back(box->title());
    for (const QString& text : all) {
        for (const QChar c : text) {
            // These characters all lie in the range that UTF-16 writes as one unit, so looking at
            // single QChars cannot miss one.
            const char16_t unit = c.unicode();
            // The ranges cover the twelve characters that Unicode marks as bidirectional controls:
            // 1 + 2 single ones, 5 embeddings and overrides, and 4 isolates.
            const bool reorders = unit == 0x061C || unit == 0x200E || unit == 0x200F ||
                                  (unit >= 0x202A && unit <= 0x202E) || (unit >= 0x2066 && unit <= 0x2069);
            EXPECT_FALSE(reorders) << text.toStdString();
        }
    }
    // What is hashed and agreed to is the policy as it came.
    EXPECT_EQ(policy, received);
    // The hash has to be taken over the original bytes. Hashing the text with its [U+202E] marks
    // would give a value that no longer matches the policy the server sent.
    EXPECT_EQ(policy.hash, ConsentPolicy::hashOf(received.body));
    EXPECT_TRUE(shows(QString::fromStdString("Policy hash: " + received.hash)));
}

// --- The page ----------------------------------------------------------------

class ConsentPageTest : public testing::Test {
protected:
    // Settings are redirected to the test's own folder, for both formats, before the page is
    // shown. QSettings objects made later pick the path up; without this a test could read or
    // change the language stored for the person running it. The organisation and application names
    // are what a default-constructed QSettings needs to find its file.
    void SetUp() override {
        const QString path = QString::fromStdString(settings.path.string());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, path);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, path);
        QCoreApplication::setOrganizationName("divor-tests");
        QCoreApplication::setApplicationName("consent-page");
    }

    void show(const ConsentPolicy& policy) {
        // Records the outcomes in a vector instead of a single value, so a test can tell one
        // outcome from two. An entry without a value means declined.
        controller = std::make_unique<ConsentWindowController>(
            policy, "p***@example.com", host,
            [this](const std::optional<ConsentDecision>& decision) { decisions.push_back(decision); });
        // Captured around show() alone, so shownLog holds what the page writes on appearing and
        // nothing from later steps.
        captureStandardOutput();
        controller->show();
        shownLog = capturedStandardOutput();
    }

    template <typename T = QWidget>
    T* find(const std::string& name) const {
        T* widget = host->window()->findChild<T*>(QString::fromStdString(name));
        // Records a missing widget under its name, which is why nameField() and pad() do their own
        // lookup: a policy may leave those two out, and a test may expect null.
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    // The accessors search anew on each call instead of keeping pointers, because a language
    // switch replaces the card and its buttons.
    ZoruzoButton* accept() const { return find<ZoruzoButton>("consent-accept"); }
    QLabel* status() const { return find<QLabel>("consent-status"); }
    std::string statusText() const { return status()->text().toStdString(); }
    QColor statusColour() const { return status()->palette().color(QPalette::WindowText); }
    ZoruzoTextField* nameField() const { return host->window()->findChild<ZoruzoTextField*>("consent-legal-name"); }
    SignaturePadView* pad() const { return host->window()->findChild<SignaturePadView*>("consent-signature-pad"); }
    QScrollArea* documentArea() const { return find<QScrollArea>("consent-document-area"); }
    // A click toggles, so calling this for a box that is already ticked takes the tick away; one
    // test below relies on that.
    void tick(const std::string& id) { find<WrappingCheckbox>("consent-acknowledgement-" + id)->click(); }
    void tickAll(const ConsentPolicy& policy) {
        // Ticked backwards: the decision still lists them in the policy's order.
        const auto& acknowledgements = policy.body.requiredAcknowledgements;
        for (auto it = acknowledgements.rbegin(); it != acknowledgements.rend(); ++it) tick(it->id);
    }
    void typeName(const std::string& name) { nameField()->setText(QString::fromStdString(name)); }
    // The two button arguments follow Qt's convention: the button that caused the event, then
    // those held after it. A press has the left button in both, a move has none as its cause but
    // the left one held, and a release has it as cause with none held.
    void sendMouse(QEvent::Type type, QPointF at, Qt::MouseButton button, Qt::MouseButtons buttons) {
        QMouseEvent event(type, at, pad()->mapToGlobal(at), button, buttons, Qt::NoModifier);
        QCoreApplication::sendEvent(pad(), &event);
    }
    // The first point is the press, the last the release, and the ones between are moves; two
    // points give no move at all. The vector must not be empty, since front() and back() are read
    // unconditionally.
    void drawStroke(const std::vector<QPointF>& points) {
        sendMouse(QEvent::MouseButtonPress, points.front(), Qt::LeftButton, Qt::LeftButton);
        for (std::size_t i = 1; i + 1 < points.size(); ++i) {
            sendMouse(QEvent::MouseMove, points[i], Qt::NoButton, Qt::LeftButton);
        }
        sendMouse(QEvent::MouseButtonRelease, points.back(), Qt::LeftButton, Qt::NoButton);
    }
    void sign() { drawStroke({{40, 60}, {90, 40}, {140, 70}, {200, 50}}); }
    void pressReturn(QWidget* target) {
        // The offscreen application has no window manager to activate the window, so it is made
        // active by hand before the key arrives.
        QApplication::setActiveWindow(host->window());
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        // Delivered synchronously through QApplication, which hands a key that the target ignores
        // on to its parents, so the window above a field can still act on it.
        QCoreApplication::sendEvent(target, &press);
    }

    struct Application {
        // First member on purpose: the host below is built while the fixture is constructed,
        // before SetUp runs, and the application has to exist by then.
        Application() { guiTestApplication(); }
    } application;
    TestFolder settings;
    LanguageScope language{AppLanguage::english};
    std::shared_ptr<ParticipantWindowHost> host = std::make_shared<ParticipantWindowHost>();
    // Declared before the controller so that it is destroyed after it; the controller's callback
    // writes into this vector.
    std::vector<std::optional<ConsentDecision>> decisions;
    std::unique_ptr<ConsentWindowController> controller;
    std::string shownLog;
};

TEST_F(ConsentPageTest, TheV4PolicyIsAcceptedOnceWithEverythingItAskedFor) {
    const ConsentPolicy policy = ConsentPolicyFixtures::v4();
    show(policy);
    EXPECT_EQ(shownLog,
              "[DavivEruZiv] consent window shown: policy=2026-08-22.v4 acknowledgements=5 retention_options=1\n");
    EXPECT_EQ(host->window()->windowTitle(), "Before we start");
    EXPECT_FALSE(accept()->isEnabled());
    EXPECT_EQ(statusText(), "0 of 5 confirmed; tick them all to start the collection.");

    tickAll(policy);
    // With the ticks complete the line moves on to the next demand, the name and then the drawing,
    // in the same order as the pure rule.
    EXPECT_EQ(statusText(), "Enter your legal name.");
    // Blanks and a line break around the name are there to be trimmed: the decision must hold just
    // the two characters.
    typeName("  张三 \n");
    EXPECT_EQ(statusText(), "Add your signature.");
    EXPECT_FALSE(accept()->isEnabled());
    sign();
    EXPECT_EQ(statusText(), "All 5 points confirmed — the collection can start.");
    EXPECT_EQ(statusColour(), Palette::sub());
    ASSERT_TRUE(accept()->isEnabled());

    // Sent to the name field, not to the button, as when a participant finishes typing and presses
    // Return.
    pressReturn(nameField());
    ASSERT_EQ(decisions.size(), 1u) << "Return presses the accept button";
    ASSERT_TRUE(decisions[0]);
    const ConsentDecision& decision = *decisions[0];
    EXPECT_TRUE(decision.accepted);
    EXPECT_EQ(decision.retentionOptionID, "five_years");
    // tickAll clicked these from last to first, so this order can come from the policy alone.
    EXPECT_EQ(decision.acknowledgedPoints,
              (std::vector<std::string>{"ack_raw_video", "ack_purpose", "ack_cross_border", "ack_license",
                                        "ack_identity"}));
    EXPECT_EQ(decision.signerName, "张三");
    const QImage drawn =
        QImage::fromData(QByteArray::fromBase64(QByteArray::fromStdString(decision.signaturePNGBase64)), "PNG");
    // The exported picture has two pixels for each unit of the pad's width, so the signature stays
    // sharp beyond screen resolution.
    EXPECT_EQ(drawn.size(), QSize(pad()->width() * 2, 220));
    EXPECT_FALSE(accept()->isEnabled()) << "decided";

    // Both buttons are tried after the decision; a second entry in decisions would mean that the
    // outcome could be reported twice or reversed.
    accept()->click();
    find<ZoruzoButton>("consent-decline")->click();
    EXPECT_EQ(decisions.size(), 1u) << "one outcome, ever";
    EXPECT_TRUE(host->window()->close()) << "once decided, the close button just closes";
    EXPECT_EQ(decisions.size(), 1u);
}

// The keyboard starts on the document, the page's own work, not on the
// language switch above it; Return on "Decline and quit" declines, once,
// with every box ticked; on Agree, it agrees.
TEST_F(ConsentPageTest, TheKeyboardStartsOnTheDocumentAndReturnPressesTheFocusedButton) {
    const ConsentPolicy policy = ConsentPolicyFixtures::v4();
    show(policy);
    // Asks the window for its focus widget and not QApplication, whose answer depends on the
    // window being active.
    const QWidget* start = host->window()->focusWidget();
    EXPECT_EQ(start != nullptr ? start->objectName().toStdString() : "nothing", "consent-document-area");

    // The page is made ready to accept first, since the wrong button could be pressed by Return
    // only while Agree is enabled.
    tickAll(policy);
    typeName("张三");
    sign();
    ASSERT_TRUE(accept()->isEnabled());
    auto* decline = find<ZoruzoButton>("consent-decline");
    decline->setFocus(Qt::TabFocusReason);
    pressReturn(decline);
    ASSERT_EQ(decisions.size(), 1u);
    EXPECT_FALSE(decisions[0].has_value()) << "declined, not agreed";
}

TEST_F(ConsentPageTest, ReturnOnDeclineWithNothingTickedDeclines) {
    show(ConsentPolicyFixtures::v4());
    auto* decline = find<ZoruzoButton>("consent-decline");
    decline->setFocus(Qt::TabFocusReason);
    pressReturn(decline);
    ASSERT_EQ(decisions.size(), 1u);
    EXPECT_FALSE(decisions[0].has_value());
}

// The page as a participant reaches it, on a real X server with no window
// manager: the profile confirmed with Return on "That's me" (which holds the
// focus), the collection session opened, and the consent page in the
// identity page's place. Nothing here activates the window: the focus the
// page shows is the one the window system gave it.
class ConsentPageAfterTheProfile {
public:
    using Coordinator = IdentityConsentCoordinator;

    // Members are initialised in the order they are declared, so the language is set before
    // anything is built and the folder exists before the repository gets its path. The coordinator
    // comes last, in the body, because it needs the stores, the host and the callbacks.
    explicit ConsentPageAfterTheProfile(AppLanguage language)
        : language_(language),
          repository_(root_.path, std::make_shared<InMemoryCollectionCampaignStore>()),
          host_(std::make_shared<ParticipantWindowHost>()) {
        Coordinator::Dependencies dependencies;
        // The claim and the session are not answered here: their completions are parked in
        // vectors, and reach() calls them when the page has got that far. This puts the test in
        // control of the order in place of a server.
        dependencies.claim = [this](const std::string&, const std::optional<SessionCode>&,
                                    Coordinator::TokenCompletion completion) {
            claims_.push_back(std::move(completion));
        };
        dependencies.begin = [this](const CollectionToken&, Coordinator::ConsentSessionCompletion completion) {
            begins_.push_back(std::move(completion));
        };
        dependencies.rememberToken = [](const CollectionToken&) {};
        coordinator_ = std::make_unique<Coordinator>(lifecycle_, repository_, 42, std::move(dependencies), host_);
    }

    QMainWindow* window() const { return host_->window(); }

    // Walks from the address to the consent page; the failure says where it stopped.
    std::string reach() {
        // Each step depends on the one before: the address starts the claim, its answer brings up
        // the confirm button, Return on that button asks for the session, and the answer to that
        // brings up the consent page. An empty result means the page was reached.
        coordinator_->showIdentity();
        if (!driver_.submitEmail("invited@example.com")) return driver_.failure;
        if (!driver_.waitUntil([this] { return !claims_.empty(); }, "the claim")) return driver_.failure;
        claims_.back()(token());
        QWidget* confirm = driver_.waitFor("identity-primary-action");
        // The key pressed next goes to whatever holds the focus on the X server, so pressing
        // before the button has it would send Return elsewhere.
        if (!driver_.waitUntil([confirm] { return QApplication::focusWidget() == confirm; },
                               "\"That's me\" to hold the focus of the active window")) {
            return driver_.failure;
        }
        // The key goes through the X server, as the keyboard's does.
        if (std::system("xdotool key Return") != 0) return "xdotool could not press Return";
        if (!driver_.waitUntil([this] { return !begins_.empty(); }, "the session to be opened")) {
            return driver_.failure;
        }
        // Answers the parked request directly; the consent page is expected as soon as this call
        // returns, so no waiting follows.
        begins_.back()(Coordinator::ConsentSession{pending(), nullptr, nullptr});
        if (!coordinator_->hasConsentPage()) return "no consent page after the session opened";
        return {};
    }

private:
    static SessionTaskSnapshot task() { return SessionTaskSnapshot::fromJSON(ControlPlaneFixtures::task()); }
    static CollectionToken token() {
        return CollectionToken{"tok_secret", "col_0123456789abcdef", "i***@example.com", std::nullopt, std::nullopt,
                               task()};
    }
    static PendingCollectionSession pending() {
        // Carries the same collection ID as the token and the v4 policy, whose five
        // acknowledgements the keyboard test counts.
        return PendingCollectionSession("col_0123456789abcdef", "gp_1", "upload_pending", "raw/stage1/P007/S5/col",
                                        std::nullopt, ConsentPolicyFixtures::v4(), task());
    }

    LanguageScope language_;
    TestFolder root_;
    LifecycleStore lifecycle_;
    CampaignRepository repository_;
    std::shared_ptr<ParticipantWindowHost> host_;
    std::vector<Coordinator::TokenCompletion> claims_;
    std::vector<Coordinator::ConsentSessionCompletion> begins_;
    // Declared after the stores, the host and the parked callbacks, so it is destroyed before
    // them.
    std::unique_ptr<Coordinator> coordinator_;
    ParticipantWindowDriver driver_;
};

// Every stop that Tab reaches on the page shows that it has the focus: its
// picture with the focus differs from its picture once Tab has moved on. The
// keys go where the keyboard sends them, to the focus or the window.
void expectEveryStopShowsTheFocus(AppLanguage language, const char* suffix) {
    SCOPED_TRACE(suffix);
    ConsentPageAfterTheProfile participant(language);
    const std::string stopped = participant.reach();
    // An ASSERT leaves just this function, not the test that called it, which is why the caller
    // asks HasFailure() before going on.
    ASSERT_EQ(stopped, "");
    QMainWindow* window = participant.window();
    ParticipantWindowDriver driver;
    // Bounded by the X server's round trip, not by a page that waits for anything.
    driver.waitUntil([window] { return QApplication::activeWindow() == window; }, "the window to stay active", 5000);
    ASSERT_EQ(QApplication::activeWindow(), window)
        << "the consent page took the identity page's place in a window that is no longer active; the window's "
           "focus is on "
        << (window->focusWidget() ? window->focusWidget()->objectName().toStdString() : std::string("nothing"));

    const auto pressTab = [window] {
        // The focus is looked up on each press because it moves with every Tab; the window takes
        // the key when nothing has the focus.
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : window;
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_Tab, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &release);
    };
    if (QApplication::focusWidget() == nullptr) pressTab();
    std::vector<QWidget*> visited;
    int checkboxes = 0;
    // The limit of 40 ends the loop even if the focus never returns to a widget already visited,
    // which is the normal way out.
    for (int stop = 0; stop < 40; ++stop) {
        QWidget* focused = QApplication::focusWidget();
        ASSERT_NE(focused, nullptr) << "Tab left the page without a focus";
        if (std::find(visited.begin(), visited.end(), focused) != visited.end()) break;
        visited.push_back(focused);
        // Taken while the widget has the focus and compared after Tab has moved on. grab() draws
        // the widget and its children alone, so a focus ring painted by a parent outside them
        // would not count.
        const QImage withFocus = focused->grab().toImage();
        // The counter rises for check boxes alone, since the cast is tested first; the page is
        // therefore saved once, at the first of them.
        if (qobject_cast<WrappingCheckbox*>(focused) && ++checkboxes == 1) {
            // The page with its first check box focused, to look at.
            const std::filesystem::path shots = std::filesystem::path(DIVOR_BINARY_DIR) / "screenshots";
            std::filesystem::create_directories(shots);
            const std::string name = std::string("consent-checkbox-focus-") + suffix + ".png";
            window->grab().save(QString::fromStdString((shots / name).string()));
        }
        pressTab();
        // If Tab did not move the focus, both pictures would show it and the comparison would say
        // nothing, so the walk ends here.
        if (QApplication::focusWidget() == focused) break;
        EXPECT_NE(focused->grab().toImage(), withFocus)
            << focused->objectName().toStdString() << " (" << focused->metaObject()->className()
            << ") looks the same with and without the focus";
    }
    EXPECT_EQ(checkboxes, 5) << "every acknowledgement is a stop";
}

TEST_F(ConsentPageTest, EveryStopOfTheKeyboardShowsTheFocus) {
    // The same test runs twice. The outer run starts an X server and runs this test again in a
    // child process, which takes this branch. Qt chooses its platform when the application is
    // created, so a process that is already offscreen cannot move to xcb.
    if (isTestChild()) {
        // Guards against a child that fell back to another platform, where the focus would not
        // come from a window system.
        ASSERT_EQ(QGuiApplication::platformName(), "xcb");
        // Fixes the colours, so that neither the comparison nor the saved pictures depend on the
        // machine's theme.
        Palette::installLightAppearance(guiTestApplication());
        expectEveryStopShowsTheFocus(AppLanguage::english, "en");
        // One language's failure says it all; the other would only repeat it.
        if (HasFailure()) return;
        expectEveryStopShowsTheFocus(AppLanguage::chinese, "zh");
        if (!HasFailure()) childRan();
        return;
    }
    requireInstalledProgram("xdotool");
    // Lives until the end of the test, and so outlasts the child that draws on it.
    XvfbServer xvfb;
    EXPECT_EQ(runTestInChild(currentTestName(),
                             {{"DISPLAY", xvfb.displayName()}, {"QT_QPA_PLATFORM", "xcb"}, {"LANG", "C.UTF-8"}}),
              0);
}

// The names of the stops Tab reaches from `first`, in order, once round.
std::vector<std::string> keyboardStopsFrom(QWidget* first) {
    // The reason is given as Tab because widgets may treat focus from the keyboard differently
    // from focus set by code or mouse.
    first->setFocus(Qt::TabFocusReason);
    std::vector<std::string> stops;
    for (int stop = 0; stop < 60 && QApplication::focusWidget() != nullptr; ++stop) {
        QWidget* focused = QApplication::focusWidget();
        // The check on stop lets the first round through, when the focus is still on the starting
        // widget; meeting it again later means the circle is closed, and it is not listed twice.
        if (stop > 0 && focused == first) break;
        stops.push_back(focused->objectName().toStdString());
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
        QCoreApplication::sendEvent(focused, &press);
    }
    return stops;
}

// With only a keyboard, filled in and ready to accept: Tab follows the card
// as drawn, the language switch at the top, the document and what it holds,
// then "Agree and continue" above "Decline and quit"; Space on the switch
// changes the language and leaves the keyboard on the switch of the card
// drawn anew, with every answer kept. Pictured before and after Space, as
// build/screenshots/consent-keyboard-on-the-switch-<en|after-space-zh>.png.
void expectTheKeyboardFollowsTheDrawnCard(const char* suffix) {
    SCOPED_TRACE(suffix);
    ConsentPageAfterTheProfile participant(AppLanguage::english);
    ASSERT_EQ(participant.reach(), "");
    ParticipantWindowDriver driver;
    ASSERT_TRUE(driver.fillConsent("Li Si")) << driver.failure;
    auto* accept = ParticipantWindowDriver::find<ZoruzoButton>("consent-accept");
    ASSERT_NE(accept, nullptr);
    ASSERT_TRUE(accept->isEnabled()) << "filled in";

    const std::vector<std::string> stops =
        keyboardStopsFrom(ParticipantWindowDriver::find<QWidget>("language-chinese"));
    // The slices below take three names from the front and two from the back, so fewer than five
    // would overlap or run past the ends.
    ASSERT_GE(stops.size(), 5u) << testing::PrintToString(stops);
    EXPECT_EQ(std::vector<std::string>(stops.begin(), stops.begin() + 3),
              (std::vector<std::string>{"language-chinese", "language-english", "consent-document-area"}))
        << testing::PrintToString(stops);
    EXPECT_EQ(std::vector<std::string>(stops.end() - 2, stops.end()),
              (std::vector<std::string>{"consent-accept", "consent-decline"}))
        << testing::PrintToString(stops);
    const auto* area = ParticipantWindowDriver::find<QScrollArea>("consent-document-area");
    ASSERT_NE(area, nullptr);
    // Written as index + 2 < size and not as size - 2, which would wrap round for a short unsigned
    // size. With 12 stops it checks indexes 3 to 9, those between the document area and the two
    // buttons.
    for (std::size_t index = 3; index + 2 < stops.size(); ++index) {
        const auto* inside = area->widget()->findChild<QWidget*>(QString::fromStdString(stops[index]));
        EXPECT_NE(inside, nullptr) << stops[index] << " lies between the document and the buttons, outside the document";
    }

    const std::filesystem::path shots = std::filesystem::path(DIVOR_BINARY_DIR) / "screenshots";
    std::filesystem::create_directories(shots);
    const auto picture = [&participant, &shots](const std::string& name) {
        participant.window()->grab().save(QString::fromStdString((shots / name).string()));
    };
    auto* chinese = ParticipantWindowDriver::find<QWidget>("language-chinese");
    chinese->setFocus(Qt::TabFocusReason);
    picture(std::string("consent-keyboard-on-the-switch-") + suffix + ".png");
    // A QPushButton goes down on the press of Space and clicks on its release, so both events are
    // sent.
    QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, " ");
    QKeyEvent spaceUp(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, " ");
    QCoreApplication::sendEvent(chinese, &space);
    QCoreApplication::sendEvent(chinese, &spaceUp);
    EXPECT_EQ(Copy::selectedLanguage, AppLanguage::chinese);
    // The click replaced the card, so the focus and the accept button are looked up again;
    // pointers taken before it belong to the old card.
    const QWidget* focused = QApplication::focusWidget();
    ASSERT_NE(focused, nullptr) << "the keyboard went with the old card";
    EXPECT_EQ(focused->objectName(), "language-chinese");
    EXPECT_TRUE(focused->isVisible()) << "on the card drawn anew";
    auto* acceptAgain = ParticipantWindowDriver::find<ZoruzoButton>("consent-accept");
    ASSERT_NE(acceptAgain, nullptr);
    // Enabled again without any new input, which is possible just if ticks, name and drawing were
    // all carried over to the new card.
    EXPECT_TRUE(acceptAgain->isEnabled()) << "every answer kept";
    picture("consent-keyboard-on-the-switch-after-space-zh.png");
}

TEST_F(ConsentPageTest, TheKeyboardFollowsTheCardAsDrawn) {
    if (isTestChild()) {
        ASSERT_EQ(QGuiApplication::platformName(), "xcb");
        Palette::installLightAppearance(guiTestApplication());
        expectTheKeyboardFollowsTheDrawnCard("en");
        if (!HasFailure()) childRan();
        return;
    }
    requireInstalledProgram("xdotool");
    // The smallest screen the window is laid out for.
    XvfbServer xvfb(900, 620);
    EXPECT_EQ(runTestInChild(currentTestName(),
                             {{"DISPLAY", xvfb.displayName()}, {"QT_QPA_PLATFORM", "xcb"}, {"LANG", "C.UTF-8"}}),
              0);
}

TEST_F(ConsentPageTest, AServersPolicyVersionCannotForgeALogLine) {
    ConsentPolicy::Body body = ConsentPolicyFixtures::v3().body;
    // Holds a line break and terminal colour codes, followed by words that look like a log entry
    // of their own.
    body.version = "v1\n\x1b[31m[DavivEruZiv] operation failed at upload: X\x1b[0m";
    show(ConsentPolicy(body));
    // Control characters come out as visible escapes, the line break as \n and the escape
    // character as \x1b, so the log keeps one line per event and the terminal's colour stays as it
    // was.
    EXPECT_EQ(shownLog,
              "[DavivEruZiv] consent window shown: policy=v1\\n\\x1b[31m[DavivEruZiv] operation failed at upload: "
              "X\\x1b[0m acknowledgements=" +
                  std::to_string(body.requiredAcknowledgements.size()) +
                  " retention_options=" + std::to_string(body.retentionOptions.size()) + "\n");
}

TEST_F(ConsentPageTest, APolicyThatDemandsNothingCanBeAcceptedAtOnce) {
    ConsentPolicy::Body body = ConsentPolicyFixtures::v3().body;
    // v3 asks for no signature, so with the acknowledgements gone nothing is left to demand.
    body.requiredAcknowledgements.clear();
    show(ConsentPolicy(body));
    EXPECT_TRUE(accept()->isEnabled());
    EXPECT_EQ(statusText(), "All 0 points confirmed — the collection can start.");
    accept()->click();
    ASSERT_EQ(decisions.size(), 1u);
    // Nothing was drawn, so the decision carries an empty string for the picture, and it must
    // still be accepted.
    EXPECT_EQ(decisions[0]->signaturePNGBase64, "");
    EXPECT_EQ(decisions[0]->acknowledgedPoints, std::vector<std::string>{});
}

TEST_F(ConsentPageTest, TheNamesLengthDecidesTheColourWhateverTheLineSays) {
    const ConsentPolicy policy = ConsentPolicyFixtures::v4();
    show(policy);
    sign();
    tick("ack_raw_video");
    tick("ack_purpose");
    tick("ack_cross_border");
    tick("ack_license");
    // The name is too long while a tick is still missing, which is the case where text and colour
    // come from different reasons: the line counts ticks, the colour is already that of danger.
    typeName(std::string(70, 'a'));
    EXPECT_EQ(statusText(), "4 of 5 confirmed; tick them all to start the collection.");
    EXPECT_EQ(statusColour(), Palette::danger());
    // The last tick removes the first reason, and the name's length, hidden until now, becomes the
    // text.
    tick("ack_identity");
    EXPECT_EQ(statusText(), "The name may be at most 64 characters.");
    EXPECT_EQ(statusColour(), Palette::danger());
    EXPECT_FALSE(accept()->isEnabled());
    typeName(repeated("张", 64));
    EXPECT_TRUE(accept()->isEnabled());
    EXPECT_EQ(statusColour(), Palette::sub());
    // The name is trimmed before it is judged, so three blanks count as an empty name and not as
    // one of three characters.
    typeName("   ");
    EXPECT_EQ(statusText(), "Enter your legal name.") << "spaces alone are no name";
}

TEST_F(ConsentPageTest, OnlyADrawingDemandedClearAsksForItAgain) {
    ConsentPolicy::Body body = ConsentPolicyFixtures::v3().body;
    body.signature = ConsentPolicy::SignatureRequirement{false, false, true, ""};
    const ConsentPolicy policy(body);
    show(policy);
    EXPECT_EQ(nameField(), nullptr);
    tickAll(policy);
    EXPECT_EQ(statusText(), "Add your signature.");
    sign();
    EXPECT_TRUE(accept()->isEnabled());
    // Clearing has to reach the accept rule as well as the pad: the button is enabled before the
    // click and must be disabled after it.
    find<ZoruzoButton>("consent-clear-signature")->click();
    EXPECT_FALSE(pad()->hasInk());
    EXPECT_EQ(statusText(), "Add your signature.");
    EXPECT_FALSE(accept()->isEnabled());
    // A press and a release 5 units apart, with no move between them. This is too short to count
    // as ink, so a stray tap cannot stand in for a signature.
    drawStroke({{10, 10}, {15, 10}});
    EXPECT_EQ(statusText(), "Add your signature.") << "a short mark is no signature";
}

TEST_F(ConsentPageTest, AnUnofferedRetentionDefaultIsRefusedWithAReasonUntilTheNextChange) {
    ConsentPolicy::Body body = ConsentPolicyFixtures::v3().body;
    body.retentionDefaultID = "ghost";
    const ConsentPolicy policy(body);
    show(policy);
    tickAll(policy);
    ASSERT_TRUE(accept()->isEnabled()) << "the local rule does not check the retention option";
    // Measured before the refusal, as the base for the two height checks below.
    const int documentHeight = documentArea()->height();
    captureStandardOutput();
    accept()->click();
    // The log gives the gate's own Chinese message although the page is in English; the text for
    // the participant is worded separately, by ConsentAcceptRule::refusal.
    EXPECT_EQ(capturedStandardOutput(),
              "[DavivEruZiv] consent gate rejected the local decision: 保留期选项 ghost 不在同意书提供的选项中。\n");
    EXPECT_TRUE(decisions.empty());
    EXPECT_EQ(statusText(),
              "This consent document cannot be accepted as issued. Decline and contact whoever arranged the "
              "collection.");
    EXPECT_EQ(statusColour(), Palette::danger());
    EXPECT_GE(status()->height(), status()->heightForWidth(468)) << "every word of the reason shows";
    // The status line is normally 16 high, and whatever a longer reason needs beyond that is taken
    // from the document. A reason 48 high would shrink the document by 32, leaving the card and
    // its buttons in place.
    EXPECT_EQ(documentArea()->height(), documentHeight - (status()->height() - 16));
    EXPECT_TRUE(accept()->isEnabled()) << "the button keeps its state";

    // Takes a tick away, since the box was ticked already. Any such change makes the page evaluate
    // its rule again, which replaces the refusal and gives the document its height back.
    tick("ack_retention");
    EXPECT_EQ(statusText(), "2 of 3 confirmed; tick them all to start the collection.");
    EXPECT_EQ(status()->height(), 16);
    EXPECT_EQ(documentArea()->height(), documentHeight);

    // A refused accept is not an outcome, so declining must still work afterwards and be the
    // single entry.
    find<ZoruzoButton>("consent-decline")->click();
    ASSERT_EQ(decisions.size(), 1u);
    EXPECT_FALSE(decisions[0]);
}

TEST_F(ConsentPageTest, ASignatureTooLargeToSendIsRefusedAndClearLetsTheParticipantSignAgain) {
    const ConsentPolicy policy = ConsentPolicyFixtures::v4();
    show(policy);
    tickAll(policy);
    typeName("Li Si");
    // A scribble dense enough that its PNG exceeds 200 KB; only the last
    // stroke asks for an export, as one export per stroke would be slow.
    std::function<void()> hook = pad()->onChange;
    pad()->onChange = nullptr;
    // A fixed seed and a small generator in place of a random device, so repeated runs draw the
    // same scribble and the size of the PNG does not vary.
    unsigned seed = 12345;
    const auto next = [&seed](double range) {
        seed = seed * 1103515245u + 12345u;
        // Shifts out the low bits, which repeat quickly in a generator of this kind, and scales
        // the rest to at least 0 and less than range. A remainder of 25000 with a range of 24
        // gives 6.
        return static_cast<double>((seed >> 8) % 100000) / 100000.0 * range;
    };
    for (int stroke = 0; stroke < 600; ++stroke) {
        if (stroke == 599) pad()->onChange = hook;
        std::vector<QPointF> points{{next(468), next(110)}};
        for (int step = 0; step < 6; ++step) {
            // Each step moves by -12 up to just under 12 in both directions, so a stroke is a
            // short tangle around its start. Seven points make one press, five moves and one
            // release.
            points.emplace_back(points.back().x() + next(24) - 12, points.back().y() + next(24) - 12);
        }
        drawStroke(points);
    }
    // The page's rule knows that there is a drawing but not how large its PNG is; the size is
    // judged when Agree is pressed.
    ASSERT_TRUE(accept()->isEnabled());
    captureStandardOutput();
    accept()->click();
    EXPECT_EQ(capturedStandardOutput(),
              "[DavivEruZiv] consent gate rejected the local decision: 手写签名图片超过 200 KB。\n");
    EXPECT_EQ(statusText(), "The signature image could not be used. Choose Clear and sign again.");
    EXPECT_TRUE(decisions.empty());

    // The refusal must not lock the page: clearing brings back the ordinary request, and a small
    // signature then goes through.
    find<ZoruzoButton>("consent-clear-signature")->click();
    EXPECT_EQ(statusText(), "Add your signature.");
    sign();
    accept()->click();
    ASSERT_EQ(decisions.size(), 1u);
    EXPECT_TRUE(decisions[0]);
}

TEST_F(ConsentPageTest, ALanguageSwitchKeepsTicksNameAndTheSamePad) {
    const ConsentPolicy policy = ConsentPolicyFixtures::v4();
    show(policy);
    tick("ack_purpose");
    tick("ack_license");
    typeName("  Li Si ");
    sign();
    // Kept to compare addresses afterwards. The pad holds the strokes, so the new card has to take
    // over this very widget; a fresh one would be empty.
    SignaturePadView* padBefore = pad();
    // Scrolled to the end first, so that finding 0 after the switch shows a reset and not a
    // position that never changed.
    documentArea()->verticalScrollBar()->setValue(documentArea()->verticalScrollBar()->maximum());

    find<QPushButton>("language-chinese")->click();
    // The old card is deleted through the event queue, and no event loop runs here, so the pending
    // deletions are carried out by hand. Without this the searches below could find widgets of the
    // old card.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(host->window()->windowTitle(), "开始前，请确认");
    EXPECT_EQ(host->window()->findChildren<ZoruzoButton*>("consent-accept").size(), 1) << "the old card is gone";
    EXPECT_TRUE(find<WrappingCheckbox>("consent-acknowledgement-ack_purpose")->isChecked());
    EXPECT_TRUE(find<WrappingCheckbox>("consent-acknowledgement-ack_license")->isChecked());
    EXPECT_FALSE(find<WrappingCheckbox>("consent-acknowledgement-ack_identity")->isChecked());
    EXPECT_EQ(nameField()->text(), "Li Si") << "shown trimmed";
    EXPECT_EQ(pad(), padBefore) << "the same pad";
    EXPECT_TRUE(pad()->hasInk());
    EXPECT_EQ(documentArea()->verticalScrollBar()->value(), 0) << "the document shows from its top";
    EXPECT_EQ(statusText(), "已勾选 2/5 项确认；全部勾选后才能开始采集。");
    EXPECT_EQ(find<ZoruzoButton>("consent-accept")->title(), "同意并继续");

    // The three acknowledgements still missing; with the two kept from before the switch they make
    // up the five.
    tick("ack_raw_video");
    tick("ack_cross_border");
    tick("ack_identity");
    accept()->click();
    ASSERT_EQ(decisions.size(), 1u);
    ASSERT_TRUE(decisions[0]);
    EXPECT_EQ(decisions[0]->signerName, "Li Si");
    EXPECT_FALSE(decisions[0]->signaturePNGBase64.empty()) << "the drawing survived the switch";
}

TEST_F(ConsentPageTest, TheCloseButtonDeclinesOnceKeepingTheWindowThenCloses) {
    show(ConsentPolicyFixtures::v4());
    // The first close reports a decline and is refused, so that the window stays for whatever the
    // caller shows next. After the outcome there is nothing left to report, and the second close
    // goes through.
    EXPECT_FALSE(host->window()->close());
    EXPECT_TRUE(host->window()->isVisible());
    ASSERT_EQ(decisions.size(), 1u);
    EXPECT_FALSE(decisions[0]);
    EXPECT_TRUE(host->window()->close());
    EXPECT_FALSE(host->window()->isVisible());
    EXPECT_EQ(decisions.size(), 1u);
}

TEST_F(ConsentPageTest, DeclineIsTheOneOutcome) {
    const ConsentPolicy policy = ConsentPolicyFixtures::v3();
    show(policy);
    find<ZoruzoButton>("consent-decline")->click();
    // The card is still there after declining and its boxes can be clicked, but a page that has
    // decided must not enable Agree again.
    tickAll(policy);
    EXPECT_FALSE(accept()->isEnabled());
    accept()->click();
    ASSERT_EQ(decisions.size(), 1u);
    EXPECT_FALSE(decisions[0]);
}

TEST_F(ConsentPageTest, ClosingThePageEndsItWithoutAnOutcome) {
    const ConsentPolicy policy = ConsentPolicyFixtures::v3();
    show(policy);
    // Closing from code is not the participant's choice, so unlike the window's close button it
    // reports nothing.
    controller->close();
    EXPECT_FALSE(host->window()->isVisible());
    tickAll(policy);
    // Clicks that still reach the widgets after the page has ended must not produce a decision.
    accept()->click();
    EXPECT_TRUE(decisions.empty());
    EXPECT_TRUE(host->window()->close());
    // Destroying the controller is tested as well, since its clean-up must not report a decline
    // either.
    controller.reset();
    EXPECT_TRUE(decisions.empty());
}

TEST_F(ConsentPageTest, TheCardFollowsTheDocumentAndTheScreen) {
    show(ConsentPolicyFixtures::v4());
    auto* document = find<FlippedView>("consent-document");
    const double visible = host->window()->screen()->availableGeometry().height();
    // The rule gives a fractional height and widgets have whole ones, so it is rounded up:
    // rounding down could cut off the last row.
    const int expected = static_cast<int>(std::ceil(OnboardingCardHeights::consent(document->height(), visible)));
    QWidget* card = find("consent-card");
    // The window can be lower than the rule expects, so the card also keeps 24 free within the
    // central widget.
    EXPECT_EQ(card->size(), QSize(520, std::min(expected, host->window()->centralWidget()->height() - 24)));
    EXPECT_EQ(documentArea()->geometry().top(), 56);
    // 186 is the part of the card that is not document: 56 above it, and 130 below for the status
    // line, the two buttons and their gaps.
    EXPECT_EQ(documentArea()->height(), expected - 186);
    EXPECT_EQ(document->width(), 468);
    // The side margins are 26, and 26 + 468 + 26 is the card's 520. The button ends 56 above the
    // card's lower edge, which leaves room for the decline button under it.
    EXPECT_EQ(accept()->geometry(), QRect(26, expected - 56 - 38, 468, 38));
}

}  // namespace
