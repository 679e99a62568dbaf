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
//     to fd 2, and the program ends as it would.
// DIVOR_TEST_LAST_WORDS_WHEN, a FIFO, puts an abort or a throw in the middle
// of the run: from that moment a thread of the library waits for a byte on
// it, which the test writes once it sees the program at work, and only then
// does as asked.
// Built with the tests only; the program itself reads no such variable.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <thread>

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

void dieAsAsked(std::string_view how) {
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

__attribute__((destructor)) static void writeWordsAfterMain() {
    if (asked() == "after-main") writeWords();
}
