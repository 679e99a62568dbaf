/*
 * Checks the view that draws the collection pages, mostly by setting a CollectorDisplayState,
 * grabbing the widget as an image and comparing single pixels or counting those of one colour. The
 * state alone decides between target, countdown and text pages, and with them the pointer, the
 * corner control, the camera preview and the meaning of keys. A presentation hook may rewrite a
 * state before it is stored. The pure drawing arithmetic is checked without a widget.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "DivorCaptureEngine/TargetWindowView.h"
#include "DivorCaptureEngine/tests/QtTestApplication.h"

namespace {

// Sample points are derived from this size and used directly as image coordinates, which holds
// only while one widget unit is one image pixel.
constexpr int W = 1920;
constexpr int H = 1080;

// Gives each test a fresh view of fixed size, with the application created first. The view is not
// shown here, so tests that ask isVisible() have to call show() themselves.
class TargetWindowViewTest : public ::testing::Test {
protected:
    void SetUp() override { view.resize(W, H); }

    // grab() paints the view together with its children and works without showing it. The fixed
    // RGB format leaves no transparency to consider when comparing pixels.
    QImage render() { return view.grab().toImage().convertToFormat(QImage::Format_RGB32); }

    // Members are initialised in the order they are declared, so this has to stay above the view:
    // Qt ends the program when a widget is built without a QApplication.
    bool applicationReady = (ensureQtApplication(), true);  // before any widget
    TargetWindowView view;
};

// Compares channel by channel and ignores alpha. The default tolerance of 6 absorbs rounding and
// the small colour step at the end of a gradient.
bool near(QColor actual, QColor expected, int tolerance = 6) {
    return std::abs(actual.red() - expected.red()) <= tolerance &&
           std::abs(actual.green() - expected.green()) <= tolerance &&
           std::abs(actual.blue() - expected.blue()) <= tolerance;
}

std::string describe(QColor colour) {
    return "rgb(" + std::to_string(colour.red()) + "," + std::to_string(colour.green()) + "," +
           std::to_string(colour.blue()) + ")";
}

// A macro and not a function, so that a failure is reported at the line of the test that used it.
// Its arguments are evaluated several times and must have no side effects.
#define EXPECT_COLOUR(image, x, y, expected)                                                        \
    EXPECT_TRUE(near((image).pixelColor((x), (y)), (expected)))                                     \
        << "at (" << (x) << "," << (y) << ") " << describe((image).pixelColor((x), (y))) << " vs " \
        << describe(expected)

// Describes a valid recording frame without a countdown, so the target is drawn and neither the
// number nor the progress strip is. The default secondsSinceChange of 999 keeps the transition
// guide away too.
CollectorDisplayState targetState(BackgroundSpec background, double x = 0.25, double y = 0.75) {
    CollectorDisplayState state;
    state.screenPhase = CollectorScreenPhase::recording;
    state.mode = "grid";
    state.trajectoryPhase = "fixation";
    state.isValid = true;
    state.targetX = x;
    state.targetY = y;
    state.background = std::move(background);
    return state;
}

// One page of the window, and what the view is expected to do there.
template <typename Expected>
struct PageCase {
    std::string name;
    CollectorScreenPhase phase;
    std::optional<int> countdown;
    Expected expected;
};

// Shows the pages in turn, checking each with `check`.
template <typename Expected, typename Check>
void walkPages(TargetWindowView& view, const std::vector<PageCase<Expected>>& pages, Check check) {
    for (const PageCase<Expected>& page : pages) {
        SCOPED_TRACE(page.name);
        // A new state for each page, while the view stays the same. What a page shows may thus
        // depend wrongly on the page before it, and the order of the list is part of the test.
        CollectorDisplayState state;
        state.screenPhase = page.phase;
        state.countdownValue = page.countdown;
        view.setState(state);
        check(page.expected);
    }
}

const QColor black(Qt::black);
const QColor white(Qt::white);
const QColor darkGrey(85, 85, 85);
const QColor teal(20, 140, 150);
const QColor plum(150, 40, 120);

struct BackgroundCase {
    std::string name;
    BackgroundSpec background;
    // Pixels sampled well away from the target, with the colour each must show.
    std::vector<std::pair<QPoint, QColor>> samples;
};

// GoogleTest finds this through the type's namespace and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const BackgroundCase& c, std::ostream* out) { *out << c.name; }

class BackgroundPainting : public TargetWindowViewTest, public ::testing::WithParamInterface<BackgroundCase> {};

// Samples the background first, then walks outwards from the target's centre. With the default
// position 0.25, 0.75 the centre is at pixel 480, 810, and the colours by distance are white at 0,
// red at 7, black at 12, orange at 18, black at 23 and white at 28.
TEST_P(BackgroundPainting, PaintsTheKindsColoursAndTheTargetOverThem) {
    const BackgroundCase& c = GetParam();
    view.setState(targetState(c.background));
    const QImage image = render();
    for (const auto& [point, colour] : c.samples) EXPECT_COLOUR(image, point.x(), point.y(), colour);
    // The target's discs: white centre, red inner disc, black rim, at the
    // target's position measured from the top edge.
    const int cx = W / 4;
    const int cy = H * 3 / 4;
    EXPECT_COLOUR(image, cx, cy, white);
    const QColor centreRed = image.pixelColor(cx + 7, cy);
    EXPECT_GT(centreRed.red(), 200);
    EXPECT_LT(centreRed.green(), 100);
    EXPECT_COLOUR(image, cx, cy - 12, black);
    EXPECT_COLOUR(image, cx - 28, cy, white);  // outer ring, no pulse at tick 0
    EXPECT_COLOUR(image, cx + 23, cy, black);
    const QColor ring = image.pixelColor(cx, cy + 18);  // orange ring
    EXPECT_GT(ring.red(), 200);
    EXPECT_GT(ring.green(), 100);
    EXPECT_LT(ring.blue(), 60);
}

// Also fixes what happens when colours are missing. A split fills each half separately, so one
// colour stays on the left and the right turns dark grey. A gradient needs both: with one colour
// it drops even that one and runs from black to dark grey. Other kinds, unknown words included,
// are flat in their first colour, or black without any.
const BackgroundCase backgroundCases[] = {
    {"white", {"white", {QColor(240, 240, 240)}}, {{{5, 5}, QColor(240, 240, 240)}, {{W - 5, H - 50}, QColor(240, 240, 240)}}},
    {"light", {"light", {QColor(199, 219, 255)}}, {{{W / 2, 10}, QColor(199, 219, 255)}}},
    {"dark_mode", {"dark_mode", {QColor(41, 43, 51)}}, {{{W - 5, 5}, QColor(41, 43, 51)}}},
    {"solid_color", {"solid_color", {teal}}, {{{W / 2, H / 2}, teal}}},
    {"black", BackgroundSpec::neutral(), {{{W / 2, H / 2}, black}}},
    {"gradient_v_first_colour_at_the_bottom", {"gradient_v", {teal, plum}}, {{{W / 2, H - 1}, teal}, {{W / 2, 0}, plum}}},
    {"gradient_h_first_colour_at_the_left", {"gradient_h", {teal, plum}}, {{{0, H / 2}, teal}, {{W - 1, H / 2}, plum}}},
    {"split_halves", {"split", {teal, plum}}, {{{W / 2 - 3, 10}, teal}, {{W / 2 + 3, 10}, plum}}},
    {"split_with_one_colour_has_a_dark_grey_right_half", {"split", {teal}}, {{{10, 10}, teal}, {{W - 10, 10}, darkGrey}}},
    {"split_without_colours_has_a_black_left_half", {"split", {}}, {{{10, 10}, black}, {{W - 10, 10}, darkGrey}}},
    {"gradient_h_with_one_colour_falls_back_to_black_to_dark_grey", {"gradient_h", {teal}}, {{{0, 10}, black}, {{W - 1, 10}, darkGrey}}},
    {"gradient_v_with_one_colour_falls_back_to_black_to_dark_grey", {"gradient_v", {plum}}, {{{W / 2, H - 1}, black}, {{W / 2, 0}, darkGrey}}},
    {"flat_kind_without_colours_is_black", {"solid_color", {}}, {{{W / 2, H / 2}, black}}},
    {"unknown_word_uses_its_first_colour", {"sepia", {plum}}, {{{W / 2, H / 2}, plum}}},
};

// The case name becomes part of the test name, so it has to be unique and may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(TargetWindowView, BackgroundPainting, ::testing::ValuesIn(backgroundCases),
                         [](const auto& testCase) { return testCase.param.name; });

// A target at 0 or 1 has its centre on the edge itself and is half cut off. For targetX 1 the
// centre is at 1920, one past the last column, so the test looks at 1919, which the white centre
// still covers.
TEST_F(TargetWindowViewTest, TargetCentreFollowsNormalisedPositionFromTheTopLeft) {
    struct Case {
        double x, y;
        QPoint pixel;
    };
    const Case cases[] = {
        {0.5, 0.0, {W / 2, 0}},            // targetY 0: the top edge
        {1.0, 0.5, {W - 1, H / 2}},        // targetX 1: the right edge
        {0.0, 1.0, {0, H - 1}},            // bottom-left corner
        {0.1, 0.2, {W / 10, H / 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
        view.setState(targetState({"solid_color", {teal}}, c.x, c.y));
        const QImage image = render();
        EXPECT_COLOUR(image, c.pixel.x(), c.pixel.y(), white);
        // Pixel 1260, 740 is far from the four targets, so it must show the plain background.
        EXPECT_COLOUR(image, W / 2 + 300, H / 2 + 200, teal);
    }
}

TEST(TargetDrawing, TransitionGuideShrinksAndFadesAndIsOtherwiseAbsent) {
    struct Case {
        std::string name;
        bool show;
        double secondsSinceChange;
        double transitionDiscard;
        std::optional<TargetDrawing::TransitionGuide> guide;
    };
    // Opacity falls in a straight line from 1 to 0 over the fade time. The radius follows as 30 +
    // 150 * opacity and the width as 3 * opacity, but at least 1. After 0.45 of 0.5 seconds the
    // opacity is 0.1, the radius 45, and the width 1 in place of 0.3. At or past the end, or with
    // a fade time of 0, there is no guide.
    const Case cases[] = {
        {"default long ago", true, 999, 0.5, std::nullopt},
        {"not asked for", false, 0, 0.5, std::nullopt},
        {"no fade time", true, 0, 0, std::nullopt},
        {"at the end of the fade", true, 0.5, 0.5, std::nullopt},
        {"at the jump", true, 0, 0.5, TargetDrawing::TransitionGuide{1, 180, 3}},
        {"half way", true, 0.25, 0.5, TargetDrawing::TransitionGuide{0.5, 105, 1.5}},
        {"late in the fade keeps a visible line", true, 0.45, 0.5, TargetDrawing::TransitionGuide{0.1, 45, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CollectorDisplayState state;
        state.showTransitionGuide = c.show;
        state.secondsSinceChange = c.secondsSinceChange;
        const auto guide = TargetDrawing::transitionGuide(state, c.transitionDiscard);
        ASSERT_EQ(guide.has_value(), c.guide.has_value());
        // Both sides are known to agree here, so no guide was expected either and there are no
        // numbers to compare.
        if (!guide) continue;
        EXPECT_NEAR(guide->opacity, c.guide->opacity, 1e-9);
        EXPECT_NEAR(guide->radius, c.guide->radius, 1e-9);
        EXPECT_NEAR(guide->lineWidth, c.guide->lineWidth, 1e-9);
    }
}

TEST(TargetDrawing, PulseStartsAtZeroAndStaysWithinFivePixels) {
    EXPECT_EQ(TargetDrawing::pulse(0), 0.0);
    // The range takes in negative ticks and stretches where the sine itself is negative, such as
    // tick 40 with sin(4) at about -0.76. A pulse that followed the bare sine would fail the lower
    // bound.
    for (int tick = -100; tick < 5000; ++tick) {
        const double p = TargetDrawing::pulse(tick);
        ASSERT_GE(p, 0.0);
        ASSERT_LE(p, 5.0);
    }
    EXPECT_NEAR(TargetDrawing::pulse(16), 5.0, 0.01);  // sin(1.6) is close to 1
}

// At the moment of the jump the ring has its full radius of 180 and full opacity, which is why it
// is sampled 180 pixels right of the centre. The row below the middle is used because the cyan
// line covers the middle rows and would hide the ring's own colour.
TEST_F(TargetWindowViewTest, GuideRingIsDrawnAroundAJustMovedTarget) {
    CollectorDisplayState state = targetState(BackgroundSpec::neutral(), 0.5, 0.5);
    state.showTransitionGuide = true;
    state.secondsSinceChange = 0;
    view.setState(state);
    QImage image = render();
    const QColor ring = image.pixelColor(W / 2 + 180, H / 2 + 1);
    EXPECT_GT(ring.red(), 200);
    EXPECT_GT(ring.green(), 150);
    EXPECT_LT(ring.blue(), 80);
    // The one-pixel cyan guide line runs through the centre to both edges
    // (antialiased across two pixel rows, hence the lower bound).
    EXPECT_GT(image.pixelColor(5, H / 2).blue(), 100);
    EXPECT_GT(image.pixelColor(W / 2, 5).blue(), 100);

    // The same state without the guide, so the pixels that were coloured above must return to the
    // background.
    state.showTransitionGuide = false;
    view.setState(state);
    image = render();
    EXPECT_COLOUR(image, W / 2 + 180, H / 2 + 1, black);
    EXPECT_COLOUR(image, 5, H / 2, black);
}

// The strip needs both the countdown mode and an invalid frame; either one alone gives none. With
// progress 0.5 the border is at half the width, so the samples at a quarter and three quarters lie
// clearly on either side of it, and the one 8 pixels up lies above the strip.
TEST_F(TargetWindowViewTest, ProgressStripOnlyBetweenSegments) {
    struct Case {
        std::string name;
        std::string mode;
        bool isValid;
        std::optional<int> countdown;
        bool strip;
    };
    const Case cases[] = {
        {"countdown frame", "countdown", false, 2, true},
        {"countdown frame marked valid", "countdown", true, 2, false},
        {"grid target, invalid", "grid", false, std::nullopt, false},
        {"pursuit target, valid", "pursuit", true, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CollectorDisplayState state = targetState(BackgroundSpec::neutral());
        state.mode = c.mode;
        state.isValid = c.isValid;
        state.countdownValue = c.countdown;
        state.progress = 0.5;
        view.setState(state);
        const QImage image = render();
        // Green over the elapsed half, dark grey over the rest, 5 pixels high.
        if (c.strip) {
            EXPECT_GT(image.pixelColor(W / 4, H - 2).green(), 150);
            EXPECT_COLOUR(image, W * 3 / 4, H - 2, QColor(46, 46, 46));
            EXPECT_COLOUR(image, W / 4, H - 8, black);
        } else {
            EXPECT_COLOUR(image, W / 4, H - 2, black);
            EXPECT_COLOUR(image, W * 3 / 4, H - 2, black);
        }
    }
}

// Counts matching pixels, for text whose exact shape depends on the font. The bounds are inclusive
// because QRect's bottom() and right() name the last row and column inside it. The area has to lie
// within the image.
int countNear(const QImage& image, QRect area, QColor colour, int tolerance = 12) {
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) count += near(image.pixelColor(x, y), colour, tolerance);
    }
    return count;
}

// The state also holds a target position in the middle of the page, so a target drawn by mistake
// would put its red disc right inside the area searched below.
TEST_F(TargetWindowViewTest, CountdownShowsTheNumberInsteadOfTheTarget) {
    CollectorDisplayState state = targetState(BackgroundSpec::neutral(), 0.5, 0.5);
    state.mode = "countdown";
    state.countdownValue = 3;
    view.setState(state);
    const QImage image = render();
    // The digit sits just above the middle; its glyph is white.
    EXPECT_GT(countNear(image, QRect(W / 2 - 40, H / 2 - 80, 80, 80), white), 200);
    // No target: nothing red anywhere around the middle.
    EXPECT_EQ(countNear(image, QRect(W / 2 - 40, H / 2 - 40, 80, 80), QColor(255, 59, 48), 40), 0);
}

// The view takes over the control and places it 24 pixels from the top and right edges: 1920 - 120
// - 24 gives x = 1776. A recording page hides it only when there is no countdown number, so the
// phase alone does not decide.
TEST_F(TargetWindowViewTest, OverlayControlIsHiddenOnlyWhileTargetsAreShown) {
    auto* control = new QLabel(QStringLiteral("EN"));
    control->setFixedSize(120, 40);
    view.setOverlayControl(control);
    // isVisible() is true only when the parents are shown as well, so without this the visible
    // cases below would fail.
    view.show();
    EXPECT_EQ(control->parentWidget(), &view);
    EXPECT_EQ(control->geometry(), QRect(W - 120 - 24, 24, 120, 40));

    walkPages<bool>(view,
                    {
                        {"preflight", CollectorScreenPhase::preflight, std::nullopt, true},
                        {"countdown", CollectorScreenPhase::recording, 3, true},
                        {"target", CollectorScreenPhase::recording, std::nullopt, false},
                        {"finishing", CollectorScreenPhase::finishing, std::nullopt, true},
                        {"result", CollectorScreenPhase::result, std::nullopt, true},
                    },
                    [control](bool visible) { EXPECT_EQ(control->isVisible(), visible); });

    // Turns null by itself when the label is destroyed, which allows checking when that happens.
    QPointer<QLabel> removed(control);
    view.setOverlayControl(nullptr);
    EXPECT_EQ(view.overlayControl(), nullptr);
    // The old control leaves the view at once but is destroyed later. A control that triggers its
    // own removal from a signal handler is thus not deleted while it is still running.
    ASSERT_TRUE(removed);
    EXPECT_NE(removed->parentWidget(), &view);
    // No event loop runs in the test, so the pending deletion has to be delivered by hand. Naming
    // the event type matters, as Qt holds deferred deletions back in a plain sendPostedEvents()
    // call.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(removed);
}

// The pointer over a moving target draws the participant's gaze to it; on
// the pages before and after a recording it is where the participant left it.
// A window whose pointer stayed hidden after the recording, or showed during
// its countdown, fails here.
TEST_F(TargetWindowViewTest, PointerIsHiddenOnlyWhileARecordingRuns) {
    auto* control = new QLabel(QStringLiteral("EN"));
    view.setOverlayControl(control);
    view.show();
    walkPages<Qt::CursorShape>(view,
                               {
                                   {"preflight", CollectorScreenPhase::preflight, std::nullopt, Qt::ArrowCursor},
                                   {"countdown", CollectorScreenPhase::recording, 3, Qt::BlankCursor},
                                   {"target", CollectorScreenPhase::recording, std::nullopt, Qt::BlankCursor},
                                   {"next target", CollectorScreenPhase::recording, std::nullopt, Qt::BlankCursor},
                                   {"finishing", CollectorScreenPhase::finishing, std::nullopt, Qt::ArrowCursor},
                                   {"result", CollectorScreenPhase::result, std::nullopt, Qt::ArrowCursor},
                                   {"preflight again", CollectorScreenPhase::preflight, std::nullopt,
                                    Qt::ArrowCursor},
                                   {"recording again", CollectorScreenPhase::recording, std::nullopt,
                                    Qt::BlankCursor},
                               },
                               [this, control](Qt::CursorShape pointer) {
                                   EXPECT_EQ(view.cursor().shape(), pointer);
                                   // A child without a cursor of its own takes over that of its
                                   // parent. A control that set one would show a pointer in the
                                   // middle of a recording.
                                   EXPECT_EQ(control->cursor().shape(), pointer) << "over the view's own control too";
                               });
}

namespace {

// The recording mark beside controls of several sizes in the top-right
// corner, during a countdown.
struct IndicatorCase {
    std::string name;
    std::string indicator;
    QSize control;
    bool keepsItsPlace;  // the control leaves the mark's own place free
};

void PrintTo(const IndicatorCase& c, std::ostream* out) { *out << c.name; }

// The mark's usual place starts 92 pixels from the right edge, at x = 1828. A control 146 wide
// starts at 1750 and covers it, so the mark has to move; one 20 wide starts at 1876 and leaves it
// free. The texts differ because their widths do, and a longer mark needs more room.
const IndicatorCase indicatorCases[] = {
    {"RecBesideASelector", "\u25CF REC", {146, 30}, false},
    {"ChineseBesideASelector", "\u25CF \u5F55\u5236", {146, 30}, false},
    {"RecBesideATallControl", "\u25CF REC", {120, 40}, false},
    {"ChineseBesideAWideControl", "\u25CF \u5F55\u5236", {400, 30}, false},
    {"RecBesideANarrowControl", "\u25CF REC", {20, 30}, true},
};

class RecordingIndicator : public TargetWindowViewTest, public ::testing::WithParamInterface<IndicatorCase> {};

// Where the page itself painted in the mark's red, without its children.
QRect indicatorRedInk(TargetWindowView& view, const QRect& area) {
    QImage page(view.size(), QImage::Format_RGB32);
    page.fill(Qt::black);
    // Leaving out the flag for drawing children keeps the control off the image, so ink lying
    // underneath it is found and not hidden by it.
    view.render(&page, QPoint(), QRegion(), QWidget::DrawWindowBackground);
    // Starts empty and grows to the smallest rectangle around the pixels found, since uniting an
    // empty rectangle with another gives the other.
    QRect ink;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c = page.pixelColor(x, y);
            // Accepts any shade in which red is more than twice green and twice blue, so the
            // dimmer, antialiased edges of the letters count as ink too.
            if (c.red() > 80 && c.green() * 2 < c.red() && c.blue() * 2 < c.red()) ink |= QRect(x, y, 1, 1);
        }
    }
    return ink;
}

}  // namespace

TEST_P(RecordingIndicator, TheMarkIsNeverUnderTheControl) {
    const IndicatorCase& c = GetParam();
    auto* control = new QLabel(QStringLiteral("EN"));
    control->setFixedSize(c.control);
    view.setOverlayControl(control);
    CollectorDisplayState state;
    state.screenPhase = CollectorScreenPhase::recording;
    state.mode = "countdown";
    state.countdownValue = 3;
    state.recordingIndicator = c.indicator;
    view.setState(state);
    // The view is not shown in this test, so isVisible() would be false in any case. isHidden()
    // tells whether the control itself was hidden.
    ASSERT_FALSE(control->isHidden()) << "the control shows during countdowns";

    // Searches only the top 120 rows, where the mark belongs. An empty result has to fail first,
    // because an empty rectangle intersects nothing and would pass the next check.
    const QRect ink = indicatorRedInk(view, QRect(0, 0, W, 120));
    ASSERT_FALSE(ink.isEmpty()) << "the mark is painted";
    EXPECT_FALSE(ink.intersects(control->geometry()))
        << "ink " << ink.x() << "," << ink.y() << " " << ink.width() << "x" << ink.height();
    EXPECT_TRUE(view.rect().contains(ink));
    if (c.keepsItsPlace) {
        EXPECT_NEAR(ink.left(), W - 92, 3) << "the specified place, 92 in from the right edge";
        EXPECT_LE(ink.bottom(), 28);
    } else {
        // The mark ends 12 pixels before the control, with one pixel allowed for rounding: beside
        // a control starting at 1750 its last column is at most 1739.
        EXPECT_LE(ink.right(), control->x() - 12 + 1) << "beside the control";
        EXPECT_NEAR(ink.center().y(), control->geometry().center().y(), 4) << "on its middle line";
    }
}

INSTANTIATE_TEST_SUITE_P(TargetWindowView, RecordingIndicator, ::testing::ValuesIn(indicatorCases),
                         [](const ::testing::TestParamInfo<IndicatorCase>& c) { return c.param.name; });

// The search covers all labels below the view, so it also requires that the first control is no
// longer a child as soon as the second is set.
TEST_F(TargetWindowViewTest, NewOverlayControlReplacesThePreviousOne) {
    auto* first = new QLabel(QStringLiteral("1"));
    auto* second = new QLabel(QStringLiteral("2"));
    view.setOverlayControl(first);
    view.setOverlayControl(second);
    EXPECT_EQ(view.overlayControl(), second);
    EXPECT_EQ(view.findChildren<QLabel*>().size(), 1);
}

struct KeyCase {
    std::string name;
    CollectorScreenPhase phase;
    int key;
    Qt::KeyboardModifiers modifiers;
    std::string expected;  // "start", "abort", "close" or "" for nothing
};

void PrintTo(const KeyCase& c, std::ostream* out) { *out << c.name; }

class KeyHandling : public TargetWindowViewTest, public ::testing::WithParamInterface<KeyCase> {};

// Sends a key press straight to the view with all callbacks set, so a call to the wrong one shows
// by its word. Words are appended, not assigned, so calling two callbacks, or one twice, fails as
// well.
TEST_P(KeyHandling, CallsTheCallbackOfThePhase) {
    const KeyCase& c = GetParam();
    std::string called;
    view.setOnStart([&] { called += "start"; });
    view.setOnAbort([&] { called += "abort"; });
    view.setOnClose([&] { called += "close"; });
    CollectorDisplayState state;
    state.screenPhase = c.phase;
    view.setState(state);
    // Gives the event the text a keyboard would send, with a capital Q under Shift, so the test
    // holds whether the view looks at the key code or at the text.
    const QString text = c.key == Qt::Key_Space ? QStringLiteral(" ")
                         : c.key == Qt::Key_Q   ? (c.modifiers & Qt::ShiftModifier ? QStringLiteral("Q") : QStringLiteral("q"))
                                                : QString();
    QKeyEvent press(QEvent::KeyPress, c.key, c.modifiers, text);
    QCoreApplication::sendEvent(&view, &press);
    EXPECT_EQ(called, c.expected);
    // A key is accepted even when it does nothing. QWidget's own handler ignores keys, which would
    // pass them on to the parent widget.
    EXPECT_TRUE(press.isAccepted());
}

// Space starts only on the preflight page, and Return or Enter closes only on the result page. Q
// and Escape close before and after a recording but abort during it and while it is finishing.
// Shift changes none of this, and the keypad modifier that comes with Enter must not be taken for
// a shortcut.
const KeyCase keyCases[] = {
    {"preflight_space_starts", CollectorScreenPhase::preflight, Qt::Key_Space, {}, "start"},
    {"preflight_q_closes", CollectorScreenPhase::preflight, Qt::Key_Q, {}, "close"},
    {"preflight_shift_q_closes", CollectorScreenPhase::preflight, Qt::Key_Q, Qt::ShiftModifier, "close"},
    {"preflight_escape_closes", CollectorScreenPhase::preflight, Qt::Key_Escape, {}, "close"},
    {"preflight_return_does_nothing", CollectorScreenPhase::preflight, Qt::Key_Return, {}, ""},
    {"recording_q_aborts", CollectorScreenPhase::recording, Qt::Key_Q, {}, "abort"},
    {"recording_escape_aborts", CollectorScreenPhase::recording, Qt::Key_Escape, {}, "abort"},
    {"recording_space_does_nothing", CollectorScreenPhase::recording, Qt::Key_Space, {}, ""},
    {"recording_return_does_nothing", CollectorScreenPhase::recording, Qt::Key_Return, {}, ""},
    {"finishing_escape_aborts", CollectorScreenPhase::finishing, Qt::Key_Escape, {}, "abort"},
    {"finishing_space_does_nothing", CollectorScreenPhase::finishing, Qt::Key_Space, {}, ""},
    {"result_q_closes", CollectorScreenPhase::result, Qt::Key_Q, {}, "close"},
    {"result_escape_closes", CollectorScreenPhase::result, Qt::Key_Escape, {}, "close"},
    {"result_return_closes", CollectorScreenPhase::result, Qt::Key_Return, {}, "close"},
    {"result_keypad_enter_closes", CollectorScreenPhase::result, Qt::Key_Enter, Qt::KeypadModifier, "close"},
    {"result_space_does_nothing", CollectorScreenPhase::result, Qt::Key_Space, {}, ""},
    {"result_other_key_does_nothing", CollectorScreenPhase::result, Qt::Key_A, {}, ""},
    // Held with Ctrl, Alt or Super a key is the application's shortcut:
    // Ctrl+Q quits through the application, never as Q.
    {"preflight_ctrl_q_does_nothing", CollectorScreenPhase::preflight, Qt::Key_Q, Qt::ControlModifier, ""},
    {"preflight_ctrl_space_does_nothing", CollectorScreenPhase::preflight, Qt::Key_Space, Qt::ControlModifier, ""},
    {"preflight_alt_escape_does_nothing", CollectorScreenPhase::preflight, Qt::Key_Escape, Qt::AltModifier, ""},
    {"preflight_super_space_does_nothing", CollectorScreenPhase::preflight, Qt::Key_Space, Qt::MetaModifier, ""},
    {"recording_ctrl_q_does_nothing", CollectorScreenPhase::recording, Qt::Key_Q, Qt::ControlModifier, ""},
    {"recording_ctrl_shift_q_does_nothing", CollectorScreenPhase::recording, Qt::Key_Q,
     Qt::ControlModifier | Qt::ShiftModifier, ""},
    {"recording_alt_q_does_nothing", CollectorScreenPhase::recording, Qt::Key_Q, Qt::AltModifier, ""},
    {"recording_super_q_does_nothing", CollectorScreenPhase::recording, Qt::Key_Q, Qt::MetaModifier, ""},
    {"recording_ctrl_escape_does_nothing", CollectorScreenPhase::recording, Qt::Key_Escape, Qt::ControlModifier, ""},
    {"recording_shift_escape_aborts", CollectorScreenPhase::recording, Qt::Key_Escape, Qt::ShiftModifier, "abort"},
    {"finishing_ctrl_q_does_nothing", CollectorScreenPhase::finishing, Qt::Key_Q, Qt::ControlModifier, ""},
    {"finishing_q_aborts", CollectorScreenPhase::finishing, Qt::Key_Q, {}, "abort"},
    {"result_ctrl_q_does_nothing", CollectorScreenPhase::result, Qt::Key_Q, Qt::ControlModifier, ""},
    {"result_alt_return_does_nothing", CollectorScreenPhase::result, Qt::Key_Return, Qt::AltModifier, ""},
};

INSTANTIATE_TEST_SUITE_P(TargetWindowView, KeyHandling, ::testing::ValuesIn(keyCases),
                         [](const auto& testCase) { return testCase.param.name; });

// A new view is on the preflight page, where Space means start. With no callback set, the test
// passes if sending the key returns normally.
TEST_F(TargetWindowViewTest, KeysWithoutCallbacksDoNothing) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
    QCoreApplication::sendEvent(&view, &press);
    SUCCEED();
}

TEST_F(TargetWindowViewTest, PresentationHookOutputIsWhatIsStored) {
    CollectorDisplayState state;
    state.title = "as given";
    view.setState(state);
    EXPECT_EQ(view.state().title, "as given");

    // The hook receives a copy and returns the state to keep, so state() reports the rewritten
    // texts and not those passed in.
    view.setPresentation([](CollectorDisplayState s) {
        s.title = "filled: " + s.title;
        s.instruction = "Press Space";
        return s;
    });
    view.setState(state);
    EXPECT_EQ(view.state().title, "filled: as given");
    EXPECT_EQ(view.state().instruction, "Press Space");
    // Writing the state back (as on a language change) runs the hook again.
    view.setState(view.state());
    // The hook gets its own output as input here, so one that adds to a text adds again each time.
    // A hook meant for this use should set texts outright.
    EXPECT_EQ(view.state().title, "filled: filled: as given");
}

// Follows the preview from attaching to detaching. The pane is found by its object name, so
// renaming it breaks this test, and its place is a fixed share of the page, starting at 0.62 of
// the width and 0.22 of the height.
TEST_F(TargetWindowViewTest, PreviewIsMirroredAndOnlyOnThePreflightPage) {
    view.attachPreview();
    view.show();
    auto* pane = view.findChild<QWidget*>(QStringLiteral("targetPreview"));
    ASSERT_NE(pane, nullptr);
    EXPECT_EQ(pane->geometry(), QRectF(0.62 * W, 0.22 * H, 0.31 * W, 0.56 * H).toRect());

    // The camera's left half is red, its right half blue; the participant sees
    // it as in a mirror, red on the right.
    QImage frame(640, 360, QImage::Format_RGB32);
    frame.fill(Qt::blue);
    for (int y = 0; y < frame.height(); ++y) {
        for (int x = 0; x < frame.width() / 2; ++x) frame.setPixelColor(x, y, Qt::red);
    }
    view.setPreviewFrame(frame);
    QImage image = render();
    const QRect area = pane->geometry();
    // The samples lie 40 pixels inside the left and right edges, clear of the border between the
    // colours and of the rounded corners. Blue on the left proves the mirroring, as the frame has
    // it on the right.
    EXPECT_COLOUR(image, area.left() + 40, area.center().y(), QColor(Qt::blue));
    EXPECT_COLOUR(image, area.right() - 40, area.center().y(), QColor(Qt::red));
    // Rounded corners: the page shows through at the very corner.
    EXPECT_COLOUR(image, area.left(), area.top(), black);

    // Leaving the preflight page only hides the pane; it stays attached and comes back with the
    // next preflight state.
    CollectorDisplayState recording = targetState(BackgroundSpec::neutral());
    view.setState(recording);
    EXPECT_FALSE(pane->isVisible());
    CollectorDisplayState preflight;
    view.setState(preflight);
    EXPECT_TRUE(pane->isVisible());

    view.detachPreview();
    EXPECT_FALSE(view.hasPreview());
    // The pane must be gone from the view as soon as detachPreview() returns, so a later
    // attachPreview() cannot leave two under the same name.
    EXPECT_EQ(view.findChild<QWidget*>(QStringLiteral("targetPreview")), nullptr);
    view.setPreviewFrame(frame);  // dropped without a preview
}

TEST_F(TargetWindowViewTest, StatusColourFollowsPhaseAndSuccess) {
    const QColor ok(63, 196, 131);
    const QColor warn(232, 179, 74);
    const QColor danger(240, 116, 107);
    struct Case {
        std::string name;
        CollectorScreenPhase phase;
        bool succeeded;
        QColor colour;
        QRect area;
    };
    // Preflight status at 0.72 H from the bottom, left at 0.06 W; result
    // status centred 150 above the middle.
    const QRect preflightLine(int(0.06 * W), int(0.28 * H) - 40, 600, 40);
    const QRect resultLine(W / 2 - 400, H / 2 - 150 - 50, 800, 50);
    // Success matters only on the preflight and result pages: finishing stays in the warning
    // colour even with the flag set. A preflight page that is not ready also shows the warning
    // colour, and the danger colour is kept for a failed result.
    const Case cases[] = {
        {"preflight waiting", CollectorScreenPhase::preflight, false, warn, preflightLine},
        {"preflight ready", CollectorScreenPhase::preflight, true, ok, preflightLine},
        {"finishing", CollectorScreenPhase::finishing, true, warn, resultLine},
        {"result failed", CollectorScreenPhase::result, false, danger, resultLine},
        {"result succeeded", CollectorScreenPhase::result, true, ok, resultLine},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CollectorDisplayState state;
        state.screenPhase = c.phase;
        state.resultSucceeded = c.succeeded;
        state.status = "STATUS LINE WWWW";
        view.setState(state);
        // Letters are mostly thin, blended edges, so the test asks for 100 pixels close to the
        // pure colour instead of looking at one chosen point. The wide letters in the status text
        // make sure there are enough of them.
        EXPECT_GT(countNear(render(), c.area, c.colour, 10), 100);
    }
}

}  // namespace
