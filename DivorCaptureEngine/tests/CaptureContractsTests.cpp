/*
 * Pins down the values that callers of the capture engine compare and print: raw error codes,
 * errors with their diagnostics, selection errors, finish reasons, preflight details and the hook
 * for extra JSON. The tests build their values in place and share no state, so they can run in any
 * order. Diagnostics are merged in two directions: an underlying system error wins over the
 * entries given, whereas entries added later lose to those already there. The hook is checked both
 * for what it returns and for what it throws.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "DivorCaptureEngine/CaptureContracts.h"

using Diagnostics = std::map<std::string, std::string>;

TEST(CaptureErrorReason, RawCodesInOrderAndOnlyExactCodesDecode) {
    std::vector<std::string> codes;
    for (const CaptureErrorReason reason : allCaptureErrorReasons) {
        codes.emplace_back(rawValue(reason));
        EXPECT_EQ(captureErrorReasonFromRawValue(rawValue(reason)), reason);
    }
    // The codes were collected in iteration order, so this comparison fixes their order as well as
    // their spelling.
    EXPECT_EQ(codes, (std::vector<std::string>{"capture_engine", "camera_permission_denied",
                                               "camera_input_creation_failed", "camera_input_rejected",
                                               "camera_output_rejected", "camera_format_unsupported",
                                               "camera_configuration_failed", "camera_preparation_failed"}));
    // The raw value of `unspecified` differs from its enumerator name, which is why "unspecified"
    // is among the strings that must not decode below.
    EXPECT_EQ(captureErrorReasonFromRawValue("capture_engine"), CaptureErrorReason::unspecified);
    // Wrong case, a trailing blank, a leading blank and an empty string: decoding neither folds
    // case nor trims.
    for (const char* other : {"Camera_permission_denied", "camera_permission_denied ", " camera_permission_denied",
                              "", "unspecified"}) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(captureErrorReasonFromRawValue(other));
    }
}

TEST(CaptureEngineError, UnderlyingSystemErrorReplacesOnlyItsTwoEntries) {
    const Diagnostics given = {{"system_code", "old"}, {"system_domain", "old"}, {"camera", "/dev/video0"}};
    const CaptureEngineError negative("Cannot configure camera.", CaptureErrorReason::cameraConfigurationFailed,
                                      given, std::error_code(-5, std::generic_category()));
    // The sign of the code survives as text, and the unrelated "camera" entry passes through.
    EXPECT_EQ(negative.diagnostics, (Diagnostics{{"system_code", "-5"},
                                                 {"system_domain", std::generic_category().name()},
                                                 {"camera", "/dev/video0"}}));
    EXPECT_EQ(std::string(negative.what()), "Cannot configure camera.");
    EXPECT_EQ(negative.description, "Cannot configure camera.");

    // With no entries given, both system entries must be created rather than merely replaced.
    const CaptureEngineError busy("Cannot create camera input.", CaptureErrorReason::cameraInputCreationFailed, {},
                                  std::error_code(EBUSY, std::system_category()));
    EXPECT_EQ(busy.diagnostics.at("system_domain"), "system");
    EXPECT_EQ(busy.diagnostics.at("system_code"), std::to_string(EBUSY));

    // Replacement depends on a system error being present; without one even the "old" entries
    // stay.
    const CaptureEngineError plain("x", CaptureErrorReason::unspecified, given, std::nullopt);
    EXPECT_EQ(plain.diagnostics, given);
}

TEST(CaptureEngineError, AddedDiagnosticsNeverOverwriteTheErrorsOwn) {
    const CaptureEngineError error("Camera preparation failed.", CaptureErrorReason::cameraPreparationFailed,
                                   {{"system_code", "19"}}, std::nullopt);
    const CaptureEngineError extended =
        error.addingDiagnostics({{"system_code", "0"}, {"formats", "YUYV 640x480@30"}});
    // "system_code" exists already, so the added "0" loses to "19"; "formats" is new and gets in.
    EXPECT_EQ(extended.diagnostics, (Diagnostics{{"system_code", "19"}, {"formats", "YUYV 640x480@30"}}));
    EXPECT_EQ(extended.description, error.description);
    EXPECT_EQ(extended.reason, CaptureErrorReason::cameraPreparationFailed);
    // The message behind what() must reach the extended error too, not only the description.
    EXPECT_EQ(std::string(extended.what()), "Camera preparation failed.");
}

TEST(DeviceSelectionError, AbsentIndexDiffersFromIndexZeroAndCasesDiffer) {
    using E = DeviceSelectionError;
    EXPECT_EQ(E::cameraNotFound(std::nullopt), E::cameraNotFound(std::nullopt));
    EXPECT_EQ(E::cameraNotFound(0), E::cameraNotFound(0));
    EXPECT_FALSE(E::cameraNotFound(std::nullopt) == E::cameraNotFound(0));
    EXPECT_FALSE(E::cameraNotFound(1) == E::monitorNotFound(1));
    // Neither side carries an index here, so only the case can tell them apart.
    EXPECT_FALSE(E::explicitCameraRequired() == E::cameraNotFound(std::nullopt));
    EXPECT_EQ(E::explicitCameraRequired(), E::explicitCameraRequired());
}

TEST(CaptureFinishReason, DescriptionsAndEquality) {
    using F = CaptureFinishReason;
    EXPECT_EQ(F::failure("").diagnosticDescription(), "");
    EXPECT_EQ(F::failure("camera gone").diagnosticDescription(), "camera gone");
    EXPECT_EQ(F::stoppedByUser().diagnosticDescription(), "Stopped by user");
    EXPECT_EQ(F::sequenceComplete().diagnosticDescription(), "Sequence complete");
    EXPECT_EQ(F::failure("a"), F::failure("a"));
    EXPECT_FALSE(F::failure("a") == F::failure("b"));
    EXPECT_FALSE(F::failure("") == F::stoppedByUser());
    // Equality looks at the case, not at the text: this failure prints exactly like a completed
    // sequence and must still differ from it.
    EXPECT_FALSE(F::failure("Sequence complete") == F::sequenceComplete());
    EXPECT_FALSE(F::stoppedByUser() == F::sequenceComplete());
}

TEST(PreflightDetail, EqualOnlyWithSameCaseAndValues) {
    using D = PreflightDetail;
    EXPECT_EQ((D{D::Plan{"grid", 12.5, 30, 375}}), (D{D::Plan{"grid", 12.5, 30, 375}}));
    // Only the last value differs, 375 against 376.
    EXPECT_FALSE((D{D::Plan{"grid", 12.5, 30, 375}}) == (D{D::Plan{"grid", 12.5, 30, 376}}));
    // Both start with 640 and 480, yet they are different cases and so never equal.
    EXPECT_FALSE((D{D::NegotiatedCamera{640, 480, 30}}) == (D{D::Disk{640, 480}}));
    EXPECT_EQ((D{D::MirroredPreview{}}), (D{D::MirroredPreview{}}));
    EXPECT_FALSE((D{D::Output{"/data"}}) == (D{D::MirroredPreview{}}));
}

TEST(CaptureExtraConfiguration, PassesValidObjectsAndRefusesAnythingThatIsNotPlainJSON) {
    std::string seenStatus;
    bool seenReady = false;
    // Records its arguments to show that jsonObject hands both through unchanged. The null nested
    // under "labels" is valid; only a null in place of the whole object is refused.
    const CaptureExtraConfiguration extra([&](const std::string& status, bool ready) {
        seenStatus = status;
        seenReady = ready;
        return nlohmann::json{{"session_code", "S1"}, {"attempt", 1}, {"labels", {{"glasses", nullptr}}}};
    });
    EXPECT_EQ(extra.jsonObject("complete", true).at("session_code"), "S1");
    EXPECT_EQ(seenStatus, "complete");
    EXPECT_TRUE(seenReady);
    EXPECT_EQ(CaptureExtraConfiguration([](const std::string&, bool) { return nlohmann::json::object(); })
                  .jsonObject("failed", false),
              nlohmann::json::object());

    // JSON has no notation for NaN or infinity, though nlohmann::json can hold both as numbers.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    // Each row breaks one rule. The infinity sits in an array inside two objects, so a check of
    // the top level alone would miss it.
    const struct {
        const char* name;
        nlohmann::json value;
    } invalid[] = {
        {"not an object", nlohmann::json::array({1, 2})},
        {"null", nullptr},
        {"NaN at the top", {{"fps", nan}}},
        {"infinity deep inside", {{"a", {{"b", nlohmann::json::array({1, infinity})}}}}},
        {"binary value", {{"blob", nlohmann::json::binary({1, 2, 3})}}},
    };
    for (const auto& c : invalid) {
        SCOPED_TRACE(c.name);
        const CaptureExtraConfiguration bad([&](const std::string&, bool) { return c.value; });
        try {
            bad.jsonObject("complete", true);
            // FAIL records the failure and returns from the test; it is not an exception that the
            // handler below could swallow.
            FAIL() << "accepted";
        } catch (const CaptureEngineError& error) {
            EXPECT_EQ(error.description, "Invalid extra capture configuration");
            EXPECT_EQ(error.reason, CaptureErrorReason::unspecified);
            EXPECT_TRUE(error.diagnostics.empty());
        }
    }

    // A type local to this test, so the EXPECT_THROW below proves that the hook's own exception
    // comes out as it was thrown, not wrapped in a CaptureEngineError.
    struct OwnFailure : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    const CaptureExtraConfiguration failing(
        [](const std::string&, bool) -> nlohmann::json { throw OwnFailure("task record unavailable"); });
    EXPECT_THROW(failing.jsonObject("aborted", false), OwnFailure);
}
