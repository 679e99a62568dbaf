// The design kit on a real X server: the test starts its own Xvfb at
// 1920x1080 and runs itself again there, where it lays out every control of
// the kit in both languages and writes build/screenshots/kit-zh.png and
// kit-en.png from the server's own pixels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <date/date.h>
#include <date/tz.h>
#include <filesystem>
#include <string>
#include <vector>

#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QScreen>
#include <QWindow>

#include "DavivEruZiv/Copy/CameraFailurePresentation.h"
#include "DavivEruZiv/Copy/CopySetup.h"
#include "DavivEruZiv/Copy/CopyTask.h"
#include "DavivEruZiv/DesignKit/BottomUpFrame.h"
#include "DavivEruZiv/DesignKit/CardBackgroundView.h"
#include "DavivEruZiv/DesignKit/DesignKit.h"
#include "DavivEruZiv/DesignKit/KitFont.h"
#include "DavivEruZiv/DesignKit/LanguageSelector.h"
#include "DavivEruZiv/DesignKit/Palette.h"
#include "DavivEruZiv/DesignKit/QtString.h"
#include "DavivEruZiv/DesignKit/SingleLineLabel.h"
#include "DavivEruZiv/DesignKit/VerticalStack.h"
#include "DavivEruZiv/DesignKit/WrappingCheckbox.h"
#include "DavivEruZiv/DesignKit/ZoruzoButton.h"
#include "DavivEruZiv/DesignKit/ZoruzoTextField.h"
#include "DivorCaptureEngine/tests/XvfbServer.h"
#include "DivorMacCore/Foundation/TimeZones.h"
#include "GuiTestApplication.h"
#include "LanguageScope.h"
#include "ScreenshotSupport.h"

namespace {

// The one test here plays two parts, told apart by this environment variable. Without it, the test
// starts the X server, runs its own program again on that display and then examines the pictures.
// With it, the test builds one window per language, fills four columns through the add functions
// below, and saves what the server shows. The columns share a single 1920x1080 window and take
// their texts from Copy, so each language must be in force while its window is built.
constexpr const char* kitChildRole = "DIVOR_KIT_SCREENSHOT_CHILD";

using ScreenshotSupport::waitForEvent;

// The titles, the purpose and the day group are the same for every card; callers vary only the
// code, the order and the target values. The braces zero or default the fields that are not set
// here.
SessionCard sampleCard(SessionCode code, int orderIndex, LabelValues target) {
    SessionCard card{};
    card.code = code;
    card.dayGroup = SessionDayGroup::day2to3;
    card.orderIndex = orderIndex;
    card.titleChinese = "侧光条件";
    card.titleEnglish = "Side lighting";
    card.purposeChinese = "覆盖光线从一侧照来的情况。";
    card.purposeEnglish = "Covers light coming from one side.";
    card.target = std::move(target);
    return card;
}

// Places a wrapping text at the stack's cursor and moves the cursor on.
void addText(VerticalStack& stack, const QString& text, double pixels, QFont::Weight weight, const QColor& color,
             double multiple, double gap) {
    // The height is measured with the same font, width and line multiple that the label is made
    // with. If one of them differed, the frame would cut the text or leave a hole before the next
    // one.
    const QFont font = KitFont::system(pixels, weight);
    const double width = stack.width() - 2 * stack.inset();
    const double height = DesignKit::height(text, font, width, multiple);
    WrappingLabel* label = DesignKit::wrappingLabel(text, font, color, multiple, Qt::AlignLeft, stack.view());
    DesignKit::setFrame(label, QRectF(stack.inset(), stack.y, width, height));
    stack.y += height + gap;
}

// Call this once, after the last item: the view's height is the cursor's final position plus the
// padding, so anything added later would lie outside it.
void finish(VerticalStack& stack, QWidget* parent, QPointF origin, double bottomPadding) {
    stack.view()->setParent(parent);
    DesignKit::setFrame(stack.view(), QRectF(origin.x(), origin.y(), stack.width(), stack.y + bottomPadding));
}

// An identity-like card laid out from the bottom, as the pages that give
// bottom-up frames do.
void addIdentityCard(QWidget* window) {
    // The body text differs in length between the languages, so its height is measured first and
    // the card's height and all the frames below it follow from that. The width of 348 is the
    // card's 400 less 26 on each side.
    const QString body = q(Copy::Setup::previewUnavailable());
    const QFont bodyFont = KitFont::system(13);
    const double bodyHeight = DesignKit::height(body, bodyFont, 348, 1.4);
    // Everything below the body, down to the status line's bottom padding.
    const double cardHeight = 124 + bodyHeight + 14 + 48 + 48 + 52 + 46 + 46 + 44 + 26 + 14 + 16 + 16;
    auto* card = new CardBackgroundView(QRectF(40, 40, 400, cardHeight), window);
    card->setCornerRadius(14);
    card->setBorder(1, Palette::line());
    // Frames are given with y counted from the card's bottom, so an item that starts t below the
    // top and is h high gets y = cardHeight - t - h. The brand mark, 26 down and 34 high, shows
    // the pattern.
    const auto place = [&](QWidget* view, QRectF frame) { BottomUpFrame::place(view, frame, cardHeight); };

    place(DesignKit::brandMark(34, card), QRectF(26, cardHeight - 26 - 34, 34, 34));
    place(DesignKit::label(q(Copy::pick("确认你的身份", "Confirm your identity")), KitFont::system(17, QFont::Bold),
                           Palette::ink(), Qt::AlignLeft, card),
          QRectF(26, cardHeight - 90 - 24, 348, 24));
    place(DesignKit::wrappingLabel(body, bodyFont, Palette::sub(), 1.4, Qt::AlignLeft, card),
          QRectF(26, cardHeight - 124 - bodyHeight, 348, bodyHeight));

    // Distance from the card's top to the next control. Each step added below must also appear in
    // the sum for cardHeight: 48 is a 40 pixel field and a gap of 8. Changing a step in one place
    // only shifts the bottom rows against the status line.
    double top = 124 + bodyHeight + 14;
    auto* focused = new ZoruzoTextField(card);
    // writeKitScreenshot finds the field by this name to give it the focus, and uses the result
    // without a null check, so the two names must agree.
    focused->setObjectName("kit-focused-field");
    focused->setText("participant@example.org");
    place(focused, QRectF(26, cardHeight - top - 40, 348, 40));
    top += 48;
    auto* error = new ZoruzoTextField(card);
    error->setText("not-an-address");
    // Shows the error border on a field without the focus, so it can be compared with the focused
    // field above and the resting one below.
    error->setShowsErrorBorder(true);
    place(error, QRectF(26, cardHeight - top - 40, 348, 40));
    top += 48;
    auto* rest = new ZoruzoTextField(card);
    rest->setPlaceholderText(q(Copy::Setup::customPlaceholder(LabelField::environment)));
    place(rest, QRectF(26, cardHeight - top - 40, 348, 40));
    top += 52;

    place(new ZoruzoButton(q(Copy::pick("同意 & 继续", "Agree & continue")), ZoruzoButton::Kind::primary, card),
          QRectF(26, cardHeight - top - 38, 348, 38));
    top += 46;
    auto* disabled = new ZoruzoButton(q(Copy::pick("准备 S5", "Prepare S5")), ZoruzoButton::Kind::primary, card);
    disabled->setEnabled(false);
    // Two buttons share the row: 26 + 170 ends at 196, the second starts 8 further at 204 and ends
    // at 374, the same right edge as the full-width controls.
    place(disabled, QRectF(26, cardHeight - top - 38, 170, 38));
    place(new ZoruzoButton(q(Copy::pick("稍后", "Later")), ZoruzoButton::Kind::secondary, card),
          QRectF(204, cardHeight - top - 38, 170, 38));
    top += 46;
    // Two texts are joined to make a title far longer than a usual button's, which shows how the
    // button copes within 348 pixels.
    place(new ZoruzoButton(q(Copy::Setup::retryCardButton(sampleCard(SessionCode::s3, 3, {}))) + " — " +
                               q(Copy::Setup::acknowledgeTitle(sampleCard(SessionCode::s3, 3, {}))),
                           ZoruzoButton::Kind::primary, card),
          QRectF(26, cardHeight - top - 38, 348, 38));
    top += 44;
    place(new ZoruzoButton(q(Copy::pick("不同意，退出", "Decline and quit")), ZoruzoButton::Kind::ghost, card),
          QRectF(26, cardHeight - top - 26, 170, 26));
    auto* ghostDisabled = new ZoruzoButton(q(Copy::pick("重签", "Clear")), ZoruzoButton::Kind::ghost, card);
    ghostDisabled->setEnabled(false);
    place(ghostDisabled, QRectF(204, cardHeight - top - 26, 170, 26));
    // The only frame with a fixed distance from the bottom: it covers 16 to 32, and the ghost
    // buttons above end at 46, which leaves the gap of 14 counted in cardHeight.
    place(DesignKit::label(q(Copy::Setup::completionStatus(3, false)), KitFont::system(11), Palette::sub(),
                           Qt::AlignLeft, card),
          QRectF(26, 16, 348, 16));
}

// A consent-like document: headings with their marks, texts, separators
// and wrapping checkboxes, laid out top-down.
void addConsentDocument(QWidget* window) {
    // The height of 1000 is provisional; the card is resized at the end, once the stack has shown
    // how much room the texts take.
    auto* card = new CardBackgroundView(QRectF(480, 40, 520, 1000), window);
    card->setCornerRadius(14);
    card->setBorder(1, Palette::line());
    VerticalStack stack(468, 0, 4);
    const std::vector<std::pair<QString, QString>> sections = {
        {q(Copy::pick("📹 采集内容", "📹 What is collected")),
         q(Copy::pick("本次任务将按分配给你的采集卡逐组完成。每组会采集面部视频与屏幕注视位置，并上传至 Zoruzo 安全存储；具体组数以任务页为准。",
                      "You will complete the task cards assigned to you. Each records facial video and on-screen gaze "
                      "positions and uploads them to Zoruzo's secure storage; the task page shows your exact number "
                      "of sessions."))},
        {q(Copy::pick("🎯 数据用途", "🎯 Data use")),
         q(Copy::pick("与其他参与者的数据一起用于训练通用注视模型。",
                      "Used with data from other participants to train general-purpose gaze models."))},
        {q(Copy::pick("🗑 保留与删除", "🗑 Retention and deletion")),
         q(Copy::Task::advisory(SessionCardAdvisory::overRunningTheWindow(4)))},
        {q(Copy::pick("📄 主体、跨境与授权", "📄 Party, transfer and licence")),
         q(Copy::pick("以下内容需要你单独知悉并同意。", "You are asked to acknowledge each of these separately."))},
    };
    // Each section leaves the cursor below its separator, so sections can be added or removed
    // without touching any coordinates.
    for (const auto& [heading, text] : sections) {
        addText(stack, heading, 13, QFont::DemiBold, Palette::ink(), 1.15, 6);
        addText(stack, text, 12, QFont::Normal, Palette::sub(), 1.4, 10);
        stack.addSeparator(10, 0);
    }
    const std::vector<QString> acknowledgements = {
        q(Copy::Setup::acknowledgeTitle(sampleCard(SessionCode::s8, 8, {}))),
        q(Copy::Setup::acknowledgeTitle(sampleCard(SessionCode::s1, 1, {}))),
        q(Copy::pick("我同意 <b>数据</b> & 条款", "I agree to <b>data</b> & terms")),
    };
    bool checked = true;
    for (const QString& title : acknowledgements) {
        WrappingCheckbox* box = DesignKit::checkbox(title, stack.view());
        // The text wraps in the width that is left beside the box, so textOffset is taken off
        // before measuring, and the box's own title font is used. A title of one short line still
        // gets 20 pixels.
        const double height = std::max(20.0, DesignKit::height(title, box->styledTitle().font,
                                                                stack.width() - WrappingCheckbox::textOffset, 1.3));
        DesignKit::setFrame(box, QRectF(0, stack.y, stack.width(), height));
        // Only the first box is checked, so both states appear in the picture.
        box->setChecked(checked);
        checked = false;
        stack.y += height + 8;
    }
    stack.addSeparator(10, 24);
    addText(stack, q(Copy::pick("✍️ 签署", "✍️ Sign")), 13, QFont::DemiBold, Palette::ink(), 1.15, 6);
    finish(stack, card, QPointF(26, 20), 12);
    // QRect::bottom() is top plus height less one, so 25 pixels remain below the stack, in
    // addition to the 12 of padding inside it.
    card->resize(card->width(), stack.view()->geometry().bottom() + 26);
}

// Workspace-like texts: the pill, the requirement lists, progress tracks,
// lock reasons and the camera failure texts.
void addWorkspaceColumn(QWidget* window) {
    auto* column = new CardBackgroundView(QRectF(1040, 40, 420, 1000), window);
    column->setCornerRadius(9);
    column->setBorder(1, Palette::line());
    VerticalStack stack(420, 15, 12);

    // The pill sets its own width from its text, so it is made first and then placed with its
    // right edge 15 from the column's edge. The cursor stays put, because the session line shares
    // this row.
    FlippedView* pill = DesignKit::pill(q(Copy::pick("系统指定", "Assigned")), KitFont::system(9.5, QFont::DemiBold),
                                        Palette::blue(), [] {
                                            QColor wash = Palette::blue();
                                            wash.setAlphaF(0.11f);
                                            return wash;
                                        }(),
                                        22, stack.view());
    DesignKit::setFrame(pill, QRectF(420 - 15 - pill->width(), stack.y, pill->width(), 22));
    // This card has target values and the S8 card further down has none, so the requirement list
    // is drawn for both situations.
    const SessionCard s5 = sampleCard(SessionCode::s5, 5, {{LabelField::lighting, "左侧光"}, {LabelField::distance, "近"}});
    auto* meta = DesignKit::singleLineLabel(q(Copy::Setup::sessionMeta(s5)), KitFont::system(11), Palette::sub(),
                                            Qt::AlignLeft, stack.view());
    DesignKit::pin(meta, QRectF(15, stack.y, 300, 22));
    stack.y += 30;
    addText(stack, q(Copy::Task::cardHeading(s5) + Copy::Task::attemptLabel(2)), 17, QFont::Bold, Palette::ink(), 1.1, 4);
    addText(stack, q(Copy::Setup::purposeLine(s5)), 12, QFont::Normal, Palette::sub(), 1.35, 10);
    for (const SessionCard& card : {s5, sampleCard(SessionCode::s8, 8, {})}) {
        for (const std::string& item : Copy::Setup::targetRequirements(card)) {
            addText(stack, "· " + q(item), 12, QFont::Normal, Palette::ink(), 1.3, 2);
        }
        stack.y += 6;
        stack.addSeparator(8, 0);
    }
    // Covers both ends and a sliver: the captions read 0%, 1%, 35% and 100%. The track is 6 high
    // and starts 5 lower than its 16 pixel caption, which centres it, and 235 + 170 ends at the
    // column's right inset of 15.
    for (const double fraction : {0.0, 0.01, 0.35, 1.0}) {
        auto* caption = DesignKit::label(q(Copy::Setup::sidebarGroupLabel(SessionDayGroup::day2, 3)) +
                                             QString(" %1%").arg(fraction * 100),
                                         KitFont::system(11), Palette::sub(), Qt::AlignLeft, stack.view());
        DesignKit::setFrame(caption, QRectF(15, stack.y, 200, 16));
        FlippedView* track = DesignKit::fractionTrack(170, 6, fraction, stack.view());
        DesignKit::setFrame(track, QRectF(235, stack.y + 5, 170, 6));
        stack.y += 22;
    }
    stack.addSeparator(8, 0);
    using namespace date::literals;
    const date::time_zone& shanghai = *TimeZones::namedOrLocal("Asia/Shanghai");
    // The time is 01:05 UTC, which is 09:05 in Shanghai. Sixteen hours later it is 17:05 UTC,
    // still 5 March there but already 01:05 on 6 March in Shanghai, so the second lock text
    // depends on the zone being applied.
    const Copy::Task::Date start{date::sys_days{2026_y / 3 / 5} + std::chrono::hours(1) + std::chrono::minutes(5)};
    addText(stack, q(Copy::Task::lockReason(SessionCardLock::interval(start), shanghai)), 12, QFont::Normal,
            Palette::danger(), 1.3, 4);
    addText(stack, q(Copy::Task::lockReason(SessionCardLock::nextCalendarDay(start + std::chrono::hours(16)), shanghai)),
            12, QFont::Normal, Palette::danger(), 1.3, 8);
    for (const CaptureErrorReason reason :
         {CaptureErrorReason::cameraPermissionDenied, CaptureErrorReason::cameraFormatUnsupported,
          CaptureErrorReason::cameraOutputRejected}) {
        addText(stack, q(CameraFailurePresentation::text(reason)), 12, QFont::Normal, Palette::ink(), 1.3, 6);
    }
    // Unlike the wrapped texts above, this one must stay on one line within 390 pixels, however
    // long the sentence is in either language.
    auto* elided = DesignKit::singleLineLabel(q(Copy::Setup::hingeMismatchDetail("大", "小")), KitFont::system(12),
                                              Palette::danger(), Qt::AlignLeft, stack.view());
    DesignKit::setFrame(elided, QRectF(15, stack.y, 390, 24));
    stack.y += 28;
    finish(stack, column, QPointF(0, 0), 12);
    column->resize(column->width(), stack.view()->height());
}

// The palette, the language selector and the font at the sizes pages use.
void addPaletteColumn(QWidget* window) {
    auto* column = new FlippedView(QRectF(1500, 40, 380, 1000), window);
    // The callback is empty because nothing is clicked here; only the selector's look matters.
    auto* selector = new LanguageSelector([] {}, column);
    selector->setGeometry(0, 0, 146, 30);
    const std::vector<std::pair<const char*, QColor>> colours = {
        {"blue", Palette::blue()},       {"ink", Palette::ink()},
        {"sub", Palette::sub()},         {"line", Palette::line()},
        {"card", Palette::card()},       {"surface", Palette::surface()},
        {"ok", Palette::ok()},           {"okWash", Palette::okWash()},
        {"danger", Palette::danger()},   {"dangerWash", Palette::dangerWash()},
        {"secondaryFill", Palette::secondaryFill()},
    };
    int y = 50;
    // Eleven colours at 34 pixels each take the cursor from 50 to 424. The border keeps swatches
    // visible whose colour is close to the window's background.
    for (const auto& [name, colour] : colours) {
        auto* swatch = new FlippedView(QRectF(0, y, 28, 28), column);
        swatch->setBackgroundColor(colour);
        swatch->setCornerRadius(6);
        swatch->setBorder(1, Palette::line());
        auto* caption = DesignKit::singleLineLabel(QString("%1  %2").arg(name, colour.name()), KitFont::system(12),
                                                   Palette::ink(), Qt::AlignLeft, column);
        DesignKit::pin(caption, QRectF(40, y, 300, 28));
        y += 34;
    }
    y += 10;
    const QString sample = q(Copy::pick("采集 Collection 0123 📹🎯🗑📄✍️", "Collection 采集 0123 📹🎯🗑📄✍️"));
    // The sample mixes Chinese, Latin, digits and emoji, so a missing fallback font shows at every
    // size. The 24 lines add 4 * (16 + 18 + 20 + 21 + 23 + 28) = 504 to a start of 434 and end at
    // 938, inside the column's 1000.
    for (const double size : {9.5, 11.0, 12.0, 13.0, 14.0, 17.0}) {
        for (const QFont::Weight weight : {QFont::Normal, QFont::Medium, QFont::DemiBold, QFont::Bold}) {
            auto* line = DesignKit::label(QString("%1 px w%2  ").arg(size).arg(static_cast<int>(weight)) + sample,
                                          KitFont::system(size, weight), Palette::ink(), Qt::AlignLeft, column);
            DesignKit::setFrame(line, QRectF(0, y, 380, std::ceil(size * 1.6)));
            y += static_cast<int>(std::ceil(size * 1.6));
        }
    }
}

// An ASSERT in here leaves only this function, so the caller still goes on to the other language;
// the child's run is reported as failed all the same.
void writeKitScreenshot(AppLanguage language, const std::string& fileName) {
    // Must come before the columns are added, since they fetch their texts while they are being
    // built.
    LanguageScope scope(language);
    QWidget window;
    window.setObjectName("kit-showcase");
    window.setWindowTitle("kit");
    window.setGeometry(0, 0, 1920, 1080);
    window.setAutoFillBackground(true);
    QPalette canvas = window.palette();
    canvas.setColor(QPalette::Window, Palette::surface());
    window.setPalette(canvas);
    // The columns span 40 to 440, 480 to 1000, 1040 to 1460 and 1500 to 1880, with 40 pixels
    // between them and at the edges. They are added before show(), because Qt does not show a
    // child given to an already visible parent by itself.
    addIdentityCard(&window);
    addConsentDocument(&window);
    addWorkspaceColumn(&window);
    addPaletteColumn(&window);

    window.show();
    window.activateWindow();
    // The state is checked first because the event may have arrived already, and waiting for
    // another could run into the time limit. A window that isn't exposed has no pixels on the
    // server to grab.
    if (!window.windowHandle()->isExposed()) {
        ASSERT_TRUE(waitForEvent(window.windowHandle(), QEvent::Expose));
    }
    if (!window.isActiveWindow()) {
        ASSERT_TRUE(waitForEvent(&window, QEvent::WindowActivate));
    }
    // Qt gives the keyboard focus only within the active window, hence the wait above. The repaint
    // draws the focused look at once, since no event loop runs between here and the grab.
    window.findChild<ZoruzoTextField*>("kit-focused-field")->setFocus();
    window.repaint();

    // Reads the pixels back from the X server instead of rendering the widget a second time, so
    // the picture shows what really reached the screen.
    const QPixmap shot = window.screen()->grabWindow(window.winId());
    ASSERT_EQ(shot.size(), QSize(1920, 1080));
    std::filesystem::create_directories(ScreenshotSupport::folder());
    ASSERT_TRUE(shot.save(QString::fromStdString((ScreenshotSupport::folder() / fileName).string())));
}

}  // namespace

TEST(KitScreenshots, BothLanguagesOnARealXServer) {
    // The child must return from this branch; going on would start another server and another
    // child.
    if (std::getenv(kitChildRole)) {
        QApplication& application = guiTestApplication();
        // On another Qt platform, such as offscreen, the pictures would not come from the X server
        // and would prove nothing.
        ASSERT_EQ(QGuiApplication::platformName(), "xcb");
        Palette::installLightAppearance(application);
        writeKitScreenshot(AppLanguage::chinese, "kit-zh.png");
        writeKitScreenshot(AppLanguage::english, "kit-en.png");
        return;
    }
    XvfbServer xvfb;
    ASSERT_FALSE(xvfb.displayName().empty()) << "Xvfb could not be started here";
    // Pictures from an earlier run are removed first, or a child that wrote nothing could pass on
    // the old ones. A file that isn't there is no error for remove.
    for (const char* name : {"kit-zh.png", "kit-en.png"}) std::filesystem::remove(ScreenshotSupport::folder() / name);
    // The second argument has to be this test's own full name, because the child runs just that
    // test. Renaming the test means changing the string too.
    EXPECT_EQ(ScreenshotSupport::runSelfOnDisplay(xvfb.displayName(), "KitScreenshots.BothLanguagesOnARealXServer",
                                                  kitChildRole),
              0);

    std::vector<QImage> shots;
    for (const char* name : {"kit-zh.png", "kit-en.png"}) {
        SCOPED_TRACE(name);
        const QImage shot(QString::fromStdString((ScreenshotSupport::folder() / name).string()));
        // A missing or unreadable file gives a null image of size 0x0 and ends the test here, so
        // both entries of shots exist when they are compared at the end.
        ASSERT_EQ(shot.size(), QSize(1920, 1080));
        // The brand mark's blue came back from the server: something was drawn.
        EXPECT_EQ(shot.pixelColor(40 + 26 + 5, 40 + 26 + 17).rgb(), Palette::blue().rgb());
        shots.push_back(shot);
    }
    // QImage compares the contents, so equal pictures mean that the language was not applied to
    // either the texts or the window.
    EXPECT_NE(shots[0], shots[1]) << "the two languages look the same";
}
