/*
 * Builds the design kit's widgets for real and reads back their geometry, colours, shown text and,
 * for the focus rings, drawn pixels. The fixtures start the shared GUI application in SetUp,
 * because Qt widgets cannot be made before it; the one plain test at the end starts it itself.
 * Expected sizes are fixed numbers or come from QFontMetricsF on the font in use. Widgets from the
 * kit's factories have no parent, so the tests own them through unique_ptr. Case names reach the
 * failure output through SCOPED_TRACE or the test's own name.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <QFontInfo>
#include <QGlyphRun>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QRawFont>
#include <QScrollBar>
#include <QTextDocument>
#include <QTextLayout>

#include "DavivEruZiv/DesignKit/BottomUpFrame.h"
#include "DavivEruZiv/DesignKit/CardBackgroundView.h"
#include "DavivEruZiv/DesignKit/DesignKit.h"
#include "DavivEruZiv/DesignKit/FlippedView.h"
#include "DavivEruZiv/DesignKit/KitFont.h"
#include "DavivEruZiv/DesignKit/Palette.h"
#include "DavivEruZiv/DesignKit/SingleLineLabel.h"
#include "DavivEruZiv/DesignKit/VerticalStack.h"
#include "DavivEruZiv/DesignKit/WrappingCheckbox.h"
#include "DavivEruZiv/DesignKit/WrappingLabel.h"
#include "DavivEruZiv/DesignKit/ZoruzoButton.h"
#include "DavivEruZiv/DesignKit/ZoruzoPopUp.h"
#include "DavivEruZiv/DesignKit/ZoruzoTextField.h"
#include "DavivEruZiv/Windows/PlainTextAlert.h"
#include "GuiTestApplication.h"

// Colours read as "#aarrggbb" in failures.
static void PrintTo(const QColor& color, std::ostream* out) { *out << color.name(QColor::HexArgb).toStdString(); }

namespace {

class DesignKitTest : public ::testing::Test {
protected:
    // Runs before each test, so guiTestApplication() has to bear repeated calls in one process: Qt
    // allows just one application object at a time.
    void SetUp() override { guiTestApplication(); }
};

QRect frameOf(const QWidget* widget) { return widget->geometry(); }

}  // namespace

// The fill is the fraction of the 200 pixel track, held between the track's height and its width:
// 0.01 gives 2, raised to 8, and 1.5 gives 300, cut to 200. Zero, negative and NaN fractions give
// no fill. NaN needs its own row because it compares false with every bound, so a clamp alone does
// not catch it.
TEST_F(DesignKitTest, FractionTrackFillsAtLeastADotAndNeverMoreThanTheTrack) {
    struct Case {
        const char* name;
        double fraction;
        int fillWidth;  // 0: no fill view at all
    };
    const Case cases[] = {
        {"a tiny fraction shows a dot as wide as the track is high", 0.01, 8},
        {"half", 0.5, 100},
        {"zero shows the bare track", 0, 0},
        {"negative", -0.3, 0},
        {"not a number", std::numeric_limits<double>::quiet_NaN(), 0},
        {"above one spans the whole width", 1.5, 200},
        {"infinity spans the whole width", std::numeric_limits<double>::infinity(), 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<FlippedView> track(DesignKit::fractionTrack(200, 8, c.fraction));
        EXPECT_EQ(frameOf(track.get()), QRect(0, 0, 200, 8));
        EXPECT_EQ(track->backgroundColor(), Palette::line());
        EXPECT_EQ(track->cornerRadius(), 4);
        const auto fills = track->findChildren<FlippedView*>();
        // No fill means no child view at all, not one of zero width. The loop moves on here
        // because front() must not be called on an empty list.
        if (c.fillWidth == 0) {
            EXPECT_TRUE(fills.isEmpty());
            continue;
        }
        ASSERT_EQ(fills.size(), 1);
        EXPECT_EQ(frameOf(fills.front()), QRect(0, 0, c.fillWidth, 8));
        EXPECT_EQ(fills.front()->backgroundColor(), Palette::blue());
        // The fill has the track's own radius, so at its least width it is a round dot: 8 wide, 8
        // high, radius 4.
        EXPECT_EQ(fills.front()->cornerRadius(), 4);
    }
}

// The expected width is worked out from the same font: the text's advance rounded up, plus 20, so
// an advance of 41.2 gives 42 + 20 = 62 and an empty text gives 20. A height of 22 gives a radius
// of 11, which makes the ends half circles.
TEST_F(DesignKitTest, PillIsItsTextWidthPlusTwentyWithTheTextCentred) {
    const QFont font = KitFont::system(9.5, QFont::DemiBold);
    for (const QString& text : {QString(), QStringLiteral("系统指定"), QStringLiteral("Assigned")}) {
        SCOPED_TRACE(text.toStdString());
        std::unique_ptr<FlippedView> pill(DesignKit::pill(text, font, Palette::blue(), Palette::okWash(), 22));
        EXPECT_EQ(pill->objectName(), "design-pill");
        const int expectedWidth = static_cast<int>(std::ceil(QFontMetricsF(font).horizontalAdvance(text))) + 20;
        EXPECT_EQ(frameOf(pill.get()), QRect(0, 0, expectedWidth, 22));
        EXPECT_EQ(pill->cornerRadius(), 11);
        auto* label = pill->findChild<SingleLineLabel*>();
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->text(), text);
        EXPECT_EQ(label->alignment(), Qt::AlignHCenter);
        EXPECT_EQ(label->shownText(), text) << "a pill never cuts its own text";
        const QRect line = frameOf(label);
        EXPECT_EQ(line.width(), expectedWidth);
        // QRect::center() is a whole number taken from inclusive edges: a rectangle 22 high from 0
        // has its bottom at 21 and its centre at 10, not 11. The tolerance of 1 allows for that.
        EXPECT_NEAR(line.center().y(), 11, 1) << "centred vertically";
    }
    std::unique_ptr<FlippedView> empty(DesignKit::pill("", KitFont::system(13), Palette::ink(), Palette::line(), 20));
    EXPECT_EQ(empty->width(), 20);
}

// At a size of 34 the dot is 12 wide with 11 on either side: 11 + 12 + 11 = 34. Its radius of 6 is
// half its width, so it is a circle.
TEST_F(DesignKitTest, BrandMarkScalesItsCornerAndDot) {
    std::unique_ptr<FlippedView> mark(DesignKit::brandMark(34));
    EXPECT_EQ(mark->objectName(), "design-brand-mark");
    EXPECT_EQ(frameOf(mark.get()), QRect(0, 0, 34, 34));
    EXPECT_EQ(mark->cornerRadius(), 9);
    EXPECT_EQ(mark->backgroundColor(), Palette::blue());
    auto* dot = mark->findChild<FlippedView*>("design-brand-mark-dot");
    ASSERT_NE(dot, nullptr);
    EXPECT_EQ(frameOf(dot), QRect(11, 11, 12, 12));
    EXPECT_EQ(dot->cornerRadius(), 6);
    EXPECT_EQ(dot->backgroundColor(), QColor(Qt::white));
}

// The stack is 400 wide with a margin of 14 on both sides and its cursor at 50. An indent moves
// only the left edge: 14 + 10 = 24, which leaves 400 - 24 - 14 = 362 for the line. The cursor then
// moves by the 1 pixel line and the gap: 50 + 1 + 4 = 55.
TEST_F(DesignKitTest, SeparatorsSitAtTheCursorAndMoveItDown) {
    struct Case {
        const char* name;
        double gap;
        double indent;
        QRect line;
        double yAfter;
    };
    const Case cases[] = {
        {"no indent", 9, 0, QRect(14, 50, 372, 1), 60},
        {"indented", 4, 10, QRect(24, 50, 362, 1), 55},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VerticalStack stack(400, 14, 50);
        std::unique_ptr<FlippedView> document(stack.view());
        EXPECT_EQ(frameOf(document.get()), QRect(0, 0, 400, 0));
        stack.addSeparator(c.gap, c.indent);
        const auto* line = document->findChild<FlippedView*>("design-separator");
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(frameOf(line), c.line);
        EXPECT_EQ(line->backgroundColor(), Palette::line());
        EXPECT_EQ(stack.y, c.yAfter);
    }
}

// A bottom-up frame measures y from the container's lower edge, so its top-down y is the
// container's height less that y and the frame's own height: 600 - 22 - 26 = 552. A frame that
// fills its container stays at 0.
TEST_F(DesignKitTest, BottomUpFramesTurnIntoTopDownOnes) {
    EXPECT_EQ(BottomUpFrame::topDown(QRectF(26, 22, 468, 26), 600), QRectF(26, 552, 468, 26));
    EXPECT_EQ(BottomUpFrame::topDown(QRectF(0, 0, 400, 420), 420), QRectF(0, 0, 400, 420));
    CardBackgroundView card(QRectF(0, 0, 400, 420));
    QWidget* child = new QWidget(&card);
    // 420 - 372.5 - 34 = 13.5, which lands on pixel 14 while the size stays 34 by 34. The
    // container's height has to be passed in, as y cannot be turned over without it.
    BottomUpFrame::place(child, QRectF(33, 372.5, 34, 34), card.height());
    EXPECT_EQ(frameOf(child), QRect(33, 14, 34, 34));
    EXPECT_EQ(card.fill(), Palette::card());
}

TEST_F(DesignKitTest, PinCentresOneLineAndNeverGrowsPastTheRectangle) {
    QLabel field;
    field.setFont(KitFont::system(13));
    const QFontMetricsF metrics(field.font());
    const int line = static_cast<int>(std::ceil(metrics.ascent() + metrics.descent()));
    DesignKit::pin(&field, QRectF(10, 100, 200, 40));
    EXPECT_EQ(field.geometry().height(), line);
    // The rectangle runs from 100 to 140, so its middle is 120. QRect::center() works on inclusive
    // pixel edges and comes out half a pixel too small, which the 0.5 makes up for.
    EXPECT_NEAR(field.geometry().center().y() + 0.5, 120, 1);
    EXPECT_EQ(field.geometry().x(), 10);
    EXPECT_EQ(field.geometry().width(), 200);
    DesignKit::pin(&field, QRectF(0, 0, 50, 6));
    EXPECT_EQ(field.geometry(), QRect(0, 0, 50, 6)) << "a rectangle lower than the line gives its own height";
}

// Empty text measures 0 even at a good width, and real text measures 0 at a width that can hold
// nothing. NaN is listed beside 0 and -20 because a check for width <= 0 is false for it.
TEST_F(DesignKitTest, HeightIsZeroForNothingToMeasure) {
    const QFont font = KitFont::system(13);
    EXPECT_EQ(DesignKit::height("", font, 300, 1.4), 0);
    for (const double width : {0.0, -20.0, std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_EQ(DesignKit::height("采集 text", font, width, 1.4), 0) << width;
    }
}

// A wrapping label as high as the measured height shows every line: it has
// nothing left to scroll, and three pixels less would hide the last line.
struct LabelCase {
    const char* name;
    QString text;
    double pixels;
    double width;
    // Line height as a multiple of the font's own. The measurement and the label must get the same
    // value, or the measured height would not match what the label lays out.
    double multiple;
};

void PrintTo(const LabelCase& c, std::ostream* out) { *out << c.name; }

class MeasuredLabel : public ::testing::TestWithParam<LabelCase> {
protected:
    void SetUp() override { guiTestApplication(); }
};

// Measures the text, gives a real label exactly that height and asks the laid-out document whether
// it fits; then does the same three pixels lower. The measurement is so held from both sides: one
// too small fails the first half, one too generous the second.
TEST_P(MeasuredLabel, ShowsEveryLine) {
    const LabelCase& c = GetParam();
    const QFont font = KitFont::system(c.pixels);
    const double measured = DesignKit::height(c.text, font, c.width, c.multiple);
    ASSERT_GT(measured, 0);
    EXPECT_GT(measured, 2 * QFontMetricsF(font).height()) << "the case should wrap";

    std::unique_ptr<WrappingLabel> label(DesignKit::wrappingLabel(c.text, font, Palette::sub(), c.multiple, Qt::AlignLeft));
    DesignKit::setFrame(label.get(), QRectF(0, 0, c.width, measured));
    // Showing the label delivers its pending resize, so the document and viewport sizes read below
    // belong to the new frame.
    label->show();
    EXPECT_LE(label->document()->size().height(), label->viewport()->height());
    EXPECT_EQ(label->verticalScrollBar()->maximum(), 0);
    // idealWidth() is the width the laid-out lines really use. The URL in one of the cases would
    // exceed 120 here if it were not broken inside the word.
    EXPECT_LE(label->document()->idealWidth(), c.width) << "over-long words break instead of running out";

    DesignKit::setFrame(label.get(), QRectF(0, 0, c.width, measured - 3));
    EXPECT_GT(label->document()->size().height(), label->viewport()->height())
        << "the measurement is tight, not merely generous";
}

// The last argument makes each case's name a part of the test's name, so the names must differ and
// hold only letters, digits and underscores, as GoogleTest demands. The texts cover Chinese, which
// may break between characters, English, which breaks between words, a URL longer than its line
// followed by an empty line, and emoji from another font.
INSTANTIATE_TEST_SUITE_P(
    DesignKit, MeasuredLabel,
    ::testing::Values(
        LabelCase{"Chinese",
                  QStringLiteral("请先勾选上面的确认项。本次任务将按分配给你的采集卡逐组完成。"
                                 "每组会采集面部视频与屏幕注视位置，并上传至安全存储。"),
                  13, 160, 1.4},
        LabelCase{"English",
                  QStringLiteral("Camera access is denied. Make sure your account may use the camera (usually the "
                                 "video group), then retry."),
                  12, 180, 1.35},
        LabelCase{"Mixed",
                  QStringLiteral("摄像头不支持所需录制规格（1080p 或 720p、30fps）。The camera cannot record at 1080p "
                                 "or 720p, 30fps. 请复制诊断信息联系负责人。"),
                  13, 348, 1.4},
        LabelCase{"LongWordAndLineBreaks",
                  QStringLiteral("https://collect.example.org/participants/0123456789abcdef0123456789abcdef\n\n"
                                 "第二段 second paragraph"),
                  11, 120, 1.2},
        LabelCase{"ConsentMarks",
                  QStringLiteral("📹 采集内容 🎯 数据用途 🗑 保留与删除 📄 主体、跨境与授权 ✍️ 签署 "
                                 "📹 What is collected 🎯 Data use"),
                  13, 150, 1.15}),
    [](const ::testing::TestParamInfo<LabelCase>& param) { return std::string(param.param.name); });

// Tags must show as typed: read as HTML, the text would lose them in toPlainText(). A later
// setStyledText() replaces the whole text and does not add to it.
TEST_F(DesignKitTest, WrappingLabelIsSelectablePlainTextWithoutBackground) {
    std::unique_ptr<WrappingLabel> label(
        DesignKit::wrappingLabel("<b>x</b> & y", KitFont::system(13), Palette::sub(), 1.4, Qt::AlignLeft));
    EXPECT_EQ(label->document()->toPlainText(), "<b>x</b> & y");
    EXPECT_TRUE(label->isReadOnly());
    EXPECT_TRUE(label->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_FALSE(label->viewport()->autoFillBackground());
    label->setStyledText(DesignKit::styledText("new", KitFont::system(12), Palette::danger(), 1.35, Qt::AlignLeft));
    EXPECT_EQ(label->document()->toPlainText(), "new");
}

// Qt's labels and tool tips guess by default whether a text is rich, so text with tags is sent
// through several ways onto the screen. Taken as HTML, it would turn bold or italic and lose its
// tags.
TEST_F(DesignKitTest, PlainTextEverywhere) {
    std::unique_ptr<QLabel> label(DesignKit::label("<b>x</b>", KitFont::system(17, QFont::Bold), Palette::ink(), Qt::AlignLeft));
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_EQ(label->text(), "<b>x</b>");

    QWidget tipped;
    DesignKit::setPlainToolTip(&tipped, "<b>x</b> & y");
    // A tool tip has no text format to set, so the text is kept plain by escaping it into HTML,
    // where the tags show as letters.
    EXPECT_EQ(tipped.toolTip(), Qt::convertFromPlainText("<b>x</b> & y", Qt::WhiteSpaceNormal));
    EXPECT_TRUE(tipped.toolTip().contains("&lt;b&gt;x&lt;/b&gt; &amp; y"));

    // Every "&" is doubled on its own, so a pair becomes four. Qt draws each doubled "&" as one
    // and takes no shortcut from it.
    EXPECT_EQ(DesignKit::escapedMnemonic("Save & quit && more"), "Save && quit &&&& more");

    QMessageBox box;
    PlainTextAlert::setTexts(box, "<b>title</b>", "<i>message</i>");
    QPushButton* button = PlainTextAlert::addButton(box, "Copy & quit", QMessageBox::AcceptRole);
    // These are Qt's own object names for the labels of a message box's main and informative text.
    // The second label exists only once an informative text is set, so setTexts() has to come
    // first.
    for (const char* name : {"qt_msgbox_label", "qt_msgbox_informativelabel"}) {
        auto* shown = box.findChild<QLabel*>(name);
        ASSERT_NE(shown, nullptr) << name;
        EXPECT_EQ(shown->textFormat(), Qt::PlainText) << name;
    }
    EXPECT_EQ(box.informativeText(), "<i>message</i>");
    EXPECT_EQ(button->text(), "Copy && quit");
    EXPECT_TRUE(button->shortcut().isEmpty());
}

TEST_F(DesignKitTest, SingleLineLabelCentresAndCutsAtTheTail) {
    std::unique_ptr<SingleLineLabel> label(
        DesignKit::singleLineLabel("Uploading session 12 of the plan", KitFont::system(13), Palette::ink(), Qt::AlignLeft));
    // The font's height rounded up. A height of 16.4 would count as 17 and put the text rectangle
    // at (40 - 17) / 2 = 11.5; the rectangle keeps the half pixel.
    const double line = std::ceil(QFontMetricsF(label->font()).height());
    label->setGeometry(0, 0, 400, 40);
    EXPECT_EQ(label->shownText(), label->text());
    EXPECT_EQ(label->textRect(), QRectF(0, (40 - line) / 2, 400, line));
    label->setGeometry(0, 0, 80, 8);
    EXPECT_TRUE(label->shownText().endsWith(QChar(0x2026))) << label->shownText().toStdString();
    // Without its last character, the ellipsis, the shown text must be the beginning of the whole
    // text.
    EXPECT_TRUE(label->text().startsWith(label->shownText().chopped(1)));
    EXPECT_EQ(label->textRect(), QRectF(0, 0, 80, 8)) << "a lower rectangle is used whole";
}

namespace {

const QString longChoice = "Plain wall or simple background";

// A one-line pop-up too narrow for `longChoice`, which it holds chosen beside
// "Desk", shown as a participant sees it: a hidden control gets its resize
// only when shown.
void showNarrowPopUp(ZoruzoPopUp& popUp) {
    popUp.setFont(KitFont::system(12));
    popUp.addItems({longChoice, "Desk"});
    popUp.resize(120, 26);
    popUp.show();
}

}  // namespace

// The tool tip depends on both the chosen value and the width, and is there only while the value
// is cut. The test goes from the cut value to a short one, then back to the long one in a wider
// control, so setCurrentIndex() and resize() must each leave the tool tip up to date.
TEST_F(DesignKitTest, PopUpCutsAChosenValueWithAnEllipsisAndKeepsItWholeInItsToolTip) {
    const QString& longValue = longChoice;
    ZoruzoPopUp popUp;
    showNarrowPopUp(popUp);
    // Makes sure that the font in use really makes the long choice too wide; otherwise the checks
    // below would prove nothing.
    ASSERT_LT(popUp.valueRoom(), QFontMetricsF(popUp.font()).horizontalAdvance(longValue));
    EXPECT_FALSE(popUp.showsEveryItemWhole());
    EXPECT_TRUE(popUp.shownText().endsWith(QChar(0x2026))) << popUp.shownText().toStdString();
    EXPECT_TRUE(longValue.startsWith(popUp.shownText().chopped(1)));
    EXPECT_TRUE(popUp.toolTip().contains(longValue)) << popUp.toolTip().toStdString();

    popUp.setCurrentIndex(1);
    EXPECT_EQ(popUp.shownText(), "Desk");
    EXPECT_TRUE(popUp.toolTip().isEmpty()) << "a value shown whole needs no tool tip";

    popUp.setCurrentIndex(0);
    popUp.resize(400, 26);
    EXPECT_TRUE(popUp.showsEveryItemWhole());
    EXPECT_EQ(popUp.shownText(), longValue);
    EXPECT_TRUE(popUp.toolTip().isEmpty()) << "widened, the value shows whole";
}

TEST_F(DesignKitTest, PopUpTallEnoughForItsLongestChoiceSetsTheChosenValueWholeOnLines) {
    const QString& longValue = longChoice;
    ZoruzoPopUp popUp;
    showNarrowPopUp(popUp);
    // Asked for at a width of 120, which the control keeps when it grows: another width would
    // break the lines elsewhere and need another height.
    const int height = popUp.heightShowingEveryItem(26);
    ASSERT_GT(height, 26) << "one line cannot hold the long choice";
    popUp.resize(120, height);
    const QStringList lines = popUp.shownLines();
    EXPECT_GT(lines.size(), 1);
    EXPECT_EQ(popUp.shownText(), longValue) << "broken between words, nothing left out";
    for (const QString& line : lines) {
        // A space left at a line break takes no visible room, so it is trimmed before the line is
        // measured.
        EXPECT_LE(QFontMetricsF(popUp.font()).horizontalAdvance(line.trimmed()), popUp.valueRoom())
            << line.toStdString();
    }
    EXPECT_TRUE(popUp.toolTip().isEmpty()) << "read whole, it needs no tool tip";
    EXPECT_EQ(popUp.heightShowingEveryItem(26), height) << "the height holds every choice, not only the chosen one";
}

namespace {

// A label that keeps the last characters of its text when it cuts it: the
// width is the advance of `widthOf` in the label's font, plus `extra`.
struct KeptTailCase {
    const char* name;
    QString text;
    // How many characters at the end to keep; 2 covers the " A" of the title together with its
    // space.
    qsizetype keptTail;
    QString widthOf;
    // Pixels added before the width is rounded up: 1 leaves room to spare, -1 makes it too narrow
    // for `widthOf`.
    double extra;
    QString expectedEnd;  // empty: the label cuts as it does without a kept tail
};

void PrintTo(const KeptTailCase& c, std::ostream* out) { *out << c.name; }

const QString keptTailTitle = QStringLiteral("S3 \u00B7 Time variation A");
const QString keptTailEllipsis = QString(QChar(0x2026));

class KeptTail : public ::testing::TestWithParam<KeptTailCase> {
protected:
    void SetUp() override { guiTestApplication(); }
};

}  // namespace

// There are three outcomes: the whole text when it fits; a beginning, the ellipsis and the tail
// when it does not; and the ordinary cut at the end when the tail cannot be kept. In each of them
// the shown text must fit the width.
TEST_P(KeptTail, TheTailStaysAfterTheEllipsisWhileItFits) {
    const KeptTailCase& c = GetParam();
    std::unique_ptr<SingleLineLabel> label(
        DesignKit::singleLineLabel(c.text, KitFont::system(10.5, QFont::DemiBold), Palette::ink(), Qt::AlignLeft));
    label->setKeptTail(c.keptTail);
    const QFontMetricsF metrics(label->font());
    const int width = static_cast<int>(std::ceil(metrics.horizontalAdvance(c.widthOf) + c.extra));
    label->setGeometry(0, 0, width, 20);
    const QString shown = label->shownText();
    EXPECT_LE(metrics.horizontalAdvance(shown), width) << shown.toStdString();
    // The tail gives way when its length is 0, when it is as long as the text, as with the 8
    // letters of "Baseline", or when the room is narrower than the tail itself. The result must
    // then equal Qt's own cut at the right.
    if (c.expectedEnd.isEmpty()) {
        EXPECT_EQ(shown, metrics.elidedText(c.text, Qt::ElideRight, width)) << shown.toStdString();
        return;
    }
    EXPECT_TRUE(shown.endsWith(c.expectedEnd)) << shown.toStdString();
    // indexOf() gives -1 when the text is shown whole, as in the Fits case; there is then no cut
    // to check.
    const qsizetype cut = shown.indexOf(keptTailEllipsis);
    if (cut >= 0) {
        EXPECT_GT(cut, 0) << "something of the start stays";
        EXPECT_TRUE(c.text.startsWith(shown.left(cut))) << "the start is kept as written";
        EXPECT_EQ(shown.mid(cut + 1), c.expectedEnd) << "nothing but the tail follows the cut";
    }
}

// BarelyMoreThanTheMark has just the room of one letter, a space, the ellipsis and the tail, so a
// piece of the beginning must still stay. NarrowerThanTheMark lacks the room for the tail alone.
INSTANTIATE_TEST_SUITE_P(
    DesignKit, KeptTail,
    ::testing::Values(
        KeptTailCase{"Fits", keptTailTitle, 2, keptTailTitle, 1, keptTailTitle},
        KeptTailCase{"CutBeforeTheMark", keptTailTitle, 2, QStringLiteral("S3 \u00B7 Time var"), 0,
                     QStringLiteral(" A")},
        KeptTailCase{"BarelyMoreThanTheMark", keptTailTitle, 2, QStringLiteral("S \u2026 A"), 0, QStringLiteral(" A")},
        KeptTailCase{"NarrowerThanTheMark", keptTailTitle, 2, QStringLiteral(" A"), -1, {}},
        KeptTailCase{"TailAsLongAsTheText", QStringLiteral("Baseline"), 8, QStringLiteral("Base"), 0, {}},
        KeptTailCase{"NoTail", keptTailTitle, 0, QStringLiteral("S3 \u00B7 Time var"), 0, {}},
        KeptTailCase{"Chinese", QStringLiteral("S3 \u00B7 \u65F6\u95F4\u53D8\u5316\u91C7\u96C6 A"), 2,
                     QStringLiteral("S3 \u00B7 \u65F6\u95F4"), 0, QStringLiteral(" A")}),
    [](const ::testing::TestParamInfo<KeptTailCase>& param) { return std::string(param.param.name); });

// A colour is that of the button's kind with the alpha of its enabled state, 0.4 or 1. A title set
// while the button is disabled must therefore not bring back the full alpha.
TEST_F(DesignKitTest, ButtonDimsAndKeepsItsLookAcrossTitleChanges) {
    ZoruzoButton primary("", ZoruzoButton::Kind::primary);
    EXPECT_EQ(primary.fillColor(), Palette::blue()) << "an empty title keeps its fill";
    EXPECT_EQ(primary.cornerRadius(), 9);
    EXPECT_EQ(primary.titleFont().weight(), QFont::DemiBold);
    EXPECT_EQ(QFontInfo(primary.titleFont()).pixelSize(), 14);

    primary.setEnabled(false);
    primary.setTitle("Agree & continue");
    EXPECT_EQ(primary.title(), "Agree & continue");
    EXPECT_NEAR(primary.titleColor().alphaF(), 0.4, 0.001) << "the new title keeps the disabled alpha";
    ASSERT_TRUE(primary.fillColor());
    EXPECT_NEAR(primary.fillColor()->alphaF(), 0.4, 0.001);
    // rgb() reports the colour as opaque, so this compares the colour without the dimming:
    // disabling changes the alpha and nothing else.
    EXPECT_EQ(primary.fillColor()->rgb(), Palette::blue().rgb());
    primary.setEnabled(true);
    EXPECT_NEAR(primary.titleColor().alphaF(), 1.0, 0.001);
    EXPECT_EQ(primary.titleColor().rgb(), QColor(Qt::white).rgb());

    ZoruzoButton ghost("Decline and quit", ZoruzoButton::Kind::ghost);
    EXPECT_EQ(ghost.cornerRadius(), 6);
    EXPECT_EQ(ghost.titleFont().weight(), QFont::Medium);
    ghost.setEnabled(false);
    EXPECT_FALSE(ghost.fillColor()) << "a ghost button never gets a fill";
    EXPECT_NEAR(ghost.titleColor().alphaF(), 0.4, 0.001);
    EXPECT_EQ(ghost.titleColor().rgb(), Palette::sub().rgb());
    ghost.setEnabled(true);
    EXPECT_NEAR(ghost.titleColor().alphaF(), 1.0, 0.001);

    ZoruzoButton secondary("Later", ZoruzoButton::Kind::secondary);
    EXPECT_EQ(secondary.fillColor(), Palette::secondaryFill());
    EXPECT_EQ(secondary.titleColor(), Palette::ink());

    // The button still bears "Agree & continue", which 60 pixels cannot hold at a font size of 14.
    primary.setGeometry(0, 0, 60, 38);
    EXPECT_TRUE(primary.shownTitle().endsWith(QChar(0x2026))) << primary.shownTitle().toStdString();
    EXPECT_TRUE(primary.shortcut().isEmpty()) << "\"&\" marks no shortcut";
    EXPECT_EQ(primary.cursor().shape(), Qt::PointingHandCursor);
}

TEST_F(DesignKitTest, FieldBorderFollowsFocusAndError) {
    QWidget window;
    window.resize(300, 100);
    auto* other = new QLineEdit(&window);
    auto* field = new ZoruzoTextField(&window);
    EXPECT_EQ(field->borderColor(), Palette::line()) << "at creation";
    field->setGeometry(10, 10, 280, 40);
    other->setGeometry(10, 60, 280, 30);
    window.show();
    window.activateWindow();
    // Activation reaches the window through the event loop, so the pending events have to run
    // before it counts as active.
    QCoreApplication::processEvents();
    ASSERT_TRUE(window.isActiveWindow()) << "focus needs an active window";

    EXPECT_EQ(field->inset(), QSize(12, 11));
    EXPECT_EQ(field->textMargins(), QMargins(12, 11, 12, 11));
    EXPECT_EQ(QFontInfo(field->font()).pixelSize(), 14);

    struct Step {
        const char* name;
        std::function<void()> act;
        QColor border;
    };
    // The steps are one sequence, each starting from the state the last one left, so they cannot
    // be reordered. The error colour wins over focus. Clearing it gives the resting colour even
    // while the field has the focus, and blue comes back only with the next focus-in event. Later
    // steps therefore go through the other field first: setFocus() on a widget that already has
    // the focus sends no event.
    const std::vector<Step> steps = {
        {"at rest", [&] { other->setFocus(); }, Palette::line()},
        {"focused", [&] { field->setFocus(); }, Palette::blue()},
        {"error while focused", [&] { field->setShowsErrorBorder(true); }, Palette::danger()},
        {"error cleared while focused shows rest, not focus", [&] { field->setShowsErrorBorder(false); }, Palette::line()},
        {"focus leaves", [&] { other->setFocus(); }, Palette::line()},
        {"focus again", [&] { field->setFocus(); }, Palette::blue()},
        {"return ends editing",
         [&] {
             QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
             QCoreApplication::sendEvent(field, &press);
         },
         Palette::line()},
        {"focus again after return", [&] { other->setFocus(); field->setFocus(); }, Palette::blue()},
        {"error set", [&] { field->setShowsErrorBorder(true); }, Palette::danger()},
        {"ending editing keeps the error", [&] { other->setFocus(); }, Palette::danger()},
        {"focus with the error keeps it", [&] { field->setFocus(); }, Palette::danger()},
        {"cleared", [&] { field->setShowsErrorBorder(false); other->setFocus(); }, Palette::line()},
        {"refused focus changes nothing",
         [&] {
             // Qt gives no focus to a disabled widget, so no focus-in event arrives and the border
             // stays at rest.
             field->setEnabled(false);
             field->setFocus();
             EXPECT_FALSE(field->hasFocus());
         },
         Palette::line()},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        EXPECT_EQ(field->borderColor(), step.border);
    }
}

// The kit's buttons and check boxes paint no platform focus frame: each
// draws its own ring while it has the focus, so Tab always shows where the
// keyboard is. A ring is a change of the control's picture around its edge
// (the button) or its box (the check box), and nothing else changes.
TEST_F(DesignKitTest, ButtonsAndCheckboxesShowTheKeyboardFocus) {
    QWidget window;
    window.resize(320, 200);
    // Holds the focus while each control's picture without a ring is taken.
    auto* rest = new QLineEdit(&window);
    rest->setGeometry(10, 160, 100, 30);
    auto* primary = new ZoruzoButton("Continue", ZoruzoButton::Kind::primary, &window);
    auto* secondary = new ZoruzoButton("Later", ZoruzoButton::Kind::secondary, &window);
    auto* ghost = new ZoruzoButton("Not me", ZoruzoButton::Kind::ghost, &window);
    auto* box = new WrappingCheckbox("I agree", &window);
    primary->setGeometry(10, 10, 200, 38);
    secondary->setGeometry(10, 55, 200, 34);
    ghost->setGeometry(10, 95, 200, 26);
    box->setGeometry(10, 128, 200, 24);
    window.show();
    window.activateWindow();
    QCoreApplication::processEvents();
    ASSERT_TRUE(window.isActiveWindow()) << "focus needs an active window";
    struct Case {
        const char* name;
        QWidget* control;
        QPoint onTheRing;  // a point the ring crosses
        QColor ring;
    };
    // The points are in each control's own coordinates. On the buttons, x = 100 is the middle of
    // their 200 pixels, well away from the rounded corners; the ring lies at y = 3 on the filled
    // kinds and at y = 1 on the ghost.
    const std::vector<Case> cases = {
        {"primary: white inside the blue fill", primary, {100, 3}, Qt::white},
        {"secondary: blue inside its fill", secondary, {100, 3}, Palette::blue()},
        {"ghost: blue at its edge", ghost, {100, 1}, Palette::blue()},
        {"check box: blue around the box", box, {WrappingCheckbox::boxLeft - 2, 10}, Palette::blue()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rest->setFocus();
        const QImage without = c.control->grab().toImage();
        c.control->setFocus();
        ASSERT_TRUE(c.control->hasFocus());
        const QImage with = c.control->grab().toImage();
        EXPECT_NE(with, without) << "the focus does not show";
        const QColor drawn = with.pixelColor(c.onTheRing);
        // The differences of the three channels are added up and must stay below 60, which allows
        // for blended edge pixels: 19 off in each gives 57 and passes, 20 gives 60 and fails.
        EXPECT_LT(std::abs(drawn.red() - c.ring.red()) + std::abs(drawn.green() - c.ring.green()) +
                      std::abs(drawn.blue() - c.ring.blue()),
                  60)
            << "at the ring: " << drawn.name().toStdString() << ", expected " << c.ring.name().toStdString();
        EXPECT_NE(without.pixelColor(c.onTheRing), drawn) << "the ring's place looks the same without the focus";
    }
}

TEST_F(DesignKitTest, CheckboxTitleWrapsBesideTheBoxAndTogglesOnClick) {
    const QString title = QStringLiteral("我已阅读并同意 & I have read the assigned conditions and checked the preview.");
    std::unique_ptr<WrappingCheckbox> box(DesignKit::checkbox(title));
    EXPECT_EQ(box->title(), title);
    EXPECT_TRUE(box->text().isEmpty()) << "no shortcut from the \"&\"";
    EXPECT_TRUE(box->isCheckable());
    EXPECT_FALSE(box->isChecked());
    EXPECT_EQ(QFontInfo(box->styledTitle().font).pixelSize(), 12);
    EXPECT_EQ(box->styledTitle().lineHeightMultiple, 1.3);
    EXPECT_EQ(box->styledTitle().color, Palette::ink());

    const double width = 220;
    // The title wraps in what the box leaves of the 220 pixels, so its height is measured at that
    // smaller width.
    const double needed = DesignKit::height(title, box->styledTitle().font, width - WrappingCheckbox::textOffset, 1.3);
    DesignKit::setFrame(box.get(), QRectF(0, 0, width, needed));
    box->show();

    int toggles = 0;
    QObject::connect(box.get(), &QAbstractButton::toggled, [&toggles] { ++toggles; });
    // The button toggles on a release that follows a press on it, so both events are sent. The
    // release names no button as still held, since the left one has just gone up.
    const auto clickAt = [&](QPointF at) {
        QMouseEvent press(QEvent::MouseButtonPress, at, box->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(box.get(), &press);
        QMouseEvent release(QEvent::MouseButtonRelease, at, box->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                            Qt::NoModifier);
        QCoreApplication::sendEvent(box.get(), &release);
    };
    clickAt(QPointF(150, needed - 6));  // on the last line of the title
    EXPECT_TRUE(box->isChecked());
    clickAt(QPointF(7, 7));  // on the box
    EXPECT_FALSE(box->isChecked());
    EXPECT_EQ(toggles, 2);
}

TEST(KitFont, SizesAreLogicalPixelsAndHanIsDrawnInSimplifiedChinese) {
    guiTestApplication();
    // 12 pixels at 96 dots per inch are 12 * 72 / 96 = 9 points.
    EXPECT_DOUBLE_EQ(KitFont::system(12).pointSizeF(), 9.0);
    EXPECT_EQ(QFontInfo(KitFont::system(12)).pixelSize(), 12);
    EXPECT_EQ(QFontInfo(KitFont::system(16)).pixelSize(), 16);

    // Which face draws each piece of a text is what the glyph runs report.
    const auto facesDrawing = [](const QString& text) {
        // Glyph runs exist only once a line has been laid out between beginLayout() and
        // endLayout().
        QTextLayout layout(text, KitFont::system(13));
        layout.beginLayout();
        layout.createLine();
        layout.endLayout();
        std::vector<std::pair<QString, bool>> faces;  // family, every glyph found
        for (const QGlyphRun& run : layout.glyphRuns()) {
            bool found = !run.glyphIndexes().isEmpty();
            // Glyph 0 is what a font gives for a character it lacks, so a run counts as found only
            // if it has glyphs and none of them is 0.
            for (const quint32 glyph : run.glyphIndexes()) found = found && glyph != 0;
            faces.emplace_back(run.rawFont().familyName(), found);
        }
        return faces;
    };
    for (const QString& han : {QStringLiteral("采集内容"), QStringLiteral("复制诊断信息"), QStringLiteral("开合角")}) {
        const auto faces = facesDrawing(han);
        // One run means that one face drew the whole text; a character missing from it would come
        // from a fallback font and add a run.
        ASSERT_EQ(faces.size(), 1u) << han.toStdString();
        // Chinese, Japanese and Korean share these code points but draw some of them differently,
        // so it matters which regional family is picked.
        EXPECT_EQ(faces.front().first, "Noto Sans CJK SC") << han.toStdString();
        EXPECT_TRUE(faces.front().second);
    }
    for (const QString& mark : {QStringLiteral("📹"), QStringLiteral("🎯"), QStringLiteral("🗑"), QStringLiteral("📄")}) {
        const auto faces = facesDrawing(mark);
        ASSERT_EQ(faces.size(), 1u) << mark.toStdString();
        EXPECT_EQ(faces.front().first, "Noto Color Emoji") << mark.toStdString() << " install fonts-noto-color-emoji";
        EXPECT_TRUE(faces.front().second) << mark.toStdString();
    }
    // The writing hand has a monochrome glyph in the Latin face; any glyph will do.
    for (const auto& [face, found] : facesDrawing(QStringLiteral("✍️"))) EXPECT_TRUE(found) << face.toStdString();
}
