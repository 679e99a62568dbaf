/*
 * Drives real LanguageSelector widgets with clicks, mouse events and key events, then checks the
 * three places a choice has to show: `Copy::selectedLanguage`, the stored "settings.language" text
 * and the look of the two segments. The fixture redirects QSettings before a test body runs, so
 * stored choices land in a temporary folder. Since the selected language is global, the selector
 * tests hold a LanguageScope, declared before the selector so that it outlives it. The remaining
 * tests pin the segments' geometry and fonts.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QPushButton>
#include <QSettings>

#include "DavivEruZiv/Copy/AppLanguage.h"
#include "DavivEruZiv/Copy/Copy.h"
#include "DavivEruZiv/DesignKit/LanguageSelector.h"
#include "DivorMacCore/tests/TestFolder.h"
#include "GuiTestApplication.h"
#include "LanguageScope.h"

namespace {

// Points the application's own settings at a throw-away folder.
class LanguageSelectorTest : public ::testing::Test {
protected:
    // `setPath` has no effect on QSettings objects that already exist, and a default-constructed
    // QSettings takes its file from the organization and application names, so both are settled
    // here before a test creates one. Both formats are redirected, whichever one is the default.
    void SetUp() override {
        guiTestApplication();
        const QString path = QString::fromStdString(folder_.path.string());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, path);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, path);
        QCoreApplication::setOrganizationName("divor-tests");
        QCoreApplication::setApplicationName("language-selector");
    }

    // A missing key reads as an empty string. QSettings objects on the same file share their data
    // within a process, so a value just written is seen here without a sync.
    static QString storedLanguage() { return QSettings().value("settings.language").toString(); }
    static void store(const QString& text) {
        QSettings defaults;
        defaults.setValue("settings.language", text);
    }
    // Finds a segment by its object name, which therefore has to stay the same in the widget; a
    // name that matches nothing is reported with the name itself.
    static QPushButton* segment(LanguageSelector& selector, const char* name) {
        auto* button = selector.findChild<QPushButton*>(name);
        EXPECT_NE(button, nullptr) << name;
        return button;
    }
    // The weight is the mark of selection: exactly DemiBold counts, so a bolder font would read as
    // not selected.
    static bool looksSelected(QPushButton* segment) { return segment->font().weight() == QFont::DemiBold; }

private:
    TestFolder folder_;
};

}  // namespace

TEST_F(LanguageSelectorTest, ClickStoresTheExactTextAndSwitchesTheLanguage) {
    struct Case {
        const char* name;
        AppLanguage before;
        const char* storedBefore;
        const char* segment;
        AppLanguage after;
        const char* storedAfter;
    };
    // The stored text differs before and after in each row, so a missing write cannot pass. In the
    // last row the language stays English, yet "en" must still become "English".
    const Case cases[] = {
        {"to English over a code", AppLanguage::chinese, "zh-Hans", "language-english", AppLanguage::english, "English"},
        {"to Chinese over a word", AppLanguage::english, "en", "language-chinese", AppLanguage::chinese, "简体中文"},
        {"already selected still rewrites", AppLanguage::english, "en", "language-english", AppLanguage::english,
         "English"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LanguageScope language(c.before);
        store(QString::fromUtf8(c.storedBefore));
        int changes = 0;
        // Starts as the old language: in the two switching rows, a handler called too early would
        // see that one and fail the comparison.
        AppLanguage seenInCallback = c.before;
        LanguageSelector selector([&] {
            ++changes;
            seenInCallback = *Copy::selectedLanguage;
        });
        segment(selector, c.segment)->click();
        EXPECT_EQ(changes, 1);
        EXPECT_EQ(seenInCallback, c.after) << "the handler runs once the new language is in effect";
        EXPECT_EQ(Copy::selectedLanguage, c.after);
        EXPECT_EQ(storedLanguage(), QString::fromUtf8(c.storedAfter));
    }
}

TEST_F(LanguageSelectorTest, OtherSelectorsFollowWhenTheirHostRerenders) {
    LanguageScope language(AppLanguage::chinese);
    LanguageSelector clicked([] {});
    LanguageSelector other([] {});
    EXPECT_TRUE(looksSelected(segment(other, "language-chinese")));
    EXPECT_FALSE(looksSelected(segment(other, "language-english")));

    segment(clicked, "language-english")->click();
    EXPECT_TRUE(looksSelected(segment(clicked, "language-english")));
    EXPECT_FALSE(looksSelected(segment(clicked, "language-chinese")));

    // Both selectors read one global language, but a click redraws only the one clicked for
    // certain; the test asks nothing of the other until this call.
    other.syncSelection();
    EXPECT_TRUE(looksSelected(segment(other, "language-english")));
    EXPECT_FALSE(looksSelected(segment(other, "language-chinese")));
}

// A participant with only a keyboard: Tab reaches both segments in the
// order drawn, each shows that it has the focus (on the selected segment's
// blue as on the other one's white), and Space on one switches the language
// as a click does, leaving the keyboard on it. A click takes no focus.
TEST_F(LanguageSelectorTest, TheKeyboardReachesBothSegmentsWithAVisibleRingAndSpaceSwitches) {
    LanguageScope language(AppLanguage::english);
    QWidget window;
    window.resize(200, 60);
    int calls = 0;
    auto* selector = new LanguageSelector([&calls] { ++calls; }, &window);
    selector->setGeometry(20, 15, 146, 30);
    window.show();
    window.activateWindow();
    // `focusWidget()` is null while no window of the application is active, so activation is set
    // directly and not left to a window manager.
    QApplication::setActiveWindow(&window);
    QPushButton* chinese = segment(*selector, "language-chinese");
    QPushButton* english = segment(*selector, "language-english");

    // The mouse presses English: the language switches, the keyboard stays.
    window.setFocus();
    const QPointF middle = QRectF(english->rect()).center();
    // A button clicks on the release, with the pointer still inside it, so both events are needed.
    // English is already selected here: the language stays as it is, but the handler still runs
    // and `calls` becomes 1.
    QMouseEvent mousePress(QEvent::MouseButtonPress, middle, english->mapToGlobal(middle), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QMouseEvent mouseRelease(QEvent::MouseButtonRelease, middle, english->mapToGlobal(middle), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(english, &mousePress);
    QCoreApplication::sendEvent(english, &mouseRelease);
    ASSERT_EQ(calls, 1);
    EXPECT_NE(QApplication::focusWidget(), english) << "a click took the keyboard";

    // Puts the start of the Tab chain back on the window, so the first Tab has to land on Chinese.
    window.setFocus();
    // Keys go to the focused widget, or to the window when there is none. The press alone moves
    // the focus, so no release is sent.
    const auto pressTab = [&window] {
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : &window;
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &press);
    };
    for (QPushButton* stop : {chinese, english}) {
        SCOPED_TRACE(stop->objectName().toStdString());
        // Taken before the Tab that reaches this segment, so the two pictures differ by the focus
        // alone.
        const QImage without = stop->grab().toImage();
        pressTab();
        ASSERT_EQ(QApplication::focusWidget(), stop) << "Tab did not reach it";
        EXPECT_NE(stop->grab().toImage(), without) << "it looks the same with the focus";
    }

    // English is selected; Space on the focused English segment keeps it,
    // Shift+Tab and Space on Chinese switches.
    QKeyEvent back(QEvent::KeyPress, Qt::Key_Backtab, Qt::ShiftModifier);
    QCoreApplication::sendEvent(english, &back);
    ASSERT_EQ(QApplication::focusWidget(), chinese);
    QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, " ");
    QKeyEvent spaceUp(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, " ");
    // Space presses the button down and its release clicks it, so either event alone would switch
    // nothing.
    QCoreApplication::sendEvent(chinese, &space);
    QCoreApplication::sendEvent(chinese, &spaceUp);
    EXPECT_EQ(Copy::selectedLanguage, AppLanguage::chinese);
    EXPECT_EQ(storedLanguage(), QString::fromUtf8("简体中文"));
    // One call from the mouse and one from Space; moving the focus added none.
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(looksSelected(chinese));
    EXPECT_EQ(QApplication::focusWidget(), chinese) << "the keyboard stays on the switch";
    // Now selected, its ring is drawn on blue: still a ring one can see.
    const QImage focused = chinese->grab().toImage();
    // Moving the focus does not change the selection, so Chinese stays selected and only its ring
    // can differ.
    english->setFocus(Qt::TabFocusReason);
    EXPECT_NE(chinese->grab().toImage(), focused) << "the selected segment looks the same with the focus";
}

TEST_F(LanguageSelectorTest, SegmentsShareTheInnerWidth) {
    struct Case {
        int width;
        int height;
        QRect chinese;
        QRect english;
    };
    // A margin of 2 surrounds the segments, and the inner width is split 43 to 57. At 146 wide,
    // 142 remain: 61 for Chinese, then 81 for English starting at 2 + 61 = 63. At 3 by 2 the inner
    // size would be negative and is held at 0.
    const Case cases[] = {
        {104, 30, QRect(2, 2, 43, 26), QRect(45, 2, 57, 26)},
        {146, 30, QRect(2, 2, 61, 26), QRect(63, 2, 81, 26)},
        {4, 4, QRect(2, 2, 0, 0), QRect(2, 2, 0, 0)},
        {3, 2, QRect(2, 2, 0, 0), QRect(2, 2, 0, 0)},
    };
    LanguageScope language(AppLanguage::english);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        LanguageSelector selector([] {});
        selector.resize(c.width, c.height);
        // A hidden widget receives its resize event only once it is shown, so the geometry is read
        // after this.
        selector.show();
        EXPECT_EQ(segment(selector, "language-chinese")->geometry(), c.chinese);
        EXPECT_EQ(segment(selector, "language-english")->geometry(), c.english);
    }
}

TEST(ChineseText, ASimplifiedChineseFontCoversTheInterfaceTexts) {
    guiTestApplication();
    const QStringList families = QFontDatabase::families(QFontDatabase::SimplifiedChinese);
    ASSERT_FALSE(families.isEmpty()) << "install fonts-noto-cjk";
    bool covered = false;
    // One family has to cover the whole sample by itself; characters spread over several families
    // do not count.
    for (const QString& family : families) {
        const QFontMetrics metrics{QFont(family)};
        bool all = true;
        for (const QChar c : QStringLiteral("中文无法开始采集复制诊断信息退出编辑粘贴全选")) all = all && metrics.inFont(c);
        covered = covered || all;
    }
    EXPECT_TRUE(covered);
}

TEST_F(LanguageSelectorTest, SegmentsUseTheKitFontAtTwelvePixels) {
    LanguageScope language(AppLanguage::chinese);
    LanguageSelector selector([] {});
    for (const char* name : {"language-chinese", "language-english"}) {
        const QFont font = segment(selector, name)->font();
        // QFontInfo tells the size of the font actually matched, while `families()` is the list
        // asked for. The Chinese family is its second entry, and `value(1)` gives an empty string
        // if the list is shorter, which fails the comparison.
        EXPECT_EQ(QFontInfo(font).pixelSize(), 12) << name;
        EXPECT_EQ(font.families().value(1), "Noto Sans CJK SC") << name;
    }
}
