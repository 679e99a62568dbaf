// The identity page in the offscreen application, driven by object name
// with a claim answered by hand.
#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QSettings>

#include "DavivEruZiv/DesignKit/CardBackgroundView.h"
#include "DavivEruZiv/DesignKit/KitFont.h"
#include "DavivEruZiv/DesignKit/DesignKit.h"
#include "DavivEruZiv/DesignKit/Palette.h"
#include "DavivEruZiv/DesignKit/WrappingLabel.h"
#include "DavivEruZiv/DesignKit/ZoruzoButton.h"
#include "DavivEruZiv/DesignKit/ZoruzoTextField.h"
#include "DavivEruZiv/Onboarding/IdentityPageCopy.h"
#include "DavivEruZiv/Onboarding/IdentityWindowController.h"
#include "DavivEruZiv/Onboarding/OnboardingCardHeights.h"
#include "DavivEruZiv/Windows/ParticipantWindowHost.h"
#include "DivorMacCore/ControlPlane/HTTPTransport.h"
#include "DivorMacCore/ControlPlane/OnboardingIdentity.h"
#include "DivorMacCore/tests/CapturedStandardOutput.h"
#include "DivorMacCore/tests/CollectionTokenFixtures.h"
#include "DivorMacCore/tests/TestFolder.h"
#include "GuiTestApplication.h"
#include "LanguageScope.h"

namespace {

using IdentityController = IdentityWindowController;

// Drives a real page in a window host through widgets found by object name, with the claim
// replaced by a stub that keeps the address and the completion. A test shows the page, types,
// clicks and then answers the kept completion itself, so it can look at the page while a claim is
// still open. Update checks and outcomes are recorded the same way and can be counted. Two
// parameterised suites cover the address rules and the failure messages; the other tests deal with
// focus, keys, language switches, closing and layout.
class IdentityPageTest : public testing::Test {
protected:
    // The settings path and the application names are set before the controller is built, so that
    // settings opened by the page with these formats land in the test's folder.
    void SetUp() override {
        const QString path = QString::fromStdString(settings.path.string());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, path);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, path);
        QCoreApplication::setOrganizationName("divor-tests");
        QCoreApplication::setApplicationName("identity-page");
        controller = makeController(ClientSupportInfo{"1.4.0", "57", "Laptop", "Debian 12"});
    }

    // The installed program's page unless `installed` says otherwise.
    std::unique_ptr<IdentityController> makeController(const ClientSupportInfo& support, bool installed = true) {
        // The callbacks write into the fixture through `this`, so claims and completions outlive
        // the controller. Every controller uses the same host, which is why a test that wants
        // another page resets the first one before calling this again.
        return std::make_unique<IdentityController>(
            [this](const std::string& email, IdentityController::ClaimCompletion completion) {
                claims.push_back(email);
                completions.push_back(std::move(completion));
            },
            [this] { ++updateChecks; }, installed, support, host, [this](const IdentityController::Outcome& outcome) {
                outcomes.push_back(outcome);
            });
    }

    // Searches the whole window afresh on each call, so no helper keeps a widget pointer from
    // before a page change. A failed lookup is reported with the object name that was asked for.
    template <typename T>
    T* find(const char* name) const {
        T* widget = host->window()->findChild<T*>(name);
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    ZoruzoTextField* field() const { return find<ZoruzoTextField>("identity-email-field"); }
    ZoruzoButton* primary() const { return find<ZoruzoButton>("identity-primary-action"); }
    ZoruzoButton* back() const { return find<ZoruzoButton>("identity-back"); }
    QPushButton* updateLink() const { return find<QPushButton>("identity-check-updates"); }
    WrappingLabel* status() const { return find<WrappingLabel>("identity-status"); }
    // A hidden status line counts as empty even if its label still holds text, so tests judge what
    // a participant would see. Nothing is visible before the controller is shown.
    QString statusText() const { return status()->isVisible() ? status()->text() : QString(); }
    QString heading() const { return find<QLabel>("identity-title")->text(); }
    QWidget* card() const { return find<CardBackgroundView>("identity-card"); }

    void type(const std::string& text) { field()->setText(QString::fromStdString(text)); }
    // Return as typed into the focused field: the shortcut presses the
    // primary button.
    void pressReturn() {
        // Qt reports a focus widget only within the active window, so the window is made active
        // before asking for it.
        QApplication::setActiveWindow(host->window());
        // With no focus anywhere the key goes to the address field, as if the participant were
        // typing there.
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : field();
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        // sendEvent delivers at once, so the effects of the key can be checked as soon as this
        // helper returns.
        QCoreApplication::sendEvent(target, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &release);
    }
    void switchTo(const char* segment) { find<QPushButton>(segment)->click(); }
    // The index counts claims in the order they were made, 0 being the first. The completion stays
    // in the list and can be called again. A failed ASSERT here leaves only this helper, not the
    // test that called it.
    void claimSucceeds(std::size_t index = 0, CollectionToken token = CollectionTokenFixtures::bare()) {
        ASSERT_LT(index, completions.size());
        completions[index](token);
    }
    void claimFails(std::exception_ptr error, std::size_t index = 0) {
        ASSERT_LT(index, completions.size());
        completions[index](error);
    }
    // Answers claim 0, so it has to be the first claim of a test.
    void reachConfirm() {
        controller->show();
        type("p.person@example.com");
        primary()->click();
        claimSucceeds();
    }

    // Declared first because members are built in order: the QApplication has to exist before the
    // host below creates its window.
    struct Application {
        Application() { guiTestApplication(); }
    } application;
    TestFolder settings;
    // Pins English for the whole test, since most expected texts are English; tests that need
    // Chinese switch from here.
    LanguageScope language{AppLanguage::english};
    std::shared_ptr<ParticipantWindowHost> host = std::make_shared<ParticipantWindowHost>();
    std::vector<std::string> claims;
    std::vector<IdentityController::ClaimCompletion> completions;
    std::vector<IdentityController::Outcome> outcomes;
    int updateChecks = 0;
    // Declared last and so destroyed first, while the host and the vectors that its callbacks
    // write to still exist.
    std::unique_ptr<IdentityController> controller;
};

struct AddressCase {
    std::string name;
    std::string typed;
    std::optional<std::string> claimed;  // none: refused before any claim
};

// GoogleTest finds this overload by argument type and prints the row's name instead of the raw
// bytes of the struct.
void PrintTo(const AddressCase& c, std::ostream* out) { *out << c.name; }

const std::vector<AddressCase> addressCases = {
    {"Plain", "p.person@example.com", "p.person@example.com"},
    {"TrimmedBeforeCheckAndClaim", " \t p.person@example.com \n", "p.person@example.com"},
    {"FiveCharacters", "a@b.c", "a@b.c"},
    {"FourCharacters", "a@bc", std::nullopt},
    {"InnerSpace", "p person@example.com", std::nullopt},
    {"NoAtSign", "person.example.com", std::nullopt},
    {"TwoAtSigns", "p@person@example.com", std::nullopt},
    {"NothingBeforeTheAtSign", "@example.com", std::nullopt},
    {"DomainWithoutDot", "person@example", std::nullopt},
    {"DomainStartsWithDot", "person@.example.com", std::nullopt},
    {"DomainEndsWithDot", "person@example.com.", std::nullopt},
    {"Empty", "", std::nullopt},
};

class IdentityAddresses : public IdentityPageTest, public testing::WithParamInterface<AddressCase> {};

TEST_P(IdentityAddresses, Case) {
    const AddressCase& c = GetParam();
    controller->show();
    type(c.typed);
    primary()->click();
    // An accepted row ends with the claim still open, because nothing answers it here, so the
    // checking text is what must be showing. A refused row goes on to the error checks below.
    if (c.claimed) {
        // Comparing the whole list checks two things at once: exactly one claim was made, and it
        // carried the trimmed address.
        ASSERT_EQ(claims, std::vector<std::string>{*c.claimed});
        EXPECT_EQ(statusText(), "Checking your profile…");
        EXPECT_FALSE(field()->showsErrorBorder());
        return;
    }
    EXPECT_TRUE(claims.empty()) << "nothing is sent";
    EXPECT_EQ(statusText(), "Enter a valid email address.");
    EXPECT_EQ(status()->styledText().color, Palette::danger());
    EXPECT_TRUE(field()->showsErrorBorder());
    EXPECT_EQ(field()->text().toStdString(), c.typed) << "the field keeps what was typed";
    EXPECT_TRUE(field()->isEnabled());
}

// The row's name becomes part of the test's name, so names must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Onboarding, IdentityAddresses, testing::ValuesIn(addressCases),
                         [](const testing::TestParamInfo<AddressCase>& c) { return c.param.name; });

TEST_F(IdentityPageTest, ReturnInTheFieldClaimsOnceAndOnlyTheLanguageSwitchWorksMeanwhile) {
    controller->show();
    type("p.person@example.com");
    pressReturn();
    ASSERT_EQ(claims.size(), 1u);
    EXPECT_FALSE(field()->isEnabled());
    EXPECT_FALSE(primary()->isEnabled());
    EXPECT_FALSE(updateLink()->isEnabled());
    EXPECT_TRUE(find<QPushButton>("language-chinese")->isEnabled());

    // Both ways of starting a claim are tried while the first is open; the count must stay at one.
    pressReturn();
    primary()->click();
    EXPECT_EQ(claims.size(), 1u) << "a second Return does nothing while the claim runs";

    // A switch in the middle of a claim must clear the text without ending the busy state. If the
    // field and button came back to life here, a second claim could start beside the first.
    switchTo("language-chinese");
    EXPECT_EQ(heading(), "验证你的身份");
    EXPECT_EQ(statusText(), "") << "the claiming text goes with the switch";
    EXPECT_FALSE(field()->isEnabled()) << "still busy";
    EXPECT_FALSE(primary()->isEnabled());

    // This completion was handed out before the switch, yet its result must appear in the language
    // chosen since.
    claimSucceeds();
    EXPECT_EQ(heading(), "确认你的档案") << "the answer still lands";
    EXPECT_TRUE(primary()->isEnabled());
}

struct IdentityFailureCase {
    std::string name;
    std::exception_ptr error;
    std::string chinese;
    std::string english;
    std::string logLine;  // empty: nothing logged
};

void PrintTo(const IdentityFailureCase& c, std::ostream* out) { *out << c.name; }

// Wraps the error in the form that a claim completion takes for a failure.
std::exception_ptr onboarding(OnboardingError::Case value) {
    return std::make_exception_ptr(OnboardingError(std::move(value)));
}

const std::string unreachableChinese = "没能联系上采集服务器。请检查网络后重试。";
const std::string unreachableEnglish = "Could not reach the collection server. Check the network and try again.";

// The error's own words, such as "maintenance" or "slow down", are in none of the texts expected
// on the page; just the numbers 503 and 90 come through. The two ControlPlaneError rows, a
// cancelled request among them, share one message on the page and differ only in the logged line.
std::vector<IdentityFailureCase> identityFailureCases() {
    return {
        {"NotEligible", onboarding(OnboardingError::NotEligible{"not invited <b>x</b>"}),
         "这个邮箱不在本次采集的邀请名单内。请联系为您安排采集的同事确认应当使用哪个邮箱。",
         "This email address is not on the invitation list for this collection. Ask whoever arranged the "
         "collection which address to use.",
         ""},
        {"LockedWithoutRetry", onboarding(OnboardingError::Locked{"slow down", std::nullopt}),
         "尝试次数过多，请稍后再试。", "Too many attempts. Try again later.", ""},
        {"LockedWithRetry", onboarding(OnboardingError::Locked{"slow down", 90}), "尝试次数过多，请在 90 秒后重试。",
         "Too many attempts. Try again in 90 seconds.", ""},
        {"PlanComplete", onboarding(OnboardingError::PlanComplete{"done"}), "本次采集计划已全部完成。",
         "This collection plan is complete.", ""},
        {"ServerRefusal", onboarding(OnboardingError::Server{503, "maintenance"}),
         "采集服务器拒绝了请求（HTTP 503）。请稍后重试或联系为您安排采集的同事。",
         "The collection server refused the request (HTTP 503). Try again later or contact whoever arranged the "
         "collection.",
         ""},
        {"MalformedEmail", onboarding(OnboardingError::MalformedEmail{}), "请输入有效的邮箱地址。",
         "Enter a valid email address.", ""},
        {"TransportFailure",
         std::make_exception_ptr(ControlPlaneError(ControlPlaneError::Transport{"connection refused"})),
         unreachableChinese, unreachableEnglish,
         "[DavivEruZiv] onboarding transport failed: 无法连接采集控制面：connection refused\n"},
        {"Cancelled", std::make_exception_ptr(ControlPlaneError(ControlPlaneError::Cancelled{})), unreachableChinese,
         unreachableEnglish, "[DavivEruZiv] onboarding transport failed: request cancelled\n"},
    };
}

class IdentityFailures : public IdentityPageTest, public testing::WithParamInterface<IdentityFailureCase> {};

// Both languages run on one page, so the second pass also proves that a claim can follow a failed
// one. That makes two claims in all and no outcome.
TEST_P(IdentityFailures, Case) {
    const IdentityFailureCase& c = GetParam();
    controller->show();
    for (const auto& [shown, expected] :
         {std::pair{AppLanguage::chinese, c.chinese}, std::pair{AppLanguage::english, c.english}}) {
        SCOPED_TRACE(shown == AppLanguage::chinese ? "Chinese" : "English");
        // Set before the click, so the failure is worded in this language; the scope ends with
        // each pass. The log line does not follow it: both passes expect the same one.
        LanguageScope scope(shown);
        type(" p.person@example.com ");
        primary()->click();
        // Capturing starts after the click, so only what the failure itself prints is compared
        // with the row's log line.
        captureStandardOutput();
        // The newest completion is the open one: index 0 in the Chinese pass, 1 in the English
        // pass.
        claimFails(c.error, completions.size() - 1);
        EXPECT_EQ(capturedStandardOutput(), c.logLine);
        EXPECT_EQ(statusText().toStdString(), expected);
        EXPECT_EQ(status()->styledText().color, Palette::danger());
        EXPECT_TRUE(field()->showsErrorBorder());
        EXPECT_TRUE(field()->isEnabled()) << "the claim can be repeated";
        EXPECT_TRUE(primary()->isEnabled());
        EXPECT_EQ(field()->text(), " p.person@example.com ") << "the field keeps its text";
    }
    EXPECT_EQ(claims.size(), 2u);
    EXPECT_TRUE(outcomes.empty());
}

INSTANTIATE_TEST_SUITE_P(Onboarding, IdentityFailures, testing::ValuesIn(identityFailureCases()),
                         [](const testing::TestParamInfo<IdentityFailureCase>& c) { return c.param.name; });

TEST_F(IdentityPageTest, TheConfirmedProfileIsVerifiedOnceWithTheTrimmedAddress) {
    controller->show();
    type("  p.person@example.com\n");
    primary()->click();
    CollectionToken token = CollectionTokenFixtures::full();
    // Markup in the label shows whether the page would render it; the text and the PlainText
    // format are both checked below.
    token.maskedLabel = "<b>p***</b>@example.com";
    claimSucceeds(0, token);

    EXPECT_EQ(heading(), "Confirm your profile");
    EXPECT_EQ(primary()->title(), "That's me");
    EXPECT_FALSE(field()->isVisible());
    EXPECT_TRUE(back()->isVisible());
    EXPECT_FALSE(updateLink()->isVisible());
    auto* profile = find<QLabel>("identity-profile-label");
    EXPECT_EQ(profile->text(), "<b>p***</b>@example.com");
    EXPECT_EQ(profile->textFormat(), Qt::PlainText) << "a label from the server is shown as written";
    EXPECT_EQ(statusText(), "");

    // The first Return gives the outcome. The click and the second Return after it must add
    // nothing, or whoever receives outcomes would go on twice with one token.
    pressReturn();
    ASSERT_EQ(outcomes.size(), 1u) << "Return presses the primary button";
    primary()->click();
    pressReturn();
    ASSERT_EQ(outcomes.size(), 1u) << "one outcome, ever";
    const auto* verified = std::get_if<IdentityController::Verified>(&outcomes[0]);
    ASSERT_NE(verified, nullptr);
    EXPECT_EQ(verified->token, token);
    // The outcome carries the address as it was claimed, without the blanks and the newline that
    // were typed.
    EXPECT_EQ(verified->email, "p.person@example.com");

    EXPECT_TRUE(host->window()->close()) << "after the outcome the close button just closes";
    EXPECT_EQ(outcomes.size(), 1u);
}

// Keys as the keyboard sends them: to the widget that has the focus, or to
// the window when none has; nothing is tabbed first. Once the claim has
// answered, Return confirms at once, and the button that it presses shows
// the focus ring.
TEST_F(IdentityPageTest, OnTheConfirmScreenReturnConfirmsAtOnceAndTheButtonShowsTheFocus) {
    // Unlike pressReturn, the local pressKey falls back to the window and not to the field, so a
    // page that loses its focus cannot pass by accident.
    controller->show();
    QApplication::setActiveWindow(host->window());
    const auto pressKey = [this](Qt::Key key) {
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : host->window();
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &press);
        QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &release);
    };
    ASSERT_EQ(QApplication::focusWidget(), field());
    type("p.person@example.com");
    pressKey(Qt::Key_Return);
    ASSERT_EQ(claims.size(), 1u);
    claimSucceeds();
    ASSERT_EQ(heading(), "Confirm your profile");

    // The field that had the focus is gone from this screen, so the page itself must have moved
    // the focus to the button.
    ASSERT_EQ(QApplication::focusWidget(), primary())
        << "the focus is on "
        << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "nothing");
    // The ring: white inside the blue fill, at the top edge's middle.
    const QImage focused = primary()->grab().toImage();
    // Red tells the two colours apart: white has a red value near 255, and the blue fill has far
    // less.
    const QColor ring = focused.pixelColor(focused.width() / 2, 3);
    EXPECT_GT(ring.red(), 200) << "no focus ring drawn: " << ring.name().toStdString();

    pressKey(Qt::Key_Return);
    ASSERT_EQ(outcomes.size(), 1u) << "Return did not confirm";
    EXPECT_NE(std::get_if<IdentityController::Verified>(&outcomes[0]), nullptr);
}

// Return on a focused button presses that button, on either screen: "Not
// me" goes back instead of confirming, "Check for Updates" checks and the
// language switch switches, where Continue's claim is never asked for.
TEST_F(IdentityPageTest, ReturnPressesTheFocusedButtonNotTheMainOne) {
    controller->show();
    type("p.person@example.com");
    QApplication::setActiveWindow(host->window());
    updateLink()->setFocus(Qt::TabFocusReason);
    pressReturn();
    EXPECT_EQ(updateChecks, 1);
    find<QPushButton>("language-chinese")->setFocus(Qt::TabFocusReason);
    pressReturn();
    EXPECT_EQ(Copy::selectedLanguage, AppLanguage::chinese);
    EXPECT_TRUE(claims.empty()) << "Continue was not pressed";

    // The address typed before the language switch must still be in the field, or this click would
    // be refused and there would be no claim to answer.
    primary()->click();
    claimSucceeds();
    QApplication::setActiveWindow(host->window());
    back()->setFocus(Qt::TabFocusReason);
    pressReturn();
    EXPECT_TRUE(outcomes.empty()) << "the profile was not confirmed";
    EXPECT_TRUE(field()->isVisible()) << "back on the address";
}

// "Not me" keeps the focus a participant tabbed to through a language switch.
TEST_F(IdentityPageTest, ALanguageSwitchLeavesTheFocusOnNotMe) {
    reachConfirm();
    QApplication::setActiveWindow(host->window());
    back()->setFocus();
    switchTo("language-chinese");
    EXPECT_EQ(QApplication::focusWidget(), back());
}

// The second claim is left unanswered. It shows that Continue asks again after "Not me" and does
// not reuse the token from the first answer.
TEST_F(IdentityPageTest, NotMeGoesBackToTheAddressThatWasClaimed) {
    reachConfirm();
    back()->click();
    EXPECT_EQ(heading(), "Verify your identity");
    EXPECT_EQ(field()->text(), "p.person@example.com");
    EXPECT_TRUE(field()->isVisible());
    EXPECT_FALSE(back()->isVisible());
    EXPECT_EQ(statusText(), "");
    primary()->click();
    EXPECT_EQ(claims.size(), 2u) << "a new claim, not the dropped token";
    EXPECT_TRUE(outcomes.empty());
}

// close() returns false when the window refuses to close. The first attempt is turned into a
// Cancelled outcome and the window stays, leaving it to the receiver to decide what follows; the
// second attempt really closes it and reports nothing more.
TEST_F(IdentityPageTest, TheCloseButtonCancelsOnceKeepingTheWindowThenCloses) {
    controller->show();
    EXPECT_FALSE(host->window()->close());
    EXPECT_TRUE(host->window()->isVisible());
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<IdentityController::Cancelled>(outcomes[0]));
    EXPECT_TRUE(host->window()->close());
    EXPECT_FALSE(host->window()->isVisible());
    EXPECT_EQ(outcomes.size(), 1u);
}

// Closing from the program is not a cancellation: it reports no outcome, and neither the button
// nor the window's own close may produce one afterwards.
TEST_F(IdentityPageTest, ClosingThePageHidesTheWindowAndEndsIt) {
    reachConfirm();
    controller->close();
    EXPECT_FALSE(host->window()->isVisible());
    primary()->click();
    EXPECT_TRUE(outcomes.empty()) << "no outcome after close";
    EXPECT_TRUE(host->window()->close());
}

// The blanks around the text matter: a page that wrote its trimmed copy back into the field would
// pass without them.
TEST_F(IdentityPageTest, ALanguageSwitchKeepsTheTypedTextAndClearsTheError) {
    controller->show();
    type(" not-an-address ");
    primary()->click();
    ASSERT_EQ(statusText(), "Enter a valid email address.");
    switchTo("language-chinese");
    EXPECT_EQ(field()->text(), " not-an-address ") << "kept as typed, untrimmed";
    EXPECT_EQ(statusText(), "");
    EXPECT_FALSE(field()->showsErrorBorder());
    EXPECT_EQ(heading(), "验证你的身份");
    EXPECT_EQ(primary()->title(), "继续");
    EXPECT_EQ(host->window()->windowTitle(), "验证你的身份");
    EXPECT_EQ(find<WrappingLabel>("identity-footnote")->text(), "仅受邀邮箱可用。你的邮箱不会出现在任何数据文件中。");
}

// The page's own texts change language, while the masked address, which came with the token, stays
// as it was.
TEST_F(IdentityPageTest, ALanguageSwitchOnTheConfirmScreenKeepsTheProfile) {
    reachConfirm();
    switchTo("language-chinese");
    EXPECT_EQ(heading(), "确认你的档案");
    EXPECT_EQ(primary()->title(), "这是我的档案");
    EXPECT_EQ(back()->title(), "不是我，换个邮箱");
    EXPECT_EQ(find<WrappingLabel>("identity-body")->text(),
              "这是我们为这个邮箱找到的采集档案。采集数据会归到它名下，请确认是你本人。");
    EXPECT_EQ(find<QLabel>("identity-profile-label")->text(), "p***@example.com");
}

// The completion lives in the fixture and can still be called after the page is destroyed. Success
// and failure are both tried on it, and neither may reach the outcomes.
TEST_F(IdentityPageTest, ACompletionAfterThePageIsGoneDoesNothing) {
    controller->show();
    type("p.person@example.com");
    primary()->click();
    controller.reset();
    claimSucceeds();
    claimFails(onboarding(OnboardingError::PlanComplete{"done"}));
    EXPECT_TRUE(outcomes.empty());
}

// showRetry is called on the confirm screen, so it has to leave that screen, replace the earlier
// address with the given one, and leave the page ready for a new claim.
TEST_F(IdentityPageTest, ARetryShowsTheAddressAndTheMessageAsAnError) {
    reachConfirm();
    controller->showRetry("again@example.com", "Sign in again to continue.");
    EXPECT_EQ(heading(), "Verify your identity");
    EXPECT_EQ(field()->text(), "again@example.com");
    EXPECT_EQ(statusText(), "Sign in again to continue.");
    EXPECT_TRUE(field()->showsErrorBorder());
    EXPECT_TRUE(primary()->isEnabled());
}

// The card is measured first without a status and then with one. The difference must be a gap of
// 12 plus the height of the text wrapped at 348, so an empty line may not reserve even the gap.
// The window stays 24 taller than the card both times.
TEST_F(IdentityPageTest, TheStatusLineTakesRoomOnlyWhenItHasText) {
    controller->show();
    const int quiet = card()->height();
    EXPECT_EQ(host->window()->centralWidget()->height(), quiet + 24) << "the window follows the card";
    type("x");
    primary()->click();
    const double statusHeight = DesignKit::height("Enter a valid email address.", KitFont::system(12), 348, 1.35);
    EXPECT_EQ(card()->height(), quiet + 12 + statusHeight);
    EXPECT_EQ(host->window()->centralWidget()->height(), card()->height() + 24);
}

// Checks the height sum without a page. The rows 24, 40 and 32 give 356 for the email screen and
// 398 for the confirm screen. A status of 17 raises the email card to 385, and 385 - 398 + 42 =
// 29, which is the gap of 12 plus 17.
TEST_F(IdentityPageTest, TheConfirmCardIsFortyTwoTallerForTheSameTexts) {
    OnboardingCardHeights::IdentityRows email{24, 40, 0, 32, false, false};
    OnboardingCardHeights::IdentityRows confirm = email;
    confirm.profileShown = confirm.backShown = true;
    EXPECT_EQ(OnboardingCardHeights::identity(email), 30 + 34 + 16 + 24 + 6 + 40 + 18 + 52 + 38 + 28 + 14 + 32 + 24);
    EXPECT_EQ(OnboardingCardHeights::identity(confirm) - OnboardingCardHeights::identity(email), 42);
    email.statusHeight = 17;
    EXPECT_EQ(OnboardingCardHeights::identity(email) - OnboardingCardHeights::identity(confirm) + 42, 12 + 17);
}

TEST_F(IdentityPageTest, TheVersionLineAndTheUpdateLink) {
    controller->show();
    EXPECT_EQ(find<QLabel>("identity-app-version")->text(), "Davozu Vuzu Vevar 1.4.0 (57)");
    updateLink()->click();
    EXPECT_EQ(updateChecks, 1);
    const QRect version = find<QLabel>("identity-app-version")->geometry();
    const QRect link = updateLink()->geometry();
    // QRect::right() is the last pixel inside, hence the extra 1: a version line from 100 with
    // width 50 ends at 149, and a link at 160 leaves 160 - 149 - 1 = 10.
    EXPECT_EQ(link.left() - version.right() - 1, 10) << "the link follows the version line";
    // Compares the space left of the version line with the space right of the link, in a row that
    // runs from 26 to 374. One pixel of difference is allowed because an odd remainder cannot be
    // halved: 101 splits into 50 and 51.
    EXPECT_LE(std::abs((version.left() - 26) - (26 + 348 - link.right() - 1)), 1) << "the pair is centred";

    // The first page is destroyed before another is put into the same host. With an empty second
    // value the version line must drop the parentheses too.
    controller.reset();
    controller = makeController(ClientSupportInfo{"1.4.0", "", "Laptop", "Debian 12"});
    controller->show();
    EXPECT_EQ(find<QLabel>("identity-app-version")->text(), "Davozu Vuzu Vevar 1.4.0");
}

// With only a keyboard: Tab goes from the language switch at the top to the
// field, the button and "Check for Updates" below them, as drawn, and every
// stop shows that it has the focus, the link too.
TEST_F(IdentityPageTest, TabReachesEveryControlInTheOrderDrawnWithAVisibleRing) {
    controller->show();
    QApplication::setActiveWindow(host->window());
    QWidget* first = find<QWidget>("language-chinese");
    first->setFocus(Qt::TabFocusReason);
    std::vector<std::string> stops;
    // The walk ends when Tab comes back to the first stop. The limit of ten keeps a focus order
    // that never returns there from looping forever; the list of stops then fails the comparison
    // below.
    for (int stop = 0; stop < 10; ++stop) {
        QWidget* focused = QApplication::focusWidget();
        ASSERT_NE(focused, nullptr) << "Tab left the page without a focus";
        if (stop > 0 && focused == first) break;
        stops.push_back(focused->objectName().toStdString());
        // Taken while the widget has the focus. The same widget is drawn again once Tab has moved
        // on, and the two images must differ; if Tab moves nothing, they are equal and the check
        // fails.
        const QImage withFocus = focused->grab().toImage();
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
        QCoreApplication::sendEvent(focused, &press);
        EXPECT_NE(focused->grab().toImage(), withFocus)
            << focused->objectName().toStdString() << " looks the same with and without the focus";
    }
    EXPECT_EQ(stops, (std::vector<std::string>{"language-chinese", "language-english", "identity-email-field",
                                               "identity-primary-action", "identity-check-updates"}));
    // The link's ring is the kit's blue at its edge, not the style's pale
    // frame that a glance misses.
    updateLink()->setFocus(Qt::TabFocusReason);
    // The three channel differences are added up and must stay under 40: a pixel off by 10 in each
    // gives 30 and passes, one off by 15 in each gives 45 and fails.
    const QImage link = updateLink()->grab().toImage();
    const QColor edge = link.pixelColor(1, link.height() / 2);
    EXPECT_LT(std::abs(edge.red() - Palette::blue().red()) + std::abs(edge.green() - Palette::blue().green()) +
                  std::abs(edge.blue() - Palette::blue().blue()),
              40)
        << "the focused link's edge is " << edge.name().toStdString();
}

// The controller from SetUp counts as installed, so it is replaced by one built with `installed`
// false. Without the link, the version line must take the full width of 348 from 26 instead of
// sharing a centred pair.
TEST_F(IdentityPageTest, ARunFromTheBuildTreeOffersNoUpdateControl) {
    controller.reset();
    controller = makeController(ClientSupportInfo{"1.4.0", "57", "Laptop", "Debian 12"}, false);
    controller->show();
    EXPECT_FALSE(updateLink()->isVisible());
    const QRect version = find<QLabel>("identity-app-version")->geometry();
    EXPECT_EQ(version.left(), 26) << "the version line has the row to itself";
    EXPECT_EQ(version.width(), 348);
    // A language switch renders the page again and keeps the control away.
    find<QPushButton>("language-chinese")->click();
    EXPECT_FALSE(updateLink()->isVisible());
    EXPECT_EQ(updateChecks, 0);
}

// Compares the copy itself in both languages and needs no page, so it does without the fixture.
// The placeholder is the one entry that must read the same in both.
TEST(IdentityPageCopy, ScreensInBothLanguages) {
    expectBothLanguages({
        {"heading", Copy::IdentityPage::windowTitle, "验证你的身份", "Verify your identity"},
        {"confirm heading", Copy::IdentityPage::confirmHeading, "确认你的档案", "Confirm your profile"},
        {"email body", Copy::IdentityPage::emailBody, "输入你受邀时使用的邮箱，用于识别你的采集档案并记录采集进度。",
         "Enter the address you were invited with. It identifies your collection profile and keeps its progress "
         "together."},
        {"continue", Copy::IdentityPage::continueButton, "继续", "Continue"},
        {"back", Copy::IdentityPage::backButton, "不是我，换个邮箱", "Not me — use another address"},
        {"update", Copy::IdentityPage::checkForUpdates, "检查更新", "Check for Updates"},
        {"claiming", Copy::IdentityPage::claiming, "正在确认档案…", "Checking your profile…"},
        {"placeholder", Copy::IdentityPage::emailPlaceholder, "name@example.org", "name@example.org"},
    });
}

}  // namespace
