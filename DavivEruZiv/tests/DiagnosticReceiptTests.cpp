#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "DavivEruZiv/Diagnostics/DiagnosticReceipt.h"
#include "DavivEruZiv/Diagnostics/ErrorReportEvent.h"
#include "DivorMacCore/Foundation/DateText.h"
#include "DivorMacCore/Foundation/WireJSON.h"
#include "LanguageScope.h"

namespace {

// 2026-03-01T09:30:00Z and a quarter second.
DiagnosticReceipt::Date reportedAt() {
    return DiagnosticReceipt::Date{std::chrono::seconds{1'772'357'400} + std::chrono::milliseconds{250}};
}

DiagnosticReceipt sampleReceipt() {
    return {"8f14e45fceea167a5a36dedd4bea2543", DiagnosticStage::cameraPreparation, "camera_permission_denied",
            "1.4.0", "57", reportedAt(), std::map<std::string, std::string>{{"position", "front"}, {"format", "yuyv"}}};
}

}  // namespace

TEST(DiagnosticStage, RawValuesRoundTripAndUnknownTextsAreNone) {
    EXPECT_EQ(rawValue(DiagnosticStage::cameraPreview), "camera_preview");
    EXPECT_EQ(rawValue(DiagnosticStage::cameraPreparation), "camera_preparation");
    EXPECT_EQ(rawValue(DiagnosticStage::uploadEvent), "upload_event");
    for (const DiagnosticStage stage : allDiagnosticStages) {
        EXPECT_EQ(diagnosticStageFromRawValue(rawValue(stage)), stage) << rawValue(stage);
    }
    EXPECT_FALSE(diagnosticStageFromRawValue("Upload"));
    EXPECT_FALSE(diagnosticStageFromRawValue("cameraPreview"));
}

TEST(DiagnosticReceipt, CopyTextListsTheReportAndCameraInKeyOrder) {
    const DiagnosticReceipt withCamera = sampleReceipt();
    DiagnosticReceipt withoutCamera = sampleReceipt();
    withoutCamera.camera.reset();
    DiagnosticReceipt emptyCamera = sampleReceipt();
    emptyCamera.camera.emplace();
    DiagnosticReceipt notKept = sampleReceipt();
    notKept.reportKept = false;
    DiagnosticReceipt notKeptWithoutCamera = withoutCamera;
    notKeptWithoutCamera.reportKept = false;
    const std::string head =
        "Davozu Vuzu Vevar 1.4.0 (57)\nEvent ID: 8f14e45fceea167a5a36dedd4bea2543\nStage: camera_preparation\n"
        "Category: camera_permission_denied\nTime: 2026-03-01T09:30:00Z\n";
    const std::string zh = "诊断已在本机记录，送达状态以开发者后台为准。";
    const std::string en = "Recorded locally; delivery must be verified in the developer dashboard.";
    expectBothLanguages({
        {"camera entries sorted by key", [withCamera] { return withCamera.copyText(); },
         head + "format: yuyv\nposition: front\n" + zh, head + "format: yuyv\nposition: front\n" + en},
        {"no camera goes from the time to the note", [withoutCamera] { return withoutCamera.copyText(); }, head + zh,
         head + en},
        {"an empty camera map adds no line", [emptyCamera] { return emptyCamera.copyText(); }, head + zh, head + en},
        // Nothing was kept, so there is no delivery to verify.
        {"a report not kept ends with its last camera line",
         [notKept] { return notKept.copyText(); }, head + "format: yuyv\nposition: front",
         head + "format: yuyv\nposition: front"},
        {"a report not kept and without camera ends with the time",
         [notKeptWithoutCamera] { return notKeptWithoutCamera.copyText(); }, head.substr(0, head.size() - 1),
         head.substr(0, head.size() - 1)},
    });
}

TEST(DiagnosticReceipt, JSONUsesTheFieldNamesAndReferenceDateSeconds) {
    DiagnosticReceipt original = sampleReceipt();
    original.timestamp = DiagnosticReceipt::Date{std::chrono::seconds{1'772'357'400}};
    const nlohmann::json encoded = original.toJSON();
    EXPECT_EQ(encoded["stage"], "camera_preparation");
    EXPECT_DOUBLE_EQ(encoded["timestamp"].get<double>(), 1'772'357'400.0 - DateText::referenceDateUnixSeconds);
    EXPECT_EQ(encoded["camera"]["format"], "yuyv");
    EXPECT_EQ(DiagnosticReceipt::fromJSON(encoded), original);
    // Whether the report was kept belongs to the run, not to the stored form.
    DiagnosticReceipt notKept = original;
    notKept.reportKept = false;
    EXPECT_EQ(notKept.toJSON(), encoded);

    DiagnosticReceipt noCamera = original;
    noCamera.camera.reset();
    EXPECT_FALSE(noCamera.toJSON().contains("camera"));
    EXPECT_EQ(DiagnosticReceipt::fromJSON(noCamera.toJSON()), noCamera);
    nlohmann::json nullCamera = noCamera.toJSON();
    nullCamera["camera"] = nullptr;
    EXPECT_FALSE(DiagnosticReceipt::fromJSON(nullCamera).camera);
}

TEST(DiagnosticReceipt, DecodingNamesTheKeyAtFault) {
    const nlohmann::json good = sampleReceipt().toJSON();
    for (const char* key : {"eventID", "stage", "category", "version", "build", "timestamp"}) {
        nlohmann::json missing = good;
        missing.erase(key);
        EXPECT_THROW(DiagnosticReceipt::fromJSON(missing), WireDecodingError) << key;
    }
    nlohmann::json unknownStage = good;
    unknownStage["stage"] = "camera";
    EXPECT_THROW(DiagnosticReceipt::fromJSON(unknownStage), WireDecodingError);
    nlohmann::json textTime = good;
    textTime["timestamp"] = "2026-03-01T09:30:00Z";
    EXPECT_THROW(DiagnosticReceipt::fromJSON(textTime), WireDecodingError);
    EXPECT_THROW(DiagnosticReceipt::fromJSON(nlohmann::json::array()), WireDecodingError);
}

// The receipt is read back from the settings file at every start; a time the
// clock cannot hold must be refused there, not overflow into another date.
TEST(DiagnosticReceipt, ATimeBeyondWhatTheClockHoldsIsRefused) {
    nlohmann::json encoded = sampleReceipt().toJSON();
    // 2262-04-11, the clock's last whole second, counted from 2001.
    const double lastSecond = 9'223'372'035.0 - static_cast<double>(DateText::referenceDateUnixSeconds);
    encoded["timestamp"] = lastSecond;
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(
                  DiagnosticReceipt::fromJSON(encoded).timestamp.time_since_epoch()),
              std::chrono::seconds(9'223'372'035));
    for (const double stamp : {8.3e9, -1.1e10, 1e300}) {
        encoded["timestamp"] = stamp;
        EXPECT_THROW(DiagnosticReceipt::fromJSON(encoded), WireDecodingError) << stamp;
    }
}

TEST(ErrorReportEvent, ATimeBeyondWhatTheClockHoldsIsRefused) {
    ErrorReportEvent event;
    event.timestamp = ErrorReportTime(std::chrono::seconds(1'800'000'000));
    nlohmann::json encoded = event.toJSON();
    EXPECT_EQ(ErrorReportEvent::fromJSON(encoded).timestamp, event.timestamp);
    for (const double stamp : {9.3e9, -9.3e9, 1e11}) {
        encoded["timestamp"] = stamp;
        EXPECT_THROW(ErrorReportEvent::fromJSON(encoded), WireDecodingError) << stamp;
        encoded["breadcrumbs"] = {{"values", {{{"timestamp", stamp}}}}};
        encoded["timestamp"] = 1'800'000'000;
        EXPECT_THROW(ErrorReportEvent::fromJSON(encoded), WireDecodingError) << stamp;
        encoded.erase("breadcrumbs");
    }
}
