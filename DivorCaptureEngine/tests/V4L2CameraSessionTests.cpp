/*
 * Checks the V4L2 camera code without a camera. Tables of inputs go straight to the static
 * functions that judge a buffer, turn an errno into an error and turn a frame interval into a
 * rate. The opening path runs for real, but on ordinary files in a temporary folder that take the
 * place of device nodes, so the errors come from the operating system itself.
 */
#include <gtest/gtest.h>

#include <linux/videodev2.h>

#include <string>

#include "DivorCaptureEngine/V4L2CameraSession.h"

namespace {

struct BufferCase {
    std::string name;
    // Absent before the first buffer of a stream, so a first sequence of 17 counts no frames as
    // lost.
    std::optional<std::uint32_t> lastSequence;
    std::uint32_t sequence;
    std::uint32_t flags;
    // In order: frames missing before this buffer, whether its stamp is on the host clock, and
    // whether its picture is usable. A buffer with an error is not part of the missing count:
    // going from 4 to 7 with the error flag gives 2, for frames 5 and 6.
    V4L2CameraSession::BufferVerdict expected;
};
// A case prints as its name, so that CTest's name for it stays the same from run to run.
void PrintTo(const BufferCase& testCase, std::ostream* out) { *out << testCase.name; }

class BufferVerdicts : public testing::TestWithParam<BufferCase> {};

TEST_P(BufferVerdicts, EveryBufferIsClassified) {
    const auto& c = GetParam();
    EXPECT_EQ(V4L2CameraSession::classify(c.lastSequence, c.sequence, c.flags), c.expected);
}

// The clock type is a multi-bit field within the flags, so other flags can be combined with it
// without changing the clock.
constexpr std::uint32_t monotonic = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;

// The restart row guards against unsigned wraparound: 0 - 90 - 1 in 32 bits would report
// 4294967205 lost frames instead of none.
INSTANTIATE_TEST_SUITE_P(
    Cases, BufferVerdicts,
    testing::Values(BufferCase{"FirstBuffer", std::nullopt, 17, monotonic, {0, true, true}},
                    BufferCase{"NextInSequence", 4, 5, monotonic, {0, true, true}},
                    BufferCase{"GapOfThree", 4, 8, monotonic, {3, true, true}},
                    BufferCase{"ErrorBufferIsALostFrame", 4, 5, monotonic | V4L2_BUF_FLAG_ERROR, {0, true, false}},
                    BufferCase{"ErrorBufferAfterAGap", 4, 7, monotonic | V4L2_BUF_FLAG_ERROR, {2, true, false}},
                    BufferCase{"RestartedCounterLosesNothing", 90, 0, monotonic, {0, true, true}},
                    BufferCase{"WallClockStampsAreOffTheHostClock", 4, 5, V4L2_BUF_FLAG_TIMESTAMP_COPY, {0, false, true}},
                    BufferCase{"UnknownClockIsOffTheHostClock", 4, 5, V4L2_BUF_FLAG_TIMESTAMP_UNKNOWN, {0, false, true}},
                    BufferCase{"OtherFlagsDoNotMatter", 4, 5,
                               monotonic | V4L2_BUF_FLAG_KEYFRAME | V4L2_BUF_FLAG_TSTAMP_SRC_SOE, {0, true, true}}),
    [](const auto& param) { return param.param.name; });

}  // namespace

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "DivorCaptureEngine/CameraSession.h"
#include "DivorCaptureEngine/CaptureContracts.h"
#include "DivorMacCore/tests/TestFolder.h"

namespace {

// Returns the error that opening the node throws. If opening succeeds, the result carries a reason
// that no caller expects, so the caller's check fails; any other exception type escapes and fails
// the test.
CaptureEngineError openFailure(const std::filesystem::path& node) {
    CameraInfo camera;
    camera.device.path = node.string();
    camera.device.localizedName = "Test";
    try {
        CameraSession::open(camera, CollectionConfig(1));
    } catch (const CaptureEngineError& error) {
        return error;
    }
    return CaptureEngineError("opened", CaptureErrorReason::unspecified, {}, std::nullopt);
}

TEST(CameraOpening, FailuresCarryTheirReasonAndSystemCode) {
    TestFolder folder;
    const auto notACamera = folder.path / "video0";
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // node is opened.
    std::ofstream(notACamera) << "not a device";
    const auto unplugged = folder.path / "video7";

    const auto missing = openFailure(unplugged);
    EXPECT_EQ(missing.reason, CaptureErrorReason::cameraInputCreationFailed);
    EXPECT_EQ(missing.description, "Cannot create camera input.");
    EXPECT_EQ(missing.diagnostics.at("system_code"), std::to_string(ENOENT));

    const auto plainFile = openFailure(notACamera);
    EXPECT_EQ(plainFile.reason, CaptureErrorReason::cameraInputCreationFailed);
    // A plain file opens without error; it is the first device request on it that fails, with
    // ENOTTY.
    EXPECT_EQ(plainFile.diagnostics.at("system_code"), std::to_string(ENOTTY));
}

TEST(CameraOpening, OpenErrorsMapToPermissionOrInputFailure) {
    const struct {
        int error;
        CaptureErrorReason reason;
    } cases[] = {{EACCES, CaptureErrorReason::cameraPermissionDenied},
                 {EPERM, CaptureErrorReason::cameraPermissionDenied},
                 {EBUSY, CaptureErrorReason::cameraInputCreationFailed},
                 {ENODEV, CaptureErrorReason::cameraInputCreationFailed},
                 {ENOENT, CaptureErrorReason::cameraInputCreationFailed}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::strerror(c.error));
        const auto error = V4L2CameraSession::openingFailure(c.error);
        EXPECT_EQ(error.reason, c.reason);
        EXPECT_EQ(error.diagnostics.at("system_code"), std::to_string(c.error));
    }
    EXPECT_EQ(V4L2CameraSession::openingFailure(EACCES).description,
              "Camera permission denied. The camera device is open only to its owner and its group (such as video); add this account to that group and log in again.");
    // Busy shares its reason with a missing device, so only the description tells the two apart.
    EXPECT_EQ(V4L2CameraSession::openingFailure(EBUSY).description, "Camera is in use by another program.");
    EXPECT_EQ(V4L2CameraSession::openingFailure(ENODEV).description, "Cannot create camera input.");
}

TEST(CameraOpening, ANodeWeMayNotOpenIsAPermissionDenial) {
    // For root the open would succeed despite mode 0, and the failure would be a different one.
    if (::geteuid() == 0) GTEST_SKIP() << "file permissions do not bind the superuser";
    TestFolder folder;
    const auto locked = folder.path / "video0";
    // Written before its mode is cleared, since afterwards this account could not open it for
    // writing.
    std::ofstream(locked) << "locked";
    ::chmod(locked.c_str(), 0);
    const auto denied = openFailure(locked);
    EXPECT_EQ(denied.reason, CaptureErrorReason::cameraPermissionDenied);
    EXPECT_EQ(denied.description, "Camera permission denied. The camera device is open only to its owner and its group (such as video); add this account to that group and log in again.");
    EXPECT_EQ(denied.diagnostics.at("system_code"), std::to_string(EACCES));
}

}  // namespace

namespace {

// Intervals in 100 ns units are rounded: 10000000 / 333333 is about 30.00003 and must come out as
// 30. A true 30000 / 1001, about 29.97, must not be pulled up to 30, and a zero numerator gives 0
// rather than a division by zero.
TEST(V4L2FrameRates, IntervalsBecomeRatesWithoutFloatingNoise) {
    const struct {
        std::uint32_t numerator;
        std::uint32_t denominator;
        double expected;
    } cases[] = {{1, 30, 30.0},       {333333, 10000000, 30.0}, {1001, 30000, 30000.0 / 1001.0},
                 {166667, 10000000, 60.0}, {2, 15, 7.5}, {0, 30, 0.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.numerator << "/" << c.denominator);
        EXPECT_DOUBLE_EQ(V4L2Device::framesPerSecond(c.numerator, c.denominator), c.expected);
    }
}

}  // namespace
