/*
 * Checks how camera frames become preview images on the main thread. A scripted camera delivers
 * frames on demand, the feed converts them and posts the result, and the callback runs only when
 * the test turns the event loop with processEvents. Each test of delivery therefore goes in the
 * order deliver, turn, look. Colour conversion is tested directly on hand-filled frames, and the
 * target window is tested for holding and releasing its feed.
 */
#include "DivorCaptureEngine/CameraPreviewFeed.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>

#include <memory>
#include <vector>

#include "DivorCaptureEngine/TargetWindowView.h"
#include "DivorCaptureEngine/tests/QtTestApplication.h"
#include "DivorCaptureEngine/tests/ScriptedCamera.h"

namespace {

class CameraPreviewFeedTest : public ::testing::Test {
protected:
    // Posted images arrive through Qt's event loop, so an application object has to exist before a
    // test calls processEvents.
    void SetUp() override { ensureQtApplication(); }

    std::shared_ptr<ScriptedCamera> camera_ = std::make_shared<ScriptedCamera>(CameraInfo{});
    // Filled by the feeds' callbacks through `this`. A feed is local to its test body and so is
    // destroyed before this vector.
    std::vector<QImage> images_;
};

TEST_F(CameraPreviewFeedTest, AtMostOneImageWaitsForTheMainThread) {
    CameraPreviewFeed feed(camera_, [this](const QImage& image) { images_.push_back(image); });
    EXPECT_EQ(feed.session(), camera_);
    // The main thread is busy: frames that come meanwhile are skipped.
    for (int i = 0; i < 5; ++i) camera_->deliverFrame(i / 30.0, 64, 48);
    EXPECT_TRUE(images_.empty()) << "images arrive on the main thread's next turn";
    QCoreApplication::processEvents();
    // Five frames came before this one turn of the loop, and only one image may result.
    ASSERT_EQ(images_.size(), 1u);
    EXPECT_EQ(images_.front().size(), QSize(32, 24)) << "one pixel per 2x2 block";

    camera_->deliverFrame(1.0, 64, 48);
    QCoreApplication::processEvents();
    EXPECT_EQ(images_.size(), 2u) << "once the waiting image is taken, the next frame comes";

    // The feed keeps its converter between frames; a frame of another size
    // gets a picture of its own size all the same.
    camera_->deliverFrame(2.0, 21, 15);
    QCoreApplication::processEvents();
    ASSERT_EQ(images_.size(), 3u);
    // Odd sizes round up, so the last column and row keep a pixel: 21x15 gives 11x8.
    EXPECT_EQ(images_.back().size(), QSize(11, 8));
}

TEST_F(CameraPreviewFeedTest, NothingArrivesOnceTheFeedIsGoneNotEvenAnImageOnItsWay) {
    auto feed = std::make_unique<CameraPreviewFeed>(camera_, [this](const QImage& image) { images_.push_back(image); });
    camera_->deliverFrame(0, 64, 48);  // posted, not yet taken
    // Destroyed between the posting and the turn of the loop, so the image already queued must be
    // dropped as well as the frame that follows.
    feed.reset();
    camera_->deliverFrame(1, 64, 48);
    QCoreApplication::processEvents();
    EXPECT_TRUE(images_.empty());
}

TEST_F(CameraPreviewFeedTest, ConvertsVideoRangeColoursAndSurvivesShortPlanes) {
    struct Case {
        const char* name;
        std::uint8_t y, u, v;
        QRgb expected;
    };
    // In video range, luma runs from 16 for black to 235 for white, and 128 in both chroma planes
    // means no colour.
    const Case cases[] = {
        {"black", 16, 128, 128, qRgb(0, 0, 0)},
        {"white", 235, 128, 128, qRgb(255, 255, 255)},
        {"red", 81, 90, 240, qRgb(255, 0, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VideoFrame frame = VideoFrame::allocate(4, 4, 0);
        std::fill(frame.y.begin(), frame.y.end(), c.y);
        std::fill(frame.u.begin(), frame.u.end(), c.u);
        std::fill(frame.v.begin(), frame.v.end(), c.v);
        // A 4x4 frame gives a 2x2 image, so (1, 1) is its bottom right pixel.
        const QRgb pixel = CameraPreviewFeed::image(frame).pixel(1, 1);
        // Within the rounding of the scaler's fixed-point arithmetic.
        EXPECT_NEAR(qRed(pixel), qRed(c.expected), 3);
        EXPECT_NEAR(qGreen(pixel), qGreen(c.expected), 3);
        EXPECT_NEAR(qBlue(pixel), qBlue(c.expected), 3);
    }
    VideoFrame truncated = VideoFrame::allocate(4, 4, 0);
    // The frame still states 4x4 while one plane is empty, so plane sizes cannot be taken from the
    // dimensions.
    truncated.v.clear();
    EXPECT_EQ(CameraPreviewFeed::image(truncated).pixel(0, 0), qRgb(0, 0, 0)) << "black, never a read past the plane";
}

TEST_F(CameraPreviewFeedTest, TheTargetViewShowsASessionUntilThePreviewIsDetached) {
    TargetWindowView view;
    view.resize(640, 480);
    view.attachPreview(camera_);
    EXPECT_TRUE(view.hasPreview());
    EXPECT_EQ(view.previewSession(), camera_);
    EXPECT_TRUE(camera_->hasReaders());
    view.detachPreview();
    EXPECT_FALSE(view.hasPreview());
    EXPECT_EQ(view.previewSession(), nullptr);
    EXPECT_FALSE(camera_->hasReaders()) << "the camera is no longer read for the screen";
    {
        // No detachPreview here: leaving the scope destroys the view, and that alone must end the
        // reading.
        TargetWindowView closing;
        closing.attachPreview(camera_);
    }
    EXPECT_FALSE(camera_->hasReaders()) << "a view that goes takes its feed along";
}

}  // namespace
