// Real crashes: divor-test-crash-child dies by a signal, and its next start
// delivers one scrubbed crash event to a loopback error service. The tests
// wait on the child's exit and on its files, never on time.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <optional>

#include "CapturedProgram.h"
#include "DavivEruZiv/Diagnostics/CrashHandler.h"
#include "DavivEruZiv/Diagnostics/CrashRecord.h"
#include "DavivEruZiv/Diagnostics/DivorDiagnostics.h"
#include "DavivEruZiv/Diagnostics/ErrorReportOutbox.h"
#include "DivorMacCore/tests/TestFolder.h"
#include "ErrorReportSink.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The folder is what links two runs: a record left there by a crashing child is found by the next
// child started with the same folder.
CapturedRun runChild(const fs::path& folder, const std::string& endpoint, const std::string& mode) {
    return runCaptured(ProgramLaunch{
        .arguments = {folder.string(), endpoint, mode},
        .environment = {{"ZORUZO_DIVOR_ALLOW_INSECURE_HTTP", "1"}},
        .program = DIVOR_CRASH_CHILD,
    });
}

struct CrashCase {
    std::string name;
    std::string mode;
    int signal;
    // The file of the crashing frame, which the handler's frames must not hide.
    std::string crashingImage;
    // Whether the record is the main thread's; none when it may be either
    // thread's, whichever came into the handler first.
    std::optional<bool> mainThread = true;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const CrashCase& c, std::ostream* out) { *out << c.name; }

class CrashHandling : public testing::TestWithParam<CrashCase> {};

// The first run crashes and leaves a record; the second, on the same outbox, turns it into an
// event and sends it. The checks then follow that event from the sink to the receipt, and make
// sure nothing is left on disk to be sent again.
TEST_P(CrashHandling, TheNextStartDeliversOneScrubbedCrashEvent) {
    const CrashCase& c = GetParam();
    const TestFolder folder;
    const fs::path outbox = folder.path / "error-reports";
    ErrorReportSink sink;

    const CapturedRun crashed = runChild(outbox, sink.endpoint(), c.mode);
    // A death by signal shows up as 128 plus its number, so SIGSEGV (11) gives 139 and SIGABRT (6)
    // gives 134.
    ASSERT_EQ(crashed.exitCode, 128 + c.signal) << crashed.output << crashed.errorOutput;
    EXPECT_EQ(crashed.lines(), std::vector<std::string>{"last-run clean"});
    const fs::path record = outbox / CrashHandler::recordName;
    ASSERT_TRUE(fs::exists(record));
    struct stat info{};
    ::stat(record.c_str(), &info);
    // The mask drops the file type bits and leaves the permissions: the owner may read and write
    // the record, nobody else may open it.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const CapturedRun next = runChild(outbox, sink.endpoint(), "deliver");
    ASSERT_EQ(next.exitCode, 0) << next.output << next.errorOutput;
    const auto lines = next.lines();
    ASSERT_EQ(lines.size(), 2u) << next.output;
    EXPECT_EQ(lines[1], "flushed");
    ASSERT_TRUE(lines[0].starts_with("last-run crash ")) << lines[0];
    // The child prints the event's id after this prefix, which lets the delivered event be matched
    // to the crash it reported.
    const std::string eventID = lines[0].substr(std::string("last-run crash ").size());

    const auto delivered = sink.delivered();
    ASSERT_EQ(delivered.size(), 1u);
    const json& event = delivered[0];
    EXPECT_EQ(event.at("event_id"), eventID);
    EXPECT_EQ(event.at("level"), "fatal");
    EXPECT_EQ(event.at("platform"), "native");
    EXPECT_EQ(event.at("release"), "com.tandrel.DavozuVuzuVevar@1.4.0+57");
    // Compared as a whole object, so any additional field about the user would fail the test.
    EXPECT_EQ(event.at("user"), (json{{"ip_address", "0.0.0.0"}}));
    EXPECT_EQ(event.at("tags").at("lifecycle_phase"), "capturing");
    EXPECT_FALSE(event.contains("message"));

    const json& exceptions = event.at("exception").at("values");
    ASSERT_EQ(exceptions.size(), 1u);
    EXPECT_EQ(exceptions[0].at("type"), signalName(c.signal));
    EXPECT_EQ(exceptions[0].at("value"), "Native exception; inspect the stack trace");
    EXPECT_EQ(exceptions[0].at("mechanism"), (json{{"type", "signal"}, {"handled", false}}));
    const json& frames = exceptions[0].at("stacktrace").at("frames");
    ASSERT_FALSE(frames.empty());
    // The crashing frame is the last in the list. A frame without a package yields an empty string
    // and fails as a mismatch instead of throwing.
    EXPECT_EQ(frames.back().value("package", ""), c.crashingImage) << frames.dump();

    const json& threads = event.at("threads").at("values");
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads[0].at("crashed"), true);
    const bool onMain = threads[0].at("main").get<bool>();
    // When the case leaves the thread open, the value is compared with itself and either thread
    // passes; otherwise it must equal the expected one.
    EXPECT_EQ(onMain, c.mainThread.value_or(onMain));
    EXPECT_EQ(threads[0].at("name"), onMain ? "main" : "worker");
    EXPECT_EQ(threads[0].at("id"), exceptions[0].at("thread_id"));

    const json& images = event.at("debug_meta").at("images");
    bool foundChild = false;
    for (const json& image : images) {
        const std::string file = image.at("code_file");
        // Only bare file names may leave the computer, because a full path could reveal the user's
        // folders.
        EXPECT_EQ(file.find('/'), std::string::npos) << file;
        EXPECT_EQ(image.at("type"), "elf");
        EXPECT_TRUE(image.contains("debug_id")) << file;
        EXPECT_FALSE(image.contains("code_id")) << file;
        if (file == "divor-test-crash-child") foundChild = true;
    }
    EXPECT_TRUE(foundChild) << images.dump();

    EXPECT_FALSE(fs::exists(record));
    EXPECT_TRUE(ErrorReportOutbox(outbox, 30).pending().empty());

    // The event as it arrived is what the receipt of the crash is made of.
    DivorDiagnostics reporter({"com.tandrel.DavozuVuzuVevar", "2.0.0", "70", "unknown"}, nullptr, std::nullopt,
                              nullptr, nullptr);
    const DiagnosticReceipt receipt = reporter.rememberCrash(ErrorReportEvent::fromJSON(event));
    EXPECT_EQ(receipt.eventID, eventID);
    EXPECT_EQ(receipt.stage, DiagnosticStage::crash);
    EXPECT_EQ(receipt.category, "native_crash");
    // Version and build must come from the event, whose release is 1.4.0+57, and not from the
    // reporter above, which was set up as 2.0.0 build 70.
    EXPECT_EQ(receipt.version, "1.4.0");
    EXPECT_EQ(receipt.build, "57");
}

// The uncaught exception expects libc.so.6 because abort raises its signal from inside the C
// library; the other cases fault in the child's own code. The case names become part of the test
// names, so they must be unique and contain no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(ErrorReports, CrashHandling,
                         testing::ValuesIn(std::vector<CrashCase>{
                             {"NullWrite", "segv", SIGSEGV, "divor-test-crash-child"},
                             // The copy of the maps ends at the last line the
                             // reader takes: the record is still read.
                             {"NullWriteWithMoreMappedFilesThanARecordHolds", "segv-many-maps", SIGSEGV,
                              "divor-test-crash-child"},
                             // One thread's fault waits while the other's
                             // record is written, rather than cutting it off.
                             {"NullWritesOfTwoThreads", "segv-two-threads", SIGSEGV, "divor-test-crash-child",
                              std::nullopt},
                             {"EndlessRecursion", "overflow", SIGSEGV, "divor-test-crash-child"},
                             {"UncaughtException", "abort", SIGABRT, "libc.so.6"},
                         }),
                         [](const testing::TestParamInfo<CrashCase>& c) { return c.param.name; });

// The counterpart to the crash cases: without a record, the same "deliver" mode still flushes and
// exits normally, but the sink must receive nothing.
TEST(CrashHandling, ACleanRunDeliversNothing) {
    const TestFolder folder;
    ErrorReportSink sink;
    const CapturedRun run = runChild(folder.path, sink.endpoint(), "deliver");
    ASSERT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.lines(), (std::vector<std::string>{"last-run clean", "flushed"}));
    EXPECT_TRUE(sink.events().empty());
}

}  // namespace
