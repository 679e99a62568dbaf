// The one participant window: its size rules (pure), how it swaps, sizes
// and hides pages in this program's offscreen application, and the sizes it
// takes on screens of other sizes, with and without a frame, each checked
// in a child process whose offscreen screen is configured through
// QT_QPA_PLATFORM: the whole window lies on the screen.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <QApplication>
#include <QGuiApplication>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QWidget>

#include "DivorMacCore/tests/ChildTestRun.h"
#include "DavivEruZiv/Windows/ParticipantWindowHost.h"
#include "DavivEruZiv/Windows/ParticipantWindowSizing.h"
#include "DivorCaptureEngine/tests/XvfbServer.h"
#include "DivorMacCore/tests/TestFolder.h"
#include "GuiTestApplication.h"
#include "ParticipantWindowDriver.h"

namespace {

using Placement = ParticipantWindowHost::Placement;

// --- The rules ---------------------------------------------------------------

struct SizeCase {
    std::string name;
    // Empty stands for no screen to measure against; the expected sizes are then fixed ones.
    std::optional<QSize> visible;
    // Floating point, because a page's measured size need not be whole pixels.
    QSizeF page;
    QSize workspace;
    // The canvas for the page: its size rounded up, plus 12 px on each side, unless the screen
    // allows less.
    QSize pageContent;
    QRect pageFrame;  // in a canvas of pageContent
    // What the window takes around its canvas: menu bar, frame.
    QSize chrome{};
};

// GoogleTest finds this by overload and prints the case's name in a failure, where it would
// otherwise dump the struct's bytes.
void PrintTo(const SizeCase& c, std::ostream* out) { *out << c.name; }

// Without chrome the workspace is the screen less 28 by 52, held between 900x620 and 1420x900:
// 1280x800 gives 1252x748, while 800x600 is raised to 900x620. Chrome counts only where it
// outgrows those allowances: on 1280x800 with chrome 10x60, the height 748 + 60 passes 800 and
// drops to 740, but the width 1252 + 10 still fits. A card's height is cut by the real screen, not
// by the raised workspace: at 1024x400 the canvas is 348 high and the page 348 - 24 = 324.
const std::vector<SizeCase> sizeCases = {
    {"Laptop1280x800", QSize(1280, 800), {400, 420}, {1252, 748}, {424, 444}, {12, 12, 400, 420}},
    {"Large2560x1440", QSize(2560, 1440), {400, 420}, {1420, 900}, {424, 444}, {12, 12, 400, 420}},
    {"Small800x600", QSize(800, 600), {400, 420}, {900, 620}, {424, 444}, {12, 12, 400, 420}},
    // The page is cut to the canvas, 12 px from its edges.
    {"Low1024x400", QSize(1024, 400), {400, 420}, {996, 620}, {424, 348}, {12, 12, 400, 324}},
    {"NoScreen", std::nullopt, {400, 420}, {1420, 898}, {424, 444}, {12, 12, 400, 420}},
    {"NoScreenTallDocument", std::nullopt, {520, 2000}, {1420, 898}, {544, 898}, {12, 12, 520, 874}},
    {"FractionalPageRoundsUp", QSize(1920, 1080), {400, 420.4}, {1420, 900}, {424, 445}, {12, 12, 400, 421}},
    // The menu bar inside the window: on the smallest fitted screen the
    // canvas gives way to it, where the allowances leave it room it does not.
    {"MenuBar900x620", QSize(900, 620), {400, 420}, {900, 599}, {424, 444}, {12, 12, 400, 420}, {0, 21}},
    {"MenuBar928x672", QSize(928, 672), {400, 420}, {900, 620}, {424, 444}, {12, 12, 400, 420}, {0, 24}},
    // Below the smallest fitted screen the window keeps that screen's size.
    {"MenuBarBelow800x600", QSize(800, 600), {400, 420}, {900, 599}, {424, 444}, {12, 12, 400, 420}, {0, 21}},
    // A frame and a menu bar that take more than the allowances.
    {"Framed1280x800", QSize(1280, 800), {520, 2000}, {1252, 740}, {544, 740}, {12, 12, 520, 716}, {10, 60}},
    {"FramedNarrow900x700", QSize(900, 700), {400, 420}, {890, 640}, {424, 444}, {12, 12, 400, 420}, {10, 60}},
};

class ParticipantWindowSizes : public testing::TestWithParam<SizeCase> {};

TEST_P(ParticipantWindowSizes, Case) {
    const SizeCase& c = GetParam();
    EXPECT_EQ(ParticipantWindowSizing::workspaceContentSize(c.visible, c.chrome), c.workspace);
    EXPECT_EQ(ParticipantWindowSizing::pageContentSize(c.page, c.visible, c.chrome), c.pageContent);
    // Takes the expected canvas from the table, not the one computed on the line before, so an
    // error in one rule does not also fail the other.
    EXPECT_EQ(ParticipantWindowSizing::pageFrame(c.page, c.pageContent), c.pageFrame);
}

// The names become part of the test names, so each must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Windows, ParticipantWindowSizes, testing::ValuesIn(sizeCases),
                         [](const testing::TestParamInfo<SizeCase>& c) { return c.param.name; });

TEST(ParticipantWindowSizing, ACardPageSitsCentredInALargerCanvas) {
    // (1420 - 400) / 2 = 510 and (900 - 420) / 2 = 240. The second case has odd remainders, 1019
    // and 479, whose halves are rounded down to 509 and 239, so the page keeps whole-pixel
    // coordinates.
    EXPECT_EQ(ParticipantWindowSizing::pageFrame({400, 420}, {1420, 900}), QRect(510, 240, 400, 420));
    EXPECT_EQ(ParticipantWindowSizing::pageFrame({401, 421}, {1420, 900}), QRect(509, 239, 401, 421));
}

// --- The window in this program's application --------------------------------

class ParticipantWindowHostTest : public testing::Test {
protected:

    // Looked up on each call, so a test would notice if presenting a page replaced the central
    // widget instead of swapping the page inside it.
    QWidget* canvas() const { return host.window()->centralWidget(); }
    // A page the test owns, as page controllers own theirs.
    QWidget* makePage(const char* name) {
        pages.push_back(std::make_unique<QWidget>());
        pages.back()->setObjectName(name);
        return pages.back().get();
    }
    // As the window's close button does: true when the window closed.
    bool requestClose() { return host.window()->close(); }

    // The application before any widget.
    struct Application {
        Application() { guiTestApplication(); }
    } application;
    // Declared before the host: destroyed after it lets go of them.
    std::vector<std::unique_ptr<QWidget>> pages;
    ParticipantWindowHost host;
};

// Counts the pages the canvas lets go of.
class ChildRemovals final : public QObject {
public:
    int count = 0;
    // Returning false passes the event on, so the canvas behaves as it would without the filter.
    // Qt sends ChildRemoved to the old parent during setParent, so the count is current as soon as
    // a present returns.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::ChildRemoved) ++count;
        return false;
    }
};

TEST_F(ParticipantWindowHostTest, BeforeAnyPageTheWindowIsHiddenWorkspaceSizedAndMayClose) {
    EXPECT_FALSE(host.window()->isVisible());
    const std::optional<QSize> visible = QGuiApplication::primaryScreen()->availableGeometry().size();
    // The chrome is the menu bar alone and takes no width, the same shape as the MenuBar cases in
    // the table above.
    const QSize menuBar(0, host.window()->menuBar()->sizeHint().height());
    EXPECT_EQ(canvas()->size(), ParticipantWindowSizing::workspaceContentSize(visible, menuBar));
    EXPECT_TRUE(host.windowShouldClose());
    EXPECT_TRUE(requestClose());
}

TEST_F(ParticipantWindowHostTest, OneFixedWindowWithCloseAndMinimiseOnlyAndTheEditMenu) {
    QMainWindow* window = host.window();
    const Qt::WindowFlags flags = window->windowFlags();
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    host.present(makePage("identity"), "Verify your identity", Placement::compact({400, 420}), [] { return true; });
    // Equal minimum and maximum sizes are how Qt widgets express a window that cannot be resized.
    // This is checked after a present, since each new canvas size has to move both limits
    // together.
    EXPECT_EQ(window->minimumSize(), window->maximumSize()) << "fixed size";
    EXPECT_EQ(window->centralWidget(), canvas());
    EXPECT_NE(window->menuBar()->findChild<QMenu*>("edit-menu"), nullptr);
    // The window is shown again after a close, so closing must hide it and not delete it under the
    // host.
    EXPECT_FALSE(window->testAttribute(Qt::WA_DeleteOnClose));
}

TEST_F(ParticipantWindowHostTest, PresentingSizesTheCanvasForTheCardAndCentresThePage) {
    QWidget* page = makePage("identity");
    host.present(page, "Verify your identity", Placement::compact({400, 420}), [] { return true; });
    EXPECT_TRUE(host.window()->isVisible());
    EXPECT_EQ(host.window()->windowTitle(), "Verify your identity");
    EXPECT_EQ(canvas()->size(), QSize(424, 444));
    EXPECT_EQ(page->parentWidget(), canvas());
    EXPECT_EQ(page->geometry(), QRect(12, 12, 400, 420));
    EXPECT_TRUE(page->isVisible());
}

// The old page must end up without a parent: a QWidget deletes its children, and this one is still
// owned by the test's list. The new canvas is 520 + 24 by 600 + 24.
TEST_F(ParticipantWindowHostTest, ANewPageReplacesTheOldOneWhichStaysItsOwners) {
    QWidget* identity = makePage("identity");
    QWidget* consent = makePage("consent");
    host.present(identity, "Verify your identity", Placement::compact({400, 420}), [] { return true; });
    host.present(consent, "Before we start", Placement::document({520, 600}), [] { return true; });
    EXPECT_EQ(identity->parentWidget(), nullptr);
    EXPECT_FALSE(identity->isVisible());
    EXPECT_EQ(consent->parentWidget(), canvas());
    EXPECT_EQ(canvas()->size(), QSize(544, 624));
    EXPECT_EQ(host.window()->windowTitle(), "Before we start");
}

TEST_F(ParticipantWindowHostTest, PresentingTheCurrentPageAgainKeepsItButAppliesTitleHandlerAndLayout) {
    QWidget* page = makePage("identity");
    host.present(page, "Verify your identity", Placement::compact({400, 420}), [] { return true; });
    ChildRemovals removals;
    // Installed after the first present, so only what the second one does to the canvas is
    // counted. Taking the page out and putting it back would also lose its keyboard focus, which
    // the final geometry alone would not reveal.
    canvas()->installEventFilter(&removals);
    // Hidden on purpose: presenting the page that is already current must still bring the window
    // back.
    host.window()->hide();
    int asked = 0;
    host.present(page, "验证你的身份", Placement::compact({400, 480}), [&] {
        ++asked;
        return false;
    });
    canvas()->removeEventFilter(&removals);
    EXPECT_EQ(removals.count, 0) << "the page was not taken out and put back";
    EXPECT_EQ(host.window()->windowTitle(), "验证你的身份");
    EXPECT_EQ(canvas()->size(), QSize(424, 504));
    EXPECT_TRUE(host.window()->isVisible());
    // The first handler allowed closing and the second refuses, so a refused close with one
    // question asked proves the handler was replaced.
    EXPECT_FALSE(requestClose());
    EXPECT_EQ(asked, 1);
}

TEST_F(ParticipantWindowHostTest, LayoutFollowsTheCurrentCardAndReCentresOnlyWhenTheSizeChanges) {
    QWidget* page = makePage("identity");
    host.present(page, "Verify your identity", Placement::compact({400, 420}), [] { return true; });
    // An off-centre position makes any unwanted centring visible in the next check.
    host.window()->move(5, 7);
    host.layout(page, Placement::compact({400, 420}));
    EXPECT_EQ(host.window()->pos(), QPoint(5, 7)) << "same size: neither resized nor centred";

    // Only the height changes, 454 + 24 = 478, and that is enough to resize and centre the window
    // again.
    host.layout(page, Placement::compact({400, 454}));
    EXPECT_EQ(canvas()->size(), QSize(424, 478));
    EXPECT_EQ(page->geometry(), QRect(12, 12, 400, 454));
    const QRect screen = host.window()->screen()->availableGeometry();
    EXPECT_EQ(host.window()->frameGeometry().center(), screen.center()) << "a new size centres again";

    // A layout request from a page that is not current is ignored: it neither resizes the canvas
    // nor takes the page in.
    QWidget* stranger = makePage("stranger");
    host.layout(stranger, Placement::compact({100, 100}));
    EXPECT_EQ(canvas()->size(), QSize(424, 478)) << "only the current page is laid out";
    EXPECT_EQ(stranger->parentWidget(), nullptr);
}

TEST_F(ParticipantWindowHostTest, TheWorkspaceComesBackAtTheFrameItHadWhenLeft) {
    QWidget* workspace = makePage("workspace");
    QWidget* identity = makePage("identity");
    host.present(workspace, "DavozuVuzuVevar", Placement::workspace(), [] { return true; });
    const QSize workspaceSize = canvas()->size();
    EXPECT_EQ(workspace->geometry(), QRect(QPoint(0, 0), workspaceSize)) << "the workspace fills the canvas";
    // Moved off the centre before leaving, so that the restored position cannot be mistaken for a
    // freshly centred one.
    host.window()->move(33, 44);

    host.present(identity, "Verify your identity", Placement::compact({400, 420}), [] { return true; });
    EXPECT_EQ(canvas()->size(), QSize(424, 444));
    // Moves the window while the card is shown. The workspace must return to 33,44, the position
    // held when it was left, and not stay where the card was.
    host.window()->move(300, 200);

    host.present(workspace, "DavozuVuzuVevar", Placement::workspace(), [] { return true; });
    EXPECT_EQ(canvas()->size(), workspaceSize);
    EXPECT_EQ(host.window()->pos(), QPoint(33, 44)) << "restored, not centred";
    EXPECT_EQ(workspace->geometry(), QRect(QPoint(0, 0), workspaceSize));

    // Presenting the workspace over itself must neither restore the remembered 33,44 nor centre
    // the window.
    host.window()->move(40, 50);
    host.present(workspace, "DavozuVuzuVevar", Placement::workspace(), [] { return true; });
    EXPECT_EQ(host.window()->pos(), QPoint(40, 50)) << "already the workspace: nothing changes";
}

TEST_F(ParticipantWindowHostTest, TheCloseButtonAsksTheCurrentPage) {
    QWidget* page = makePage("identity");
    // Captured by reference, so the same handler first refuses and then allows; the answer is
    // asked for on each close and not remembered.
    bool allow = false;
    int asked = 0;
    host.present(page, "Verify your identity", Placement::compact({400, 420}), [&] {
        ++asked;
        return allow;
    });
    EXPECT_FALSE(requestClose());
    EXPECT_TRUE(host.window()->isVisible()) << "a handler that says no keeps the window open";
    allow = true;
    EXPECT_TRUE(requestClose());
    EXPECT_FALSE(host.window()->isVisible()) << "an allowed close hides the window";
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(page->parentWidget(), canvas()) << "the page stays";
}

TEST_F(ParticipantWindowHostTest, DismissingTheCurrentPageHidesTheWindowAndDropsItsHandler) {
    QWidget* page = makePage("identity");
    QWidget* other = makePage("other");
    // The handler refuses every close, so the later true from windowShouldClose can only mean that
    // dismiss dropped it.
    host.present(page, "Verify your identity", Placement::compact({400, 420}), [] { return false; });
    host.dismiss(other);
    EXPECT_TRUE(host.window()->isVisible()) << "only the current page can dismiss";
    host.dismiss(page);
    EXPECT_FALSE(host.window()->isVisible());
    EXPECT_TRUE(host.windowShouldClose()) << "no handler after a dismiss";
    EXPECT_EQ(page->parentWidget(), canvas());
    // The dismissed page is still in the canvas, so the window can come back without another
    // present.
    host.bringToFront();
    EXPECT_TRUE(host.window()->isVisible());
}

// --- Other screens, one child process each -----------------------------------

struct ScreenCase {
    std::string name;
    // Written into the child's screen configuration and compared there with what Qt reports.
    QSize screen;
    // The workspace the size rule gives where the menu bar (and frame) fit
    // beside it; where they do not, the canvas gives way to them.
    QSize workspace;
    // Expected for a 400x420 card: 424x444 with the margins, or less where the screen is too low.
    QSize identityCanvas;
    QRect identityPage;
    // The window system draws a frame around the window.
    bool framed = false;
};

void PrintTo(const ScreenCase& c, std::ostream* out) { *out << c.name; }

// The workspace column leaves the chrome out, so a case such as 900x620 lists the full 900x620
// although a menu bar cannot fit beside it. The test measures the real chrome and works out the
// smaller canvas itself.
const std::vector<ScreenCase> screenCases = {
    {"Screen1280x800", {1280, 800}, {1252, 748}, {424, 444}, {12, 12, 400, 420}},
    {"Screen2560x1440", {2560, 1440}, {1420, 900}, {424, 444}, {12, 12, 400, 420}},
    {"Screen800x600", {800, 600}, {900, 620}, {424, 444}, {12, 12, 400, 420}},
    {"Screen1024x400", {1024, 400}, {996, 620}, {424, 348}, {12, 12, 400, 324}},
    {"Screen900x620", {900, 620}, {900, 620}, {424, 444}, {12, 12, 400, 420}},
    {"Screen928x672", {928, 672}, {900, 620}, {424, 444}, {12, 12, 400, 420}},
    {"Screen900x620Framed", {900, 620}, {900, 620}, {424, 444}, {12, 12, 400, 420}, true},
    {"Screen1280x720Framed", {1280, 720}, {1252, 668}, {424, 444}, {12, 12, 400, 420}, true},
};

class ParticipantWindowOnScreens : public testing::TestWithParam<ScreenCase> {};

TEST_P(ParticipantWindowOnScreens, Case) {
    const ScreenCase& c = GetParam();
    // The body runs twice. The parent skips this block, writes a screen configuration and starts
    // the same test again in a child; the child does the checks here and returns. A separate
    // process is needed because Qt reads QT_QPA_PLATFORM once, when the application object is
    // created.
    if (isTestChild()) {
        guiTestApplication();
        const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
        // Shows that the configuration was taken up; on another screen all the sizes below would
        // be measured against the wrong limits.
        ASSERT_EQ(available.size(), c.screen);
        ParticipantWindowHost host;
        QMainWindow* window = host.window();
        QWidget* canvas = window->centralWidget();
        // The whole window, chrome included, on a screen no smaller than the
        // smallest fitted one, or on that one below it.
        const QSize fittedScreen = c.screen.expandedTo(ParticipantWindowSizing::smallestFittedScreen);
        // Below the smallest fitted screen the window cannot lie on the real one, so only its size
        // is held to a limit: 1024x400 is judged as 1024 wide by that screen's minimum height. On
        // larger screens the frame's position has to be inside as well.
        const auto expectFits = [&](const char* page) {
            const QRect frame = window->frameGeometry();
            EXPECT_LE(frame.width(), fittedScreen.width()) << page;
            EXPECT_LE(frame.height(), fittedScreen.height()) << page;
            if (fittedScreen == c.screen) {
                EXPECT_TRUE(available.contains(frame))
                    << page << ": frame " << frame.x() << "," << frame.y() << " " << frame.width() << "x"
                    << frame.height();
            }
        };

        auto workspace = std::make_unique<QWidget>();
        auto identity = std::make_unique<QWidget>();
        host.present(workspace.get(), "DavozuVuzuVevar", Placement::workspace(), [] { return true; });
        expectFits("workspace");
        // Measured from the shown window, since the menu bar's height depends on style and font
        // and the frame on the case.
        const QSize chrome = window->frameGeometry().size() - canvas->size();
        // boundedTo takes the smaller value of each dimension, so the sum comes back unchanged
        // only if both width and height fit. With a menu bar 21 high on 900x620, 641 becomes 620,
        // and the canvas is expected to be 599 high.
        if ((c.workspace + chrome).boundedTo(fittedScreen) == c.workspace + chrome) {
            EXPECT_EQ(canvas->size(), c.workspace) << "room enough: the rule's size";
        } else {
            EXPECT_EQ(canvas->size(), c.workspace.boundedTo(fittedScreen - chrome))
                << "the canvas gives way only as far as the chrome needs";
        }
        EXPECT_EQ(workspace->size(), canvas->size());
        // Remembered from the window itself, not from the table, so the return to the workspace is
        // checked against what was really shown.
        const QSize workspaceCanvas = canvas->size();
        const QPoint workspacePosition = window->pos();

        host.present(identity.get(), "Verify your identity", Placement::compact({400, 420}), [] { return true; });
        expectFits("identity");
        EXPECT_EQ(canvas->size(), c.identityCanvas);
        EXPECT_EQ(identity->geometry(), c.identityPage);

        host.present(workspace.get(), "DavozuVuzuVevar", Placement::workspace(), [] { return true; });
        EXPECT_EQ(canvas->size(), workspaceCanvas);
        EXPECT_EQ(window->pos(), workspacePosition);
        window->hide();
        // The unique_ptrs own the pages; without a parent, nothing in the window has a claim on
        // them when they are deleted.
        identity->setParent(nullptr);
        workspace->setParent(nullptr);
        // A child with a failed check leaves without this call.
        if (!HasFailure()) childRan();
        return;
    }
    // Lives to the end of the test, so the configuration is still there while the child reads it.
    TestFolder folder;
    const std::filesystem::path config = folder.path / "screens.json";
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before the child starts. Equal logical and base DPI with a ratio of 1 keep Qt from scaling,
    // so the pixels written here are the pixels the child measures.
    std::ofstream(config) << R"({"synchronousWindowSystemEvents": true, "windowFrameMargins": )"
                          << (c.framed ? "true" : "false") << R"(, "screens": [)"
                          << R"({"name": "participant", "x": 0, "y": 0, "width": )" << c.screen.width()
                          << R"(, "height": )" << c.screen.height()
                          << R"(, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})";
    EXPECT_EQ(runTestInChild(currentTestName(), {{"QT_QPA_PLATFORM", "offscreen:configfile=" + config.string()}}), 0);
}

INSTANTIATE_TEST_SUITE_P(Windows, ParticipantWindowOnScreens, testing::ValuesIn(screenCases),
                         [](const testing::TestParamInfo<ScreenCase>& c) { return c.param.name; });

// --- Page swaps on a real X server -------------------------------------------

// A page that takes another's place, directly or once the other has ended
// and hidden the window (identity to consent, consent to the workspace),
// finds the window still active, so the focus it sets shows. The window is
// activated only by the host's own first presenting.
TEST(ParticipantWindowHostOnAnXServer, APageThatTakesAnothersPlaceKeepsTheWindowActive) {
    // The parent only supplies the X server, which stays in scope until the child has returned;
    // the child runs the rest of the test.
    if (!isTestChild()) {
        XvfbServer xvfb;
        EXPECT_EQ(runTestInChild(currentTestName(), {{"DISPLAY", xvfb.displayName()}, {"QT_QPA_PLATFORM", "xcb"}}), 0);
        return;
    }
    guiTestApplication();
    // Window activation is what is tested here, so a fallback to another platform must stop the
    // test, not pass it.
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    struct Swap {
        const char* name;
        bool oldPageEnds;
    };
    for (const Swap swap : {Swap{"after the old page ended", true}, Swap{"directly", false}}) {
        SCOPED_TRACE(swap.name);
        // A new host for each round, because only a host's first present activates the window;
        // reusing one would leave the second round without that start.
        ParticipantWindowHost host;
        QWidget old;
        auto* oldButton = new QPushButton("Old", &old);
        QWidget next;
        auto* nextButton = new QPushButton("Next", &next);
        host.present(&old, "Old", Placement::compact({400, 420}), [] { return true; });
        oldButton->setFocus();
        ParticipantWindowDriver driver;
        // hasFocus is true only in an active window, so this wait also establishes that the window
        // was active before the swap.
        ASSERT_TRUE(driver.waitUntil([&] { return oldButton->hasFocus(); }, "the first page's focus", 20000))
            << driver.failure;

        // Ending the old page hides the window, so the next present has to show it again; in the
        // other round it stays visible throughout.
        if (swap.oldPageEnds) host.dismiss(&old);
        host.present(&next, "Next", Placement::document({520, 640}), [] { return true; });
        // In an inactive window this would only record which widget gets the focus later, and
        // hasFocus would stay false.
        nextButton->setFocus();
        // Bounded by the X server's round trip, not by anything the pages wait for.
        driver.waitUntil([&] { return nextButton->hasFocus(); }, "the new page's focus", 5000);
        // The wait's result is not checked, so a timeout falls through to these two checks, which
        // say whether the window or the button is at fault.
        EXPECT_EQ(QApplication::activeWindow(), host.window());
        EXPECT_TRUE(nextButton->hasFocus()) << "the new page's focus is not shown; the application's focus is on "
                                            << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className()
                                                                            : "nothing");
        host.window()->hide();
        // The pages are locals of this round; taking them out of the canvas first leaves their
        // destruction to the scope alone.
        old.setParent(nullptr);
        next.setParent(nullptr);
    }
    if (!HasFailure()) childRan();
}

}  // namespace
