// divor-test-crash-child <folder> <endpoint>
//     segv|segv-many-maps|segv-two-threads|overflow|abort|deliver
//
// A test program around the error-report client as the application starts
// it (privacy hooks, crash handler, the outbox in <folder>): it sets the
// lifecycle phase "capturing", then dies by a null write (with
// "segv-many-maps" after mapping its own file more often than a crash record
// holds; with "segv-two-threads" a second thread writes through null too
// once the first one's handler asks for its thread id, and the first goes on
// only once the second is inside a handler of its own), by endless recursion
// on the main thread or by an uncaught exception, or, with
// "deliver", sends what an earlier run left and ends normally. Standard
// output says what the start found: "last-run crash <event id>" or
// "last-run clean", and for "deliver" "flushed" or "not flushed".
// Built with the tests only, never installed.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "DavivEruZiv/Diagnostics/CrashHandler.h"
#include "DavivEruZiv/Diagnostics/DiagnosticTags.h"
#include "DavivEruZiv/Diagnostics/DivorDiagnosticPrivacy.h"
#include "DavivEruZiv/Diagnostics/ErrorReportClient.h"
#include "DavivEruZiv/Services/ProcessEnvironment.h"
#include "DivorMacCore/ControlPlane/ControlPlaneURLPolicy.h"
#include "DavivEruZiv/tests/last-words/HeldBack.h"

namespace {

// Opaque to the optimiser, so the write is a real one to address 0 and not
// a trap instruction in its place.
int* volatile nowhere = nullptr;

void writeThroughNull() { *nowhere = 1; }

pid_t threadID() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The thread that faults first, the second one, and the second one's go.
std::atomic<pid_t> firstFault{0};
std::atomic<pid_t> secondFault{0};
std::atomic<bool> secondToldToFault{false};
int secondGo[2] = {-1, -1};

void writeThroughNullOnTwoThreads() {
    if (::pipe2(secondGo, O_CLOEXEC) != 0) return;
    std::thread([] {
        secondFault.store(threadID());
        char go = 0;
        if (::read(secondGo[0], &go, 1) == 1) writeThroughNull();
    }).detach();
    while (secondFault.load() == 0) std::this_thread::yield();
    firstFault.store(threadID());
    writeThroughNull();
}

volatile bool bottomReached = false;

// Every level keeps a live frame: no tail call, no loop in its place; the
// flag is never set, but the compiler cannot know that.
__attribute__((noinline)) int recurse(int depth) {
    if (bottomReached) return depth;
    volatile char frame[256];
    frame[0] = static_cast<char>(depth);
    return recurse(depth + 1) + frame[0];
}

[[noreturn]] void throwUncaught() { throw std::runtime_error("nobody catches this"); }

// Each mapping of the file's first page stands apart from the others (their
// offsets do not follow on), so each is a line of its own in the maps.
void mapOwnFileMoreOftenThanARecordHolds() {
    const int self = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (self < 0) return;
    for (int i = 0; i < CrashHandler::maximumMappedFileLines + 64; ++i) {
        ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, self, 0);
    }
    ::close(self);
}

int usage() {
    std::printf(
        "usage: divor-test-crash-child <folder> <endpoint> "
        "segv|segv-many-maps|segv-two-threads|overflow|abort|deliver\n");
    return 2;
}

}  // namespace

// The crash handler asks for the thread's id as it writes the record: the
// second fault comes then.
extern "C" pid_t gettid() noexcept {
    const pid_t self = threadID();
    if (self == firstFault.load() && !secondToldToFault.exchange(true)) {
        [[maybe_unused]] const ssize_t told = ::write(secondGo[1], "x", 1);
        while (!holdsSegmentationFaultBack(secondFault.load())) ::poll(nullptr, 0, 1);
    }
    return self;
}

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc != 4) return usage();
    const std::string mode = argv[3];
    if (mode != "segv" && mode != "segv-many-maps" && mode != "segv-two-threads" && mode != "overflow" &&
        mode != "abort" && mode != "deliver") {
        return usage();
    }

    ErrorReporterOptions options;
    options.endpoint = argv[2];
    options.allowInsecureLoopback = ControlPlaneURLPolicy::insecureLoopbackAllowed(ProcessEnvironment::current());
    options.outbox = argv[1];
    options.release = "com.tandrel.DavozuVuzuVevar@1.4.0+57";
    options.dist = "57";
    options.beforeSend = [](const ErrorReportEvent& event) { return DivorDiagnosticPrivacy::scrub(event); };
    options.beforeBreadcrumb = [](const ErrorReportBreadcrumb& breadcrumb) {
        return DivorDiagnosticPrivacy::scrubBreadcrumb(breadcrumb);
    };
    options.initialTags = {{std::string(DiagnosticTags::lifecyclePhase), "launching"}};
    options.phaseNames = DiagnosticTags::phaseNames();
    options.stageNames = DiagnosticTags::stageNames();
    options.lastRunStatus = [](const std::optional<ErrorReportEvent>& crash) {
        if (crash) {
            std::printf("last-run crash %s\n", crash->eventID.c_str());
        } else {
            std::printf("last-run clean\n");
        }
    };

    auto client = ErrorReportClient::live();
    client->start(options);
    client->setTag(std::string(DiagnosticTags::lifecyclePhase), "capturing");

    if (mode == "segv-many-maps") mapOwnFileMoreOftenThanARecordHolds();
    if (mode == "segv" || mode == "segv-many-maps") writeThroughNull();
    if (mode == "segv-two-threads") writeThroughNullOnTwoThreads();
    if (mode == "overflow") return recurse(0);
    if (mode == "abort") throwUncaught();

    std::printf("%s\n", client->flush(std::chrono::seconds(60)) ? "flushed" : "not flushed");
    client->close();
    return 0;
}
