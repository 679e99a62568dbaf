// Preloaded into the program by the tests of a dying process's last words.
// DIVOR_TEST_LAST_WORDS says how the program ends:
//   "abort": as soon as its start-up has pointed fd 2 elsewhere (its first
//     dup2 onto fd 2, which is where it takes its descriptors for its log),
//     the program writes "the test's last words" and a line break to fd 2
//     and aborts there and then, as glibc does after "free(): invalid
//     pointer";
//   "throw": at that moment a thread of the program throws an exception
//     nobody catches, so that libstdc++ writes its "terminate called after
//     throwing" to fd 2 and aborts;
//   either followed by ",taken": only once the program has taken the words
//     from fd 2 (nothing written there is left unread), so that they are on
//     their way out when it dies;
//   "invalid-free": at that moment the program frees a pointer that malloc
//     never gave: glibc writes "free(): invalid pointer" to fd 2 and aborts,
//     and a program built with the address sanitizer reports it instead;
//   "after-main": a destructor of this library, which runs once main has
//     returned and the program's end has drained its lines, writes the words
//     to fd 2, and the program ends as it would;
//   "flood:<bytes>": at that moment the program writes <bytes> of numbered
//     lines (Flood.h) to fd 2 and aborts;
//   "two-faults": at that moment the program writes the words and a thread
//     of it writes to a page nothing may touch; once that thread's handler asks
//     for its thread id, a second thread does the same, and the first goes
//     on only once the second is inside a handler of its own (SIGSEGV held
//     back in it), so that the second fault comes while the words are
//     being written.
// DIVOR_TEST_LAST_WORDS_TOLD, a descriptor number: a byte is written there
// right before a flood's abort, so that a test knows the death has begun.
// DIVOR_TEST_LAST_WORDS_WHEN, a FIFO, puts an abort or a throw in the middle
// of the run: from that moment a thread of the library waits for a byte on
// it, which the test writes once it sees the program at work, and only then
// does as asked.
// Built with the tests only; the program itself reads no such variable.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "Flood.h"
#include "HeldBack.h"

namespace {

constexpr std::string_view words = "the test's last words\n";

std::string_view asked() {
    const char* value = std::getenv("DIVOR_TEST_LAST_WORDS");
    return value != nullptr ? value : "";
}

void writeWords() {
    std::string_view left = words;
    while (!left.empty()) {
        const ssize_t count = ::write(STDERR_FILENO, left.data(), left.size());
        if (count <= 0) return;
        left.remove_prefix(static_cast<std::size_t>(count));
    }
}

// Until nothing written to fd 2 is left unread, a minute at most: past that
// the program dies all the same, with the words still unread.
void waitUntilTaken() {
    for (int waited = 0; waited < 60000; ++waited) {
        int unread = 0;
        if (::ioctl(STDERR_FILENO, FIONREAD, &unread) != 0 || unread == 0) return;
        ::poll(nullptr, 0, 1);
    }
}

void writeWhole(int descriptor, std::string_view text) {
    while (!text.empty()) {
        const ssize_t count = ::write(descriptor, text.data(), text.size());
        if (count <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(count));
    }
}

// A page nothing may touch, so that a write there is a real fault and no
// sanitizer's report of a null pointer; opaque to the optimiser.
int* volatile nowhere = nullptr;

pid_t threadID() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The thread that faults first, and the second one's go.
std::atomic<pid_t> firstFault{0};
std::atomic<pid_t> secondFault{0};
std::atomic<bool> secondToldToFault{false};
int secondGo[2] = {-1, -1};

void faultTwice() {
    void* const page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED || ::pipe2(secondGo, O_CLOEXEC) != 0) return;
    nowhere = static_cast<int*>(page);
    std::thread([] {
        secondFault.store(threadID());
        char go = 0;
        if (::read(secondGo[0], &go, 1) == 1) *nowhere = 2;
    }).detach();
    while (secondFault.load() == 0) std::this_thread::yield();
    writeWords();
    firstFault.store(threadID());
    *nowhere = 1;
}

void dieAsAsked(std::string_view how) {
    if (how == "two-faults") faultTwice();
    if (how.starts_with("flood:")) {
        writeWhole(STDERR_FILENO, floodBefore(std::stoul(std::string(how.substr(6)))));
        if (const char* told = std::getenv("DIVOR_TEST_LAST_WORDS_TOLD")) writeWhole(std::atoi(told), "x");
        std::abort();
    }
    const bool taken = how.ends_with(",taken");
    if (taken) how.remove_suffix(std::string_view(",taken").size());
    if (how == "abort") {
        writeWords();
        if (taken) waitUntilTaken();
        std::abort();
    }
    if (how == "invalid-free") {
        char* const block = static_cast<char*>(std::malloc(32));
        // Opaque to the compiler, which would refuse the free it sees.
        static volatile std::size_t inside = 1;
        std::free(block + inside);
    }
    if (how == "throw") {
        std::thread([taken] {
            // libstdc++'s words are written only as it terminates: the
            // program is given a line of its own to take first.
            if (taken) {
                writeWords();
                waitUntilTaken();
            }
            throw std::runtime_error("the test's uncaught exception");
        }).join();
    }
}

// Does as asked once a byte comes on the FIFO; nothing when it cannot be read.
void dieWhenTold(const char* fifo) {
    std::thread([fifo] {
        const int told = ::open(fifo, O_RDONLY | O_CLOEXEC);
        char byte = 0;
        if (told >= 0 && ::read(told, &byte, 1) == 1) dieAsAsked(asked());
    }).detach();
}

}  // namespace

extern "C" int dup2(int from, int to) noexcept {
    static const auto real = std::bit_cast<int (*)(int, int)>(::dlsym(RTLD_NEXT, "dup2"));
    static std::atomic<bool> acted{false};
    const int result = real(from, to);
    if (result == STDERR_FILENO && !acted.exchange(true)) {
        if (const char* fifo = std::getenv("DIVOR_TEST_LAST_WORDS_WHEN")) {
            dieWhenTold(fifo);
        } else {
            dieAsAsked(asked());
        }
    }
    return result;
}

// The first fault's handler asks for its thread id before it writes the
// words: the second thread faults then.
extern "C" pid_t gettid() noexcept {
    const pid_t self = threadID();
    if (self == firstFault.load() && !secondToldToFault.exchange(true)) {
        [[maybe_unused]] const ssize_t told = ::write(secondGo[1], "x", 1);
        while (!holdsSegmentationFaultBack(secondFault.load())) ::poll(nullptr, 0, 1);
    }
    return self;
}

__attribute__((destructor)) static void writeWordsAfterMain() {
    if (asked() == "after-main") writeWords();
}
