// What the diagnostics read back at start-up from files another process
// could have changed: the crash record the handler left, the receipt kept in
// the settings file, and a stored error event; each then goes through what
// the start does with it (the crash event, the privacy filter). Each may fail
// only with its documented errors. Build-ids are not read from the files the
// record names: the fuzzer must not wander the disk.
#include <cstddef>
#include <cstdint>

#include "DavivEruZiv/Diagnostics/CrashRecord.h"
#include "DavivEruZiv/Diagnostics/DiagnosticReceipt.h"
#include "DavivEruZiv/Diagnostics/DivorDiagnosticPrivacy.h"
#include "DavivEruZiv/Diagnostics/ErrorReportEvent.h"
#include "DivorMacCore/Foundation/JSONText.h"
#include "DivorMacCore/Foundation/WireJSON.h"
#include "FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    const std::size_t record = input.choice(3);
    const std::string bytes = input.rest();
    try {
        switch (record) {
            case 0: {
                const CrashRecord crash = CrashRecord::parse(bytes);
                const ErrorReportEvent event = crash.event(CrashRecord::EventSettings{
                    .environment = "production",
                    .phaseNames = {"launching", "capturing"},
                    .stageNames = {"recording"},
                    .buildID = [](const std::filesystem::path& path) -> std::optional<std::vector<unsigned char>> {
                        if (path.string().size() % 2 == 0) return std::nullopt;
                        return std::vector<unsigned char>(20, 0x5a);
                    },
                });
                (void)DivorDiagnosticPrivacy::scrub(event).toJSON();
                break;
            }
            case 1:
                if (const auto json = JSONText::parse(bytes)) (void)DiagnosticReceipt::fromJSON(*json).copyText();
                break;
            default:
                if (const auto json = JSONText::parse(bytes)) {
                    (void)DivorDiagnosticPrivacy::scrub(ErrorReportEvent::fromJSON(*json)).toJSON();
                }
        }
    } catch (const CrashRecordError&) {
    } catch (const WireDecodingError&) {
    }
    return 0;
}
