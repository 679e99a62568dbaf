// The camera column on Qt's offscreen platform: its reader of the camera
// session, the mirrored picture, its texts and its frames; and the framing
// guide's rectangle, headless.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QImage>
#include <QPixmap>
#include <QRegion>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QAbstractTextDocumentLayout>

#include "DavivEruZiv/Copy/CopySetup.h"
#include "DavivEruZiv/Copy/CopyWorkspace.h"
#include "DavivEruZiv/DesignKit/BottomUpFrame.h"
#include "DavivEruZiv/DesignKit/SingleLineLabel.h"
#include "DavivEruZiv/DesignKit/WrappingLabel.h"
#include "DavivEruZiv/Workspace/PreviewGuideLayout.h"
#include "DavivEruZiv/Workspace/WorkspacePreviewColumn.h"
#include "DivorCaptureEngine/tests/ScriptedCamera.h"
#include "GuiTestApplication.h"
#include "LanguageScope.h"
#include "PreviewGuideProbe.h"

namespace {

// A camera whose frames the test paints.
class PaintedCamera final : public CameraSession {
public:
    const CameraInfo& camera() const override { return info_; }
    CameraStreamFormat format() const override { return {64, 48, 30, "synthetic"}; }
    void start() override {}
    void stop() override {}
    bool isStreaming() const override { return true; }

    // The left half white, the right half black, as the camera sees it.
    void deliverWhiteLeftHalf() {
        auto frame = std::make_shared<VideoFrame>(VideoFrame::allocate(64, 48, 0));
        for (int row = 0; row < frame->height; ++row) {
            for (int column = 0; column < frame->width; ++column) {
                frame->y[static_cast<std::size_t>(row * frame->width + column)] = column < 32 ? 235 : 16;
            }
        }
        std::fill(frame->u.begin(), frame->u.end(), 128);
        std::fill(frame->v.begin(), frame->v.end(), 128);
        sinks_.deliverFrame(frame);
    }

private:
    CameraInfo info_;
};

struct Page {
    Page() : window((guiTestApplication(), new QWidget)), column(new WorkspacePreviewColumn(window)) {
        window->resize(420, 658);
        column->setGeometry(0, 0, 420, 658);
        window->show();
    }
    ~Page() { delete window; }
    QWidget* window;
    WorkspacePreviewColumn* column;
};

TEST(PreviewColumn, ReadsOneSessionOnceAndOnlyWhileOnScreen) {
    Page page;
    auto first = std::make_shared<ScriptedCamera>(CameraInfo{});
    auto second = std::make_shared<ScriptedCamera>(CameraInfo{});
    page.column->apply(first, true, "none");
    EXPECT_TRUE(first->hasReaders());
    page.column->apply(first, true, "none");
    page.column->apply(second, true, "none");
    EXPECT_FALSE(first->hasReaders()) << "the reader moved: applying the same session again added none";
    EXPECT_TRUE(second->hasReaders());

    // The recorder reads the same session: a hidden window converts nothing.
    page.window->hide();
    EXPECT_FALSE(second->hasReaders());
    page.column->apply(second, true, "none");
    EXPECT_FALSE(second->hasReaders());
    page.window->show();
    EXPECT_TRUE(second->hasReaders());

    page.column->apply(nullptr, true, "The camera is off.");
    EXPECT_FALSE(second->hasReaders());
    EXPECT_EQ(page.column->session(), nullptr);
    EXPECT_FALSE(page.column->unavailable()->isHidden());
    EXPECT_EQ(page.column->unavailable()->text(), "The camera is off.");
}

TEST(PreviewColumn, TheParticipantSeesAMirroredPictureThatFillsTheArea) {
    Page page;
    auto camera = std::make_shared<PaintedCamera>();
    page.column->apply(camera, true, "none");
    EXPECT_TRUE(page.column->unavailable()->isHidden());
    camera->deliverWhiteLeftHalf();
    QCoreApplication::processEvents();

    QWidget* live = page.column->findChild<QWidget*>("setup-live-camera-preview");
    ASSERT_NE(live, nullptr);
    const QImage shot = live->grab().toImage();
    const int w = shot.width();
    const int h = shot.height();
    EXPECT_GT(qGray(shot.pixel(w * 9 / 10, h * 45 / 100)), 200) << "the camera's left lights the right";
    EXPECT_LT(qGray(shot.pixel(w / 10, h * 45 / 100)), 40);
    EXPECT_GT(qGray(shot.pixel(w * 9 / 10, h * 8 / 100)), 200) << "filled to the top, cropped at the sides";

    page.column->apply(nullptr, true, "none");
    EXPECT_LT(qGray(live->grab().toImage().pixel(w * 9 / 10, h * 45 / 100)), 40) << "the old picture is gone";
}

// A camera as discovery lists it: built-in only when its port is fixed or
// it is no USB camera at all.
CameraInfo discovered(bool builtIn) {
    CameraInfo camera;
    camera.device.localizedName = builtIn ? "Integrated Camera" : "HD USB Camera";
    camera.device.isBuiltInType = builtIn;
    return camera;
}

TEST(PreviewColumn, TextsFollowTheLanguageAndTheBuiltInWarningTheFlag) {
    Page page;
    {
        LanguageScope english(AppLanguage::english);
        page.column->apply(nullptr, false, "none");
        EXPECT_FALSE(page.column->cameraError()->isHidden());
        EXPECT_EQ(page.column->cameraError()->findChild<WrappingLabel*>()->text(),
                  "This collection requires the computer's built-in camera. Disconnect the external camera and try "
                  "again.");
        EXPECT_EQ(page.column->distanceLabels()[0]->text(), "Near\nFace clearly larger");
        page.column->apply(nullptr, true, "none");
        EXPECT_TRUE(page.column->cameraError()->isHidden());
    }
    LanguageScope chinese(AppLanguage::chinese);
    page.column->apply(nullptr, false, "无");
    EXPECT_EQ(page.column->cameraError()->findChild<WrappingLabel*>()->text(),
              "本次采集必须使用电脑内置摄像头。请断开外接摄像头后重试。");
    EXPECT_EQ(page.column->distanceLabels()[2]->text(), "远\n脸部明显偏小");
}

// The chip names the camera as it is: the picture's camera, else the one
// that would not open, built-in only by discovery's rule; with no camera to
// name there is no chip.
TEST(PreviewColumn, TheChipNamesTheCameraAsDiscoveryFoundItInBothLanguages) {
    Page page;
    struct Case {
        const char* name;
        std::shared_ptr<CameraSession> session;
        std::optional<CameraInfo> unopened;
        const char* chinese;  // none: no chip
        const char* english;
    };
    const Case cases[] = {
        {"a USB camera's picture", std::make_shared<ScriptedCamera>(discovered(false)), std::nullopt,
         "外接摄像头 · 镜像预览", "External camera · mirrored preview"},
        {"the built-in camera's picture", std::make_shared<ScriptedCamera>(discovered(true)), std::nullopt,
         "电脑内置摄像头 · 镜像预览", "Built-in camera · mirrored preview"},
        {"a USB camera that would not open", nullptr, discovered(false), "外接摄像头", "External camera"},
        {"a built-in camera that would not open", nullptr, discovered(true), "电脑内置摄像头", "Built-in camera"},
        {"no camera found", nullptr, std::nullopt, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const AppLanguage language : {AppLanguage::chinese, AppLanguage::english}) {
            LanguageScope scope(language);
            page.column->apply(c.session, true, "none", c.unopened);
            const char* expected = language == AppLanguage::chinese ? c.chinese : c.english;
            if (expected == nullptr) {
                EXPECT_FALSE(page.column->cameraChip()->isVisibleTo(page.window)) << "a chip naming nothing";
            } else {
                EXPECT_TRUE(page.column->cameraChip()->isVisibleTo(page.window));
                EXPECT_EQ(page.column->cameraChip()->text().toStdString(), expected);
            }
        }
    }
}

TEST(PreviewColumn, CardsAndBannersSitWhereTheLayoutPutsThem) {
    Page page;
    page.column->apply(nullptr, false, "none");
    EXPECT_EQ(page.column->distanceCard()->geometry(), QRect(0, 658 - 136, 420, 136));
    EXPECT_EQ(page.column->previewCard()->geometry(), QRect(0, 0, 420, 658 - 150));
    const int L = 658 - 150 - 58;
    EXPECT_EQ(page.column->live()->geometry(), QRect(0, 58, 420, L));
    EXPECT_EQ(page.column->instruction()->geometry(), QRect(12, L - 54, 396, 42));
    EXPECT_EQ(page.column->cameraError()->geometry(), QRect(12, L - 102, 396, 42));
    // The warning lifts the guide clear of it, and the short message above
    // the guide's cross goes with it; without the warning it sits 22 above
    // the middle.
    const QRectF lifted = page.column->drawnGuide();
    EXPECT_LE(lifted.bottom(), L - 114 + 0.01) << "the guide under the warning";
    EXPECT_LE(page.column->unavailable()->geometry().bottom(), lifted.center().y());
    page.column->apply(nullptr, true, "none");
    EXPECT_EQ(page.column->unavailable()->geometry().bottom() + 1, L - (L / 2 + 22)) << "22 above the middle";

    // A short column gets the compact distance card, without its heading,
    // and keeps a preview card of at least 180 above it, reaching above
    // its top where it must.
    for (const int height : {380, 300}) {
        SCOPED_TRACE(height);
        page.column->setGeometry(0, 0, 420, height);
        const QRect distance = page.column->distanceCard()->geometry();
        const QRect preview = page.column->previewCard()->geometry();
        EXPECT_EQ(distance.bottom() + 1, height);
        EXPECT_LT(distance.height(), 136);
        EXPECT_EQ(preview.bottom() + 1 + 10, distance.top());
        EXPECT_GE(preview.height(), 180);
        EXPECT_TRUE(page.column->findChildren<WrappingLabel*>().size() > 0);
        for (WrappingLabel* tile : page.column->distanceLabels()) {
            EXPECT_TRUE(QRect(QPoint(0, 0), tile->parentWidget()->size()).contains(tile->geometry()))
                << "a tile's text outside its tile";
        }
    }
}

namespace {

// Every message the column shows without a picture, in both languages, in
// the workspace's largest and smallest columns.
struct MessageCase {
    std::string name;
    std::string (*message)();
    // Short enough to find room clear of the guide's outline in both columns.
    bool clearOfOutline;
    AppLanguage language;
    QSize column;
};

void PrintTo(const MessageCase& c, std::ostream* out) { *out << c.name; }

std::vector<MessageCase> messageCases() {
    const std::tuple<const char*, std::string (*)(), bool> messages[] = {
        {"uploading", Copy::Workspace::cameraOffWhileUploading, true},
        {"complete", Copy::Workspace::cameraOffCollectionComplete, true},
        {"notOpen", Copy::Workspace::cameraOffUntilOpen, true},
        {"unavailable", Copy::Setup::previewUnavailable, false},
        {"unavailableLine", Copy::Setup::previewUnavailableLine, true},
    };
    const std::pair<const char*, AppLanguage> languages[] = {{"en", AppLanguage::english},
                                                             {"zh", AppLanguage::chinese}};
    const std::pair<const char*, QSize> columns[] = {{"large", {419, 658}}, {"small", {330, 380}}};
    std::vector<MessageCase> cases;
    for (const auto& [messageName, message, clear] : messages) {
        for (const auto& [languageName, language] : languages) {
            for (const auto& [columnName, column] : columns) {
                cases.push_back({std::string(messageName) + "_" + languageName + "_" + columnName, message, clear,
                                 language, column});
            }
        }
    }
    return cases;
}

// Each line of the label's text as its own document lays it out, in the
// guide's coordinates.
std::vector<QRect> textLines(WrappingLabel* label, QWidget* guide) {
    std::vector<QRect> lines;
    QTextDocument* document = label->document();
    const QPoint origin = guide->mapFromGlobal(label->viewport()->mapToGlobal(QPoint(0, 0)));
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        const QPointF blockOrigin = document->documentLayout()->blockBoundingRect(block).topLeft();
        const QTextLayout* layout = block.layout();
        for (int i = 0; i < layout->lineCount(); ++i) {
            const QRectF line = layout->lineAt(i).naturalTextRect().translated(blockOrigin);
            if (line.width() > 0) lines.push_back(line.translated(origin).toAlignedRect());
        }
    }
    return lines;
}

class PreviewMessages : public testing::TestWithParam<MessageCase> {};

}  // namespace

// Without a picture the column says why; the guide stays in place but its
// outline and cross never run through a line of that text, and a short
// message lies wholly inside the outline or wholly beside it.
TEST_P(PreviewMessages, TheGuideNeverCrossesTheText) {
    const MessageCase& c = GetParam();
    LanguageScope language(c.language);
    Page page;
    page.window->resize(c.column);
    page.column->setGeometry(QRect(QPoint(0, 0), c.column));
    page.column->apply(nullptr, true, c.message());
    QCoreApplication::processEvents();
    WrappingLabel* message = page.column->unavailable();
    ASSERT_FALSE(message->isHidden());
    QWidget* guide = page.column->guide();
    const QImage strokes = PreviewGuideProbe::strokes(guide);
    // A message with no room clear of the guide takes the guide's place:
    // the guide is then not drawn at all, never in pieces.
    if (page.column->drawnGuide().isEmpty()) {
        EXPECT_EQ(PreviewGuideProbe::strokedPixels(strokes, strokes.rect()), 0) << "a guide drawn in pieces";
    } else {
        EXPECT_GT(PreviewGuideProbe::strokedPixels(strokes, strokes.rect()), 200) << "the guide is still drawn";
    }

    const std::vector<QRect> lines = textLines(message, guide);
    ASSERT_FALSE(lines.empty());
    for (const QRect& line : lines) {
        SCOPED_TRACE(testing::Message() << "line at " << line.x() << "," << line.y() << " " << line.width() << "x"
                                        << line.height());
        EXPECT_EQ(PreviewGuideProbe::strokedPixels(strokes, line), 0);
    }
    if (c.clearOfOutline) {
        QRectF block;
        for (const QRect& line : lines) block |= QRectF(line);
        const QRectF drawn = page.column->drawnGuide();
        EXPECT_FALSE(drawn.isEmpty()) << "a short message leaves the guide in place";
        EXPECT_TRUE(PreviewGuideProbe::clearOfOutline(block, drawn))
            << "text at " << block.x() << "," << block.y() << " " << block.width() << "x" << block.height()
            << ", guide at " << drawn.x() << "," << drawn.y() << " " << drawn.width() << "x" << drawn.height();
    }
}

INSTANTIATE_TEST_SUITE_P(Workspace, PreviewMessages, testing::ValuesIn(messageCases()),
                         [](const testing::TestParamInfo<MessageCase>& c) { return c.param.name; });

// A message with no room clear of the guide (the two-part one in the
// smallest column) takes the guide's place; with a picture there is no
// message, and the whole guide is drawn again.
TEST(PreviewColumn, APictureBringsTheWholeGuideBack) {
    LanguageScope english(AppLanguage::english);
    Page page;
    page.window->resize(330, 380);
    page.column->setGeometry(0, 0, 330, 380);
    page.column->apply(nullptr, true, Copy::Setup::previewUnavailable());
    QWidget* guide = page.column->guide();
    const int withMessage = PreviewGuideProbe::strokedPixels(PreviewGuideProbe::strokes(guide), guide->rect());
    page.column->apply(std::make_shared<PaintedCamera>(), true, Copy::Setup::previewUnavailable());
    EXPECT_TRUE(page.column->unavailable()->isHidden());
    EXPECT_GT(PreviewGuideProbe::strokedPixels(PreviewGuideProbe::strokes(guide), guide->rect()), withMessage);
}

TEST(PreviewGuideLayout, MarginsKeepTheGuideClearOfTheChecklist) {
    struct Case {
        const char* name;
        QRectF bounds;
        QRectF guide;
    };
    const Case cases[] = {
        {"400 by 300: as wide as three quarters of its height", {0, 0, 400, 300}, {128.75, 66, 142.5, 190}},
        {"offset origin", {10, 20, 400, 300}, {138.75, 86, 142.5, 190}},
        {"200 high: 56 % of the width", {0, 0, 100, 200}, {22, 66, 56, 90}},
        {"110 high has no height and no width", {0, 0, 100, 110}, {50, 66, 0, 0}},
        {"tall: 12 % at both ends", {0, 0, 1000, 1000}, {220, 120, 560, 760}},
        {"the full-size workspace's picture", {0, 0, 418.86, 450}, {92.1492, 66, 234.5616, 330}},
        {"the smallest workspace's picture", {0, 0, 330, 172}, {141.75, 66, 46.5, 62}},
        {"empty", {0, 0, 0, 0}, {0, 66, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PreviewGuideLayout::guideRect(c.bounds), c.guide);
    }
}

}  // namespace
