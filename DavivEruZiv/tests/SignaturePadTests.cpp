// The signature pad: what counts as ink, when it tells its owner, how its
// face looks, and the PNG it exports.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <QByteArray>
#include <QCoreApplication>
#include <QImage>
#include <QMouseEvent>

#include "DavivEruZiv/DesignKit/Palette.h"
#include "DavivEruZiv/Onboarding/SignatureDrawing.h"
#include "DavivEruZiv/Onboarding/SignaturePadView.h"
#include "GuiTestApplication.h"

namespace {

using SignatureDrawing::Stroke;

struct InkCase {
    std::string name;
    std::vector<Stroke> kept;
    Stroke current;
    bool ink;
};

void PrintTo(const InkCase& c, std::ostream* out) { *out << c.name; }

// Makes separate horizontal strokes, 10 apart. shortStrokes(10, 5) draws 50 in total, yet no
// stroke is longer than 5.
std::vector<Stroke> shortStrokes(int count, double length) {
    std::vector<Stroke> strokes;
    for (int i = 0; i < count; ++i) strokes.push_back({{0, 10.0 * i}, {length, 10.0 * i}});
    return strokes;
}

// Lengths add up along one stroke but never across strokes. StepsAddUpWithinAStroke is 6 + 6 = 12
// and DiagonalStep is the root of 51.84 + 92.16, also 12, so both are ink. The ten short strokes
// and the current one make 55 together and are not.
const std::vector<InkCase> inkCases = {
    {"NothingDrawn", {}, {}, false},
    {"OnePointHasNoLength", {}, {{3, 3}}, false},
    {"ClickWithoutMovement", {}, {{5, 5}, {5, 5}}, false},
    {"ExactlyTwelve", {}, {{0, 0}, {12, 0}}, true},
    {"ElevenPointNine", {}, {{0, 0}, {11.9, 0}}, false},
    {"StepsAddUpWithinAStroke", {}, {{0, 0}, {6, 0}, {6, 6}}, true},
    {"DiagonalStep", {}, {{0, 0}, {7.2, 9.6}}, true},
    {"TenShortStrokesNeverAddUp", shortStrokes(10, 5), {{0, 0}, {5, 0}}, false},
    {"AKeptStrokeIsEnough", {{{0, 0}, {20, 0}}}, {}, true},
    {"TheCurrentStrokeCountsToo", shortStrokes(3, 5), {{0, 0}, {0, 12}}, true},
};

class SignatureInk : public testing::TestWithParam<InkCase> {};

TEST_P(SignatureInk, Case) {
    const InkCase& c = GetParam();
    EXPECT_EQ(SignatureDrawing::hasInk(c.kept, c.current), c.ink);
}

// The case name becomes part of the test name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Onboarding, SignatureInk, testing::ValuesIn(inkCases),
                         [](const testing::TestParamInfo<InkCase>& c) { return c.param.name; });

// Drives a pad as a mouse would, in the pad's own coordinates.
class Pointer {
public:
    explicit Pointer(QWidget& pad) : pad_(pad) {}
    void press(QPointF at, Qt::MouseButton button = Qt::LeftButton) {
        send(QEvent::MouseButtonPress, at, button, button);
    }
    // A move is caused by no button, but the left one is reported as held, which makes it a drag.
    void drag(QPointF to) { send(QEvent::MouseMove, to, Qt::NoButton, Qt::LeftButton); }
    void release(QPointF at, Qt::MouseButton button = Qt::LeftButton) {
        send(QEvent::MouseButtonRelease, at, button, Qt::NoButton);
    }
    // The last point arrives only with the release, without a drag to it. A two-point stroke
    // therefore relies on the pad adding the release point itself. The list must not be empty; a
    // single point is a click.
    void stroke(const std::vector<QPointF>& points) {
        press(points.front());
        for (std::size_t i = 1; i + 1 < points.size(); ++i) drag(points[i]);
        release(points.back());
    }

private:
    void send(QEvent::Type type, QPointF at, Qt::MouseButton button, Qt::MouseButtons buttons) {
        QMouseEvent event(type, at, pad_.mapToGlobal(at), button, buttons, Qt::NoModifier);
        // sendEvent runs the pad's handler before it returns, so a test can check the count on the
        // next line.
        QCoreApplication::sendEvent(&pad_, &event);
    }
    QWidget& pad_;
};

class SignaturePadTest : public testing::Test {
protected:
    void SetUp() override {
        // Qt needs the application object before the first widget is made.
        guiTestApplication();
        pad = std::make_unique<SignaturePadView>();
        // The coordinates and the signing line's height in the tests below count on this size.
        pad->resize(300, 110);
        pad->onChange = [this] { ++changes; };
    }

    std::unique_ptr<SignaturePadView> pad;
    int changes = 0;
};

TEST_F(SignaturePadTest, AClickWithoutMovementLeavesNoInkButTellsTheOwner) {
    Pointer pointer(*pad);
    pointer.press({40, 40});
    EXPECT_EQ(changes, 0) << "mouse down never tells";
    // Mouse up tells the owner even though nothing was kept.
    pointer.release({40, 40});
    EXPECT_EQ(changes, 1);
    EXPECT_FALSE(pad->hasInk());
    EXPECT_EQ(pad->pngBase64(2), std::nullopt);
}

TEST_F(SignaturePadTest, AFirstInkingDragTellsOnceMidwayAndAgainAtMouseUp) {
    Pointer pointer(*pad);
    pointer.press({10, 50});
    pointer.drag({16, 50});
    EXPECT_EQ(changes, 0);
    // From 10 to 22 is exactly 12, while the drag before stood at 6. Only this crossing tells
    // during a drag.
    pointer.drag({22, 50});
    EXPECT_EQ(changes, 1) << "the stroke just became ink";
    pointer.drag({40, 50});
    EXPECT_EQ(changes, 1);
    pointer.release({50, 50});
    EXPECT_EQ(changes, 2);
    EXPECT_TRUE(pad->hasInk());

    // The drag to 30 already makes this stroke 20 long, but the pad has ink from the first one, so
    // the count rises only at the release.
    pointer.stroke({{10, 80}, {30, 80}, {60, 80}});
    EXPECT_EQ(changes, 3) << "with ink kept already, only mouse up tells";
}

TEST_F(SignaturePadTest, AShortStrokeShowsWhileDrawingAndIsDroppedAtMouseUp) {
    Pointer pointer(*pad);
    pointer.press({10, 50});
    // 11.9 long, just under the threshold. The pixel read at x 16 lies on the stroke, well above
    // the signing line.
    pointer.drag({21.9, 50});
    const QImage drawing = pad->grab().toImage();
    EXPECT_NE(drawing.pixelColor(16, 50), QColor(Qt::white)) << "the current stroke is drawn";
    pointer.release({21.9, 50});
    EXPECT_FALSE(pad->hasInk());
    EXPECT_EQ(pad->grab().toImage().pixelColor(16, 50), QColor(Qt::white)) << "and gone after mouse up";
}

TEST_F(SignaturePadTest, ClearEmptiesThePadAndAlwaysTellsTheOwner) {
    pad->clear();
    EXPECT_EQ(changes, 1) << "also on an empty pad";
    Pointer(*pad).stroke({{10, 50}, {40, 50}});
    ASSERT_TRUE(pad->hasInk());
    pad->clear();
    EXPECT_FALSE(pad->hasInk());
    // One for the clear on the empty pad, one for the stroke's mouse up and one for the second
    // clear.
    EXPECT_EQ(changes, 3);
}

TEST_F(SignaturePadTest, OnlyTheMainButtonDraws) {
    Pointer pointer(*pad);
    pointer.press({10, 50}, Qt::RightButton);
    // The two points are 70 apart, which would be ink with the left button.
    pointer.release({80, 50}, Qt::RightButton);
    EXPECT_FALSE(pad->hasInk());
    EXPECT_EQ(changes, 0);
}

TEST_F(SignaturePadTest, TheSigningLineShowsUntilThereIsInk) {
    // y runs down: the line sits 0.68 × height from the top, 16 px in.
    const int lineY = static_cast<int>(std::floor(0.68 * 110));
    // floor(74.8) gives row 74. The second pixel must be white, so a face that is dark all over
    // does not pass for a line. Column 250 is far from the strokes drawn here, which end at x 32.
    const auto lineShown = [&] {
        const QImage face = pad->grab().toImage();
        return face.pixelColor(250, lineY) != QColor(Qt::white) && face.pixelColor(250, 20) == QColor(Qt::white);
    };
    EXPECT_TRUE(lineShown()) << "an empty pad";
    EXPECT_EQ(pad->grab().toImage().pixelColor(8, lineY), QColor(Qt::white)) << "16 px in from the side";
    Pointer pointer(*pad);
    pointer.press({20, 20});
    pointer.drag({25, 20});
    EXPECT_TRUE(lineShown()) << "a short current stroke";
    pointer.drag({32, 20});
    EXPECT_FALSE(lineShown()) << "the current stroke reached 12 px";
}

// Bytes that are not a PNG give an empty image, which then fails the caller's size check.
QImage decodedPNG(const std::string& base64) {
    return QImage::fromData(QByteArray::fromBase64(QByteArray::fromStdString(base64)), "PNG");
}

TEST(SignatureExport, WhiteRGBAPNGAtTheScaleWithStrokesTwicePointWide) {
    guiTestApplication();
    const std::vector<Stroke> strokes = {{{150, 20}, {150, 90}}};
    const std::optional<std::string> base64 = SignatureDrawing::pngBase64({300, 110}, 2, strokes, {});
    ASSERT_TRUE(base64);
    EXPECT_EQ(base64->find('\n'), std::string::npos);
    EXPECT_EQ(base64->find('\r'), std::string::npos);
    const QByteArray bytes = QByteArray::fromBase64(QByteArray::fromStdString(*base64));
    // The header fields read below reach up to byte 25.
    ASSERT_GT(bytes.size(), 26);
    EXPECT_TRUE(bytes.startsWith("\x89PNG\r\n\x1a\n"));
    EXPECT_EQ(bytes.mid(12, 4), "IHDR");
    EXPECT_EQ(static_cast<int>(bytes[24]), 8) << "8 bits per sample";
    EXPECT_EQ(static_cast<int>(bytes[25]), 6) << "colour type 6: red, green, blue and alpha";

    const QImage image = QImage::fromData(bytes, "PNG");
    ASSERT_EQ(image.size(), QSize(600, 220));
    EXPECT_EQ(image.pixelColor(0, 0), QColor(Qt::white)) << "square corners, no border";
    EXPECT_EQ(image.pixelColor(599, 219), QColor(Qt::white));
    // Row 148 is the pad's row 74 at scale 2, where the signing line would be.
    EXPECT_EQ(image.pixelColor(100, 148), QColor(Qt::white)) << "no signing line in an export";
    int dark = 0;
    // The stroke at x 150 is centred on pixel 300 and 2 × 2 = 4 pixels wide. Row 110 is height 55,
    // between its ends at 20 and 90, so only its width is counted.
    for (int x = 290; x < 310; ++x) {
        if (image.pixelColor(x, 110).lightnessF() < 0.5) ++dark;
    }
    EXPECT_EQ(dark, 4) << "a 2 px stroke at scale 2";
    EXPECT_EQ(image.pixelColor(300, 110).rgb(), Palette::ink().rgb());
}

TEST(SignatureExport, PixelSizesAreTheScaledSizesCutToWholePixels) {
    guiTestApplication();
    const std::vector<Stroke> strokes = {{{10, 10}, {40, 10}}};
    // 100.7 × 2 = 201.4 is cut to 201.
    EXPECT_EQ(decodedPNG(*SignatureDrawing::pngBase64({100.7, 110}, 2, strokes, {})).size(), QSize(201, 220));
    EXPECT_EQ(decodedPNG(*SignatureDrawing::pngBase64({468, 110}, 1.5, strokes, {})).size(), QSize(702, 165));
    // The width still gives one pixel (1.5), but the height of 0.55 is cut to 0, and one empty
    // side is enough for no export.
    EXPECT_EQ(SignatureDrawing::pngBase64({300, 110}, 0.005, strokes, {}), std::nullopt) << "below one pixel";
    EXPECT_EQ(SignatureDrawing::pngBase64({300, 110}, 2, {{{10, 10}, {15, 10}}}, {}), std::nullopt) << "no ink";
    EXPECT_TRUE(SignatureDrawing::pngBase64({300, 110}, 2, {}, {{10, 10}, {40, 10}})) << "the current stroke is ink";
}

// A signature as a hand would draw it, written where the screenshots go.
TEST_F(SignaturePadTest, APadOfTheConsentPagesSizeExportsASignature) {
    // Replaces the fixture's width of 300 before anything is drawn.
    pad->resize(468, 110);
    Pointer pointer(*pad);
    std::vector<QPointF> name;
    for (int i = 0; i <= 120; ++i) {
        const double t = i / 120.0;
        // The sines keep x at or below 358 and y between 36 and 88, so the whole curve stays on
        // the pad of 468 by 110.
        name.emplace_back(40 + 300 * t + 18 * std::sin(t * 40), 62 - 26 * std::sin(t * 20) * std::sin(t * 3.1));
    }
    pointer.stroke(name);
    pointer.stroke({{330, 82}, {360, 78}, {400, 80}, {430, 76}});
    ASSERT_TRUE(pad->hasInk());
    const std::optional<std::string> base64 = pad->pngBase64(2);
    ASSERT_TRUE(base64);
    const QImage image = decodedPNG(*base64);
    // 468 × 2 by 110 × 2.
    EXPECT_EQ(image.size(), QSize(936, 220));
    const std::filesystem::path folder = std::filesystem::path(DIVOR_BINARY_DIR) / "screenshots";
    std::filesystem::create_directories(folder);
    EXPECT_TRUE(image.save(QString::fromStdString((folder / "signature.png").string())));
}

}  // namespace
