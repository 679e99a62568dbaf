/*
 * Checks which way round a camera frame is shown: the participant's preview is flipped left to
 * right, the camera image is not. One half-bright, half-dark frame goes through both conversions,
 * so a flip in the wrong one shows.
 */
#include <gtest/gtest.h>

#include <QColor>

#include "DivorCaptureEngine/CameraDirectionPolicy.h"

namespace {

TEST(CameraDirection, PreviewIsAMirrorImage) {
    // Bright on the camera's left, dark on its right.
    VideoFrame frame = VideoFrame::allocate(32, 16, 1.0);
    for (int row = 0; row < 16; ++row) {
        for (int column = 0; column < 32; ++column) {
            frame.y[static_cast<std::size_t>(row * 32 + column)] = column < 16 ? 235 : 16;
        }
    }
    // Neutral chroma keeps the picture grey, so qGray follows the luma alone.
    std::fill(frame.u.begin(), frame.u.end(), 128);
    std::fill(frame.v.begin(), frame.v.end(), 128);
    const QImage preview = CameraDirectionPolicy::participantPreview(frame);
    ASSERT_EQ(preview.size(), QSize(32, 16));
    // Column 29 mirrors column 2 (31 - 2), and both lie well clear of the edge at column 16.
    EXPECT_LT(qGray(preview.pixel(2, 8)), 30) << "the camera's right shows on the preview's left";
    EXPECT_GT(qGray(preview.pixel(29, 8)), 225);

    const QImage seen = CameraDirectionPolicy::cameraImage(frame);
    ASSERT_EQ(seen.size(), QSize(32, 16));
    EXPECT_GT(qGray(seen.pixel(2, 8)), 225) << "the camera's own view is not mirrored";
    EXPECT_LT(qGray(seen.pixel(29, 8)), 30);
}

TEST(CameraDirection, EmptyFrameGivesAnEmptyPreview) {
    EXPECT_TRUE(CameraDirectionPolicy::participantPreview(VideoFrame{}).isNull());
    EXPECT_TRUE(CameraDirectionPolicy::cameraImage(VideoFrame{}).isNull());
}

}  // namespace
