#include "DavivEruZiv/Diagnostics/CrashHandler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "DivorMacCore/Foundation/Log.h"

namespace CrashHandler {
namespace {

constexpr std::array<int, 5> handledSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t pathCapacity = 4096;
constexpr std::size_t headerCapacity = 2048;
constexpr std::size_t alternateStackBytes = 128 * 1024;
static_assert(alternateStackBytes >= minimumAlternateStackBytes);

// Everything the handler reads, prepared at installation. Plain arrays and
// lock-free atomics only: the handler may run while any lock is held.
struct State {
    char recordPath[pathCapacity];
    char partialPath[pathCapacity];
    char header[headerCapacity];
    std::size_t headerLength;
    std::atomic<int> phase{-1};
    std::atomic<int> stage{-1};
    // The thread that writes the record; 0 until one does.
    std::atomic<pid_t> claimant{0};
    std::atomic<bool> installed{false};
    struct sigaction previous[handledSignals.size()];
    void* alternateStack;
};

State state;

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free &&
              std::atomic<pid_t>::is_always_lock_free);

// Formats into a fixed buffer and writes it out with write(2) alone.
class RecordWriter {
public:
    explicit RecordWriter(int fd) : fd_(fd) {}
    ~RecordWriter() { flush(); }

    void bytes(const char* data, std::size_t length) {
        for (std::size_t i = 0; i < length; ++i) {
            if (used_ == sizeof buffer_) flush();
            buffer_[used_++] = data[i];
        }
    }
    void text(const char* data) { bytes(data, std::strlen(data)); }
    void unsignedDecimal(unsigned long long value) {
        char digits[24];
        std::size_t count = 0;
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (count > 0) bytes(&digits[--count], 1);
    }
    void decimal(long long value) {
        if (value < 0) {
            bytes("-", 1);
            // Through unsigned, so the most negative value keeps its digits.
            unsignedDecimal(0ULL - static_cast<unsigned long long>(value));
        } else {
            unsignedDecimal(static_cast<unsigned long long>(value));
        }
    }
    void hex(std::uintptr_t value) {
        char digits[2 * sizeof value];
        std::size_t count = 0;
        do {
            digits[count++] = "0123456789abcdef"[value & 0xF];
            value >>= 4;
        } while (value != 0);
        bytes("0x", 2);
        while (count > 0) bytes(&digits[--count], 1);
    }
    void flush() {
        std::size_t done = 0;
        while (done < used_) {
            const ssize_t written = ::write(fd_, buffer_ + done, used_ - done);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) break;
            done += static_cast<std::size_t>(written);
        }
        used_ = 0;
    }

private:
    int fd_;
    char buffer_[512];
    std::size_t used_ = 0;
};

void copyMaps(RecordWriter& writer) {
    const int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps < 0) return;
    char chunk[1024];
    int fileLines = 0;
    bool namesFile = false;
    bool full = false;
    while (!full) {
        const ssize_t count = ::read(maps, chunk, sizeof chunk);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        auto kept = static_cast<std::size_t>(count);
        for (std::size_t i = 0; i < kept; ++i) {
            if (chunk[i] == '/') namesFile = true;
            if (chunk[i] != '\n') continue;
            if (namesFile && ++fileLines == maximumMappedFileLines) {
                kept = i + 1;
                full = true;
            }
            namesFile = false;
        }
        writer.bytes(chunk, kept);
    }
    ::close(maps);
}

// Where the thread was when the signal came: the frames above it are the
// handler's own.
std::uintptr_t interruptedAddress(const void* context) {
    if (!context) return 0;
    const auto* machine = &static_cast<const ucontext_t*>(context)->uc_mcontext;
#if defined(__x86_64__)
    return static_cast<std::uintptr_t>(machine->gregs[REG_RIP]);
#elif defined(__aarch64__)
    return static_cast<std::uintptr_t>(machine->pc);
#else
    (void)machine;
    return 0;
#endif
}

void writeRecord(int signalNumber, const siginfo_t* info, const void* context) {
    const int fd = ::open(state.partialPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    {
        RecordWriter writer(fd);
        writer.text("divor-crash-record 1\n");
        writer.bytes(state.header, state.headerLength);
        writer.text("signal ");
        writer.decimal(signalNumber);
        writer.text("\ncode ");
        writer.decimal(info ? info->si_code : 0);
        writer.text("\naddress ");
        writer.hex(info ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0);
        writer.text("\ninstruction ");
        writer.hex(interruptedAddress(context));
        const pid_t thread = ::gettid();
        writer.text("\nthread ");
        writer.decimal(thread);
        writer.text("\nmain_thread ");
        writer.decimal(thread == ::getpid() ? 1 : 0);
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        writer.text("\ntime ");
        writer.decimal(now.tv_sec);
        writer.text(" ");
        writer.decimal(now.tv_nsec);
        writer.text("\nphase ");
        writer.decimal(state.phase.load(std::memory_order_relaxed));
        writer.text("\nstage ");
        writer.decimal(state.stage.load(std::memory_order_relaxed));
        writer.text("\n");
        // Safe here because installation called it once: the unwinder is
        // loaded and needs no allocation any more.
        void* frames[maximumFrames];
        const int count = ::backtrace(frames, maximumFrames);
        for (int i = 0; i < count; ++i) {
            writer.text("frame ");
            writer.hex(reinterpret_cast<std::uintptr_t>(frames[i]));
            writer.text("\n");
        }
        writer.text("maps\n");
        copyMaps(writer);
        writer.text("end\n");
    }
    ::fsync(fd);
    ::close(fd);
    ::rename(state.partialPath, state.recordPath);
}

// Lets the signal end the process as it would have without us.
void takeDefaultCourse(int signalNumber) {
    struct sigaction defaultAction{};
    defaultAction.sa_handler = SIG_DFL;
    ::sigemptyset(&defaultAction.sa_mask);
    ::sigaction(signalNumber, &defaultAction, nullptr);
    ::raise(signalNumber);
}

void onCrash(int signalNumber, siginfo_t* info, void* context) {
    const auto self = static_cast<pid_t>(::gettid());
    pid_t writer = 0;
    if (!state.claimant.compare_exchange_strong(writer, self)) {
        // Another thread is writing the record and the last words; it ends
        // the process, and this one goes with it.
        if (writer != self) {
            while (true) ::pause();
        }
        // The writing thread met a signal again: no second record.
        takeDefaultCourse(signalNumber);
        return;
    }
    const int savedErrno = errno;
    writeRecord(signalNumber, info, context);
    // This handler took the signal from the one that writes them.
    Log::writeLastWords();
    errno = savedErrno;
    // Held back until the handler returns, then the process's end.
    takeDefaultCourse(signalNumber);
}

// Appends "<key> <value>\n", with line breaks of the value made spaces.
bool appendHeaderLine(std::size_t& used, const char* key, const std::string& value) {
    const std::size_t needed = std::strlen(key) + 1 + value.size() + 1;
    if (used + needed > headerCapacity) return false;
    std::memcpy(state.header + used, key, std::strlen(key));
    used += std::strlen(key);
    state.header[used++] = ' ';
    for (const char c : value) state.header[used++] = (c == '\n' || c == '\r') ? ' ' : c;
    state.header[used++] = '\n';
    return true;
}

bool copyPath(char* target, const std::filesystem::path& path) {
    const std::string text = path.string();
    if (text.size() + 1 > pathCapacity) return false;
    std::memcpy(target, text.c_str(), text.size() + 1);
    return true;
}

bool ensureAlternateStack() {
    if (!state.alternateStack) {
        void* memory = ::mmap(nullptr, alternateStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) return false;
        state.alternateStack = memory;
    }
    stack_t stack{};
    stack.ss_sp = state.alternateStack;
    stack.ss_size = alternateStackBytes;
    stack.ss_flags = 0;
    return ::sigaltstack(&stack, nullptr) == 0;
}

}  // namespace

bool install(const std::filesystem::path& folder, const RecordHeader& header) {
    if (state.installed.load()) uninstall();
    std::size_t used = 0;
    if (!copyPath(state.recordPath, folder / recordName) || !copyPath(state.partialPath, folder / partialRecordName) ||
        !appendHeaderLine(used, "event_id", header.eventID) || !appendHeaderLine(used, "release", header.release) ||
        !appendHeaderLine(used, "dist", header.dist) || !appendHeaderLine(used, "code_sha", header.codeSHA)) {
        return false;
    }
    state.headerLength = used;
    if (!ensureAlternateStack()) return false;
    // The first call loads the unwinder, which allocates; the handler must not.
    void* primer[2];
    ::backtrace(primer, 2);
    state.claimant.store(0);

    struct sigaction action{};
    action.sa_sigaction = onCrash;
    // The handler stays while the record and the last words are written, so
    // that another thread's fault waits rather than ending the process in
    // their middle; in the writing thread the five are held back, and a
    // fault there ends the process by its default course at once.
    action.sa_flags = static_cast<int>(SA_SIGINFO | SA_ONSTACK);
    ::sigemptyset(&action.sa_mask);
    for (const int number : handledSignals) ::sigaddset(&action.sa_mask, number);
    for (std::size_t i = 0; i < handledSignals.size(); ++i) {
        if (::sigaction(handledSignals[i], &action, &state.previous[i]) != 0) {
            for (std::size_t k = 0; k < i; ++k) ::sigaction(handledSignals[k], &state.previous[k], nullptr);
            return false;
        }
    }
    state.installed.store(true);
    return true;
}

void uninstall() {
    if (!state.installed.exchange(false)) return;
    for (std::size_t i = 0; i < handledSignals.size(); ++i) ::sigaction(handledSignals[i], &state.previous[i], nullptr);
}

bool isInstalled() { return state.installed.load(); }

void setPhase(int index) { state.phase.store(index, std::memory_order_relaxed); }

void setStage(int index) { state.stage.store(index, std::memory_order_relaxed); }

}  // namespace CrashHandler
