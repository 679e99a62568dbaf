// The identity and consent pages on a real X server: the test starts its
// own Xvfb at 1920x1080 and runs itself again there, where it brings the
// participant window into each state in both languages and writes
// build/screenshots/identity-error-<zh|en>.png, identity-confirm-*.png,
// consent-top-*.png, consent-signed-*.png and consent-marks-*.png (texts
// holding bidirectional controls, shown as marks).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QImage>
#include <QMainWindow>
#include <QMouseEvent>
#include <QPixmap>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QWindow>

#include "DivorMacCore/tests/ChildTestRun.h"
#include "DavivEruZiv/DesignKit/Palette.h"
#include "DavivEruZiv/DesignKit/WrappingCheckbox.h"
#include "DavivEruZiv/DesignKit/ZoruzoButton.h"
#include "DavivEruZiv/DesignKit/ZoruzoTextField.h"
#include "DavivEruZiv/Onboarding/ConsentWindowController.h"
#include "DavivEruZiv/Onboarding/IdentityWindowController.h"
#include "DavivEruZiv/Onboarding/SignaturePadView.h"
#include "DavivEruZiv/Windows/ParticipantWindowHost.h"
#include "DivorCaptureEngine/tests/XvfbServer.h"
#include "DivorMacCore/ControlPlane/OnboardingIdentity.h"
#include "DivorMacCore/tests/CollectionTokenFixtures.h"
#include "DivorMacCore/tests/TestFolder.h"
#include "DivorTestSupport/ConsentPolicyFixtures.h"
#include "GuiTestApplication.h"
#include "LanguageScope.h"
#include "ScreenshotSupport.h"

namespace {

// Each name must equal one passed to saveOnboardingWindow, because the parent run deletes and
// reads back the files by this list: five names with two suffixes make ten pictures.
const std::vector<std::string> shotNames = {"identity-error", "identity-confirm", "consent-top", "consent-signed",
                                            "consent-marks"};

// The window as laid out now, drawn by its own paint code on this X
// server's fonts; the server's copy can lag behind a resize.
void saveOnboardingWindow(ParticipantWindowHost& host, const std::string& name, const char* suffix) {
    QMainWindow* window = host.window();
    // Waits only while the window is not yet exposed, since one already on screen may get no
    // further Expose event. A failed ASSERT here leaves this helper alone; the caller goes on to
    // its next page.
    if (!window->windowHandle()->isExposed()) {
        ASSERT_TRUE(ScreenshotSupport::waitForEvent(window->windowHandle(), QEvent::Expose));
    }
    std::filesystem::create_directories(ScreenshotSupport::folder());
    const std::string file = name + "-" + suffix + ".png";
    ASSERT_TRUE(window->grab().save(QString::fromStdString((ScreenshotSupport::folder() / file).string()))) << file;
}

// Searches the window's children at every depth for both the object name and the type T, so a
// widget of another type under the same name is not found.
template <typename T>
T* find(ParticipantWindowHost& host, const std::string& name) {
    T* widget = host.window()->findChild<T*>(QString::fromStdString(name));
    EXPECT_NE(widget, nullptr) << name;
    return widget;
}

// Draws two strokes by sending mouse events straight to the pad. sendEvent returns once the event
// is handled, so the signature is complete when this function returns.
void drawSignature(SignaturePadView& pad) {
    // `button` is the one that caused the event and `buttons` those held after it: a press has
    // left in both, a move has none and left, a release has left and none.
    const auto send = [&pad](QEvent::Type type, QPointF at, Qt::MouseButton button, Qt::MouseButtons buttons) {
        QMouseEvent event(type, at, pad.mapToGlobal(at), button, buttons, Qt::NoModifier);
        QCoreApplication::sendEvent(&pad, &event);
    };
    std::vector<QPointF> points;
    // Gives 161 points with t running from 0 to 1. The wave starts at (50, 58), ends near x = 315,
    // and keeps y between 34 and 82.
    for (int i = 0; i <= 160; ++i) {
        const double t = i / 160.0;
        points.emplace_back(50 + 260 * t + 16 * std::sin(t * 38), 58 - 24 * std::sin(t * 19) * std::sin(t * 3.3));
    }
    send(QEvent::MouseButtonPress, points.front(), Qt::LeftButton, Qt::LeftButton);
    // The first and last points are left out because the press and the release carry them, which
    // leaves 159 moves.
    for (std::size_t i = 1; i + 1 < points.size(); ++i) {
        send(QEvent::MouseMove, points[i], Qt::NoButton, Qt::LeftButton);
    }
    send(QEvent::MouseButtonRelease, points.back(), Qt::LeftButton, Qt::NoButton);
    // A second, short stroke near the foot of the first, with a press and release of its own.
    send(QEvent::MouseButtonPress, {300, 84}, Qt::LeftButton, Qt::LeftButton);
    send(QEvent::MouseMove, {350, 80}, Qt::NoButton, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, {410, 82}, Qt::LeftButton, Qt::NoButton);
}

void writeOnboardingScreenshots(AppLanguage language, const char* suffix) {
    LanguageScope scope(language);
    const bool chinese = language == AppLanguage::chinese;
    auto host = std::make_shared<ParticipantWindowHost>();
    const ClientSupportInfo support{"1.4.0", "57", "ThinkPad X1 Carbon", "Debian GNU/Linux 12"};
    // Claims are held here instead of being answered, so the test picks the moment and the outcome
    // of each. The list outlives both identity pages and keeps growing, hence the expected size of
    // 1 after the first click and 2 after the second.
    std::vector<IdentityWindowController::ClaimCompletion> completions;
    const auto claim = [&](const std::string&, IdentityWindowController::ClaimCompletion completion) {
        completions.push_back(std::move(completion));
    };

    {
        // Every page gets its own block, so its controller is gone before the next one is made on
        // the same host.
        IdentityWindowController identity(claim, [] {}, true, support, host, [](const auto&) {});
        identity.show();
        find<ZoruzoTextField>(*host, "identity-email-field")->setText("p.person@example.com");
        find<ZoruzoButton>(*host, "identity-primary-action")->click();
        ASSERT_EQ(completions.size(), 1u);
        // A completion takes either an exception or a token; this one brings up the error page.
        completions.back()(std::make_exception_ptr(OnboardingError(OnboardingError::NotEligible{"not invited"})));
        saveOnboardingWindow(*host, "identity-error", suffix);
    }
    {
        IdentityWindowController identity(claim, [] {}, true, support, host, [](const auto&) {});
        identity.show();
        find<ZoruzoTextField>(*host, "identity-email-field")->setText("p.person@example.com");
        find<ZoruzoButton>(*host, "identity-primary-action")->click();
        ASSERT_EQ(completions.size(), 2u);
        CollectionToken token = CollectionTokenFixtures::bare();
        // Set by hand to suit the address typed above, as the confirmation follows a claim for
        // that address.
        token.maskedLabel = "p***n@example.com";
        completions.back()(token);
        saveOnboardingWindow(*host, "identity-confirm", suffix);
    }
    {
        const ConsentPolicy policy = ConsentPolicyFixtures::v4();
        ConsentWindowController consent(policy, "p***n@example.com", host, [](const auto&) {});
        consent.show();
        // Taken before anything is ticked, typed or scrolled.
        saveOnboardingWindow(*host, "consent-top", suffix);

        // Goes by the policy's own ids, so the ticks follow the fixture if its acknowledgements
        // change.
        for (const auto& acknowledgement : policy.body.requiredAcknowledgements) {
            find<WrappingCheckbox>(*host, "consent-acknowledgement-" + acknowledgement.id)->click();
        }
        find<ZoruzoTextField>(*host, "consent-legal-name")->setText(chinese ? "张三" : "Sam Person");
        drawSignature(*find<SignaturePadView>(*host, "consent-signature-pad"));
        QScrollBar* scroller = find<QScrollArea>(*host, "consent-document-area")->verticalScrollBar();
        // Scrolled last, so the picture shows the end of the document with the ticks, name and
        // strokes already made.
        scroller->setValue(scroller->maximum());
        saveOnboardingWindow(*host, "consent-signed", suffix);
    }
    {
        ConsentPolicy::Body body = ConsentPolicyFixtures::v4().body;
        body.purpose = "用于训练\u202E型模视注\u202C。 / Used to train \u202Esledom ezag\u202C.";
        body.requiredAcknowledgements[0].text =
            "我同意上传视频，并\u202E留保不\u202C。 / I agree to upload the video and \u202Eti peek ot ton\u202C.";
        body.compensation = "完成后你将获得\u202E酬报定约\u202C。 / On completion you receive \u202Eeef deerga eht\u202C.";
        ConsentWindowController consent(ConsentPolicy(body), "p***n@example.com", host, [](const auto&) {});
        consent.show();
        // Brings the acknowledgement with the altered text into view before the picture is taken.
        find<QScrollArea>(*host, "consent-document-area")
            ->ensureWidgetVisible(
                find<WrappingCheckbox>(*host, "consent-acknowledgement-" + body.requiredAcknowledgements[0].id));
        saveOnboardingWindow(*host, "consent-marks", suffix);
    }
}

}  // namespace

// The body runs twice: the parent starts the X server and runs this same test in a child process,
// which takes the first branch, writes the pictures and returns. The parent then checks the files.
TEST(OnboardingScreenshots, BothLanguagesOnARealXServer) {
    if (isTestChild()) {
        QApplication& application = guiTestApplication();
        // On another Qt platform the pictures would not come from the X server.
        ASSERT_EQ(QGuiApplication::platformName(), "xcb");
        Palette::installLightAppearance(application);
        TestFolder settings;
        // Both formats are pointed at a temporary folder, which must outlive the drawing below, so
        // user settings are neither read nor changed.
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, QString::fromStdString(settings.path.string()));
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                           QString::fromStdString(settings.path.string()));
        writeOnboardingScreenshots(AppLanguage::chinese, "zh");
        writeOnboardingScreenshots(AppLanguage::english, "en");
        // An ASSERT that fails inside a helper returns from that helper only, so the failure state
        // is asked for here before the child reports that it ran.
        if (!HasFailure()) childRan();
        return;
    }
    XvfbServer xvfb;
    ASSERT_FALSE(xvfb.displayName().empty()) << "Xvfb could not be started here";
    for (const std::string& name : shotNames) {
        for (const char* suffix : {"zh", "en"}) {
            // Without this, pictures left by an earlier run could satisfy the checks below.
            // Removing a file that does not exist is no error.
            std::filesystem::remove(ScreenshotSupport::folder() / (name + "-" + suffix + ".png"));
        }
    }
    EXPECT_EQ(runTestInChild(currentTestName(),
                             {{"DISPLAY", xvfb.displayName()}, {"QT_QPA_PLATFORM", "xcb"}, {"LANG", "C.UTF-8"}}),
              0);
    for (const std::string& name : shotNames) {
        const QImage chinese(QString::fromStdString((ScreenshotSupport::folder() / (name + "-zh.png")).string()));
        const QImage english(QString::fromStdString((ScreenshotSupport::folder() / (name + "-en.png")).string()));
        SCOPED_TRACE(name);
        // QImage is null when the file is missing or cannot be read.
        ASSERT_FALSE(chinese.isNull());
        ASSERT_FALSE(english.isNull());
        // Equal pictures would mean that the language change did not reach the page.
        EXPECT_NE(chinese, english) << "the two languages look the same";
    }
}
