// The camera column on Qt's offscreen platform: its reader of the camera
// session, the mirrored picture, its texts and its frames; and the framing
// guide's rectangle, headless.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <QCoreApplication>
#include <QImage>
#include <QPixmap>

#include "DavivEruZiv/DesignKit/SingleLineLabel.h"
#include "DavivEruZiv/DesignKit/WrappingLabel.h"
#include "DavivEruZiv/Workspace/PreviewGuideLayout.h"
#include "DavivEruZiv/Workspace/WorkspacePreviewColumn.h"
#include "DivorCaptureEngine/tests/ScriptedCamera.h"
#include "GuiTestApplication.h"
#include "LanguageScope.h"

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

TEST(PreviewColumn, TextsFollowTheLanguageAndTheBuiltInWarningTheFlag) {
    Page page;
    {
        LanguageScope english(AppLanguage::english);
        page.column->apply(nullptr, false, "none");
        EXPECT_FALSE(page.column->cameraError()->isHidden());
        EXPECT_EQ(page.column->cameraError()->findChild<WrappingLabel*>()->text(),
                  "This collection requires the computer's built-in camera. Disconnect the external camera and try "
                  "again.");
        EXPECT_EQ(page.column->cameraChip()->text(), "Built-in camera · mirrored preview");
        EXPECT_EQ(page.column->distanceLabels()[0]->text(), "Near\nFace clearly larger");
        page.column->apply(nullptr, true, "none");
        EXPECT_TRUE(page.column->cameraError()->isHidden());
        EXPECT_EQ(page.column->cameraChip()->text(), "Built-in camera · mirrored preview");
    }
    LanguageScope chinese(AppLanguage::chinese);
    page.column->apply(nullptr, false, "无");
    EXPECT_EQ(page.column->cameraChip()->text(), "电脑内置摄像头 · 镜像预览");
    EXPECT_EQ(page.column->cameraError()->findChild<WrappingLabel*>()->text(),
              "本次采集必须使用电脑内置摄像头。请断开外接摄像头后重试。");
    EXPECT_EQ(page.column->distanceLabels()[2]->text(), "远\n脸部明显偏小");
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
    EXPECT_EQ(page.column->unavailable()->geometry().bottom() + 1, L - (L / 2 + 22)) << "22 above the middle";

    // A short column keeps a card of 180 that reaches above its top.
    page.column->setGeometry(0, 0, 420, 300);
    EXPECT_EQ(page.column->previewCard()->geometry(), QRect(0, -30, 420, 180));
    EXPECT_EQ(page.column->live()->height(), 122);
}

TEST(PreviewGuideLayout, MarginsKeepTheGuideClearOfTheChecklist) {
    struct Case {
        const char* name;
        QRectF bounds;
        QRectF guide;
    };
    const Case cases[] = {
        {"400 by 300", {0, 0, 400, 300}, {88, 66, 224, 190}},
        {"offset origin", {10, 20, 400, 300}, {98, 86, 224, 190}},
        {"200 high", {0, 0, 100, 200}, {22, 66, 56, 90}},
        {"110 high has no height", {0, 0, 100, 110}, {22, 66, 56, 0}},
        {"tall: 12 % at both ends", {0, 0, 1000, 1000}, {220, 120, 560, 760}},
        {"empty", {0, 0, 0, 0}, {0, 66, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PreviewGuideLayout::guideRect(c.bounds), c.guide);
    }
}

}  // namespace
