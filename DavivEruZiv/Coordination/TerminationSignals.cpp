#include "DavivEruZiv/Coordination/TerminationSignals.h"

#include <QSocketNotifier>

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "DivorMacCore/Foundation/Log.h"

namespace {

// What the handler reads: lock-free atomics only, since it may interrupt any
// thread anywhere. The counter's descriptor, and the process that counts.
std::atomic<int> handlerCounter{-1};
std::atomic<pid_t> interceptingProcess{0};
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

// Signals counted so far, the number of the second of them (0 until it
// came), and the descriptor that wakes the thread ending the process after it
// (-1 until one is asked for). The thread is woken only once the number is
// there.
std::atomic<int> signalsCounted{0};
std::atomic<int> secondSignal{0};
std::atomic<int> secondSignalWake{-1};

// The process's one counter of termination signals. It is never closed: a
// signal may come at any moment until the process is gone. A semaphore, so
// that each read takes one signal.
int signalCounter() {
    static const int counter = [] {
        const int created = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC | EFD_SEMAPHORE);
        if (created < 0) Log::app("termination signals cannot be watched; SIGINT and SIGTERM do nothing");
        return created;
    }();
    return counter;
}

// Async-signal-safe: getpid, sigaction, raise and write, with errno kept for
// the code it interrupted.
void countTerminationSignal(int number) {
    const int savedErrno = errno;
    if (::getpid() != interceptingProcess.load()) {
        // A child forked from the program that has not executed anything yet
        // (a library starting a daemon): the signal is the child's own and
        // ends it by its default action once this handler returns; counting
        // it would count one Ctrl+C to the process group twice.
        struct sigaction defaultAction {};
        defaultAction.sa_handler = SIG_DFL;
        ::sigaction(number, &defaultAction, nullptr);
        ::raise(number);
        errno = savedErrno;
        return;
    }
    const std::uint64_t one = 1;
    const int counter = handlerCounter.load();
    if (counter >= 0) {
        [[maybe_unused]] const ssize_t written = ::write(counter, &one, sizeof one);
    }
    if (signalsCounted.fetch_add(1) + 1 == 2) {
        secondSignal.store(number);
        if (const int wake = secondSignalWake.load(); wake >= 0) {
            [[maybe_unused]] const ssize_t written = ::write(wake, &one, sizeof one);
        }
    }
    errno = savedErrno;
}

// How long the forced end gives its own line to go out.
constexpr std::chrono::milliseconds lineMoment{500};

// A write to a pipe nobody reads any more fails with EPIPE instead.
void ignoreBrokenPipe(int) {}

// After a terminal's hangup its writes fail (EIO); a write to a file at its
// size limit fails with EFBIG.
void goOn(int) {}

// Handled by doing nothing unless ignored at the time: an ignored signal
// stays ignored across an exec, and whoever started the process wanted its
// programs to ignore it too.
void outliveUnlessIgnored(int number) {
    struct sigaction before {};
    if (::sigaction(number, nullptr, &before) != 0) return;
    if ((before.sa_flags & SA_SIGINFO) == 0 && before.sa_handler == SIG_IGN) return;
    struct sigaction action {};
    action.sa_handler = goOn;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(number, &action, nullptr);
}

// The signals whose default course ends the process with a fault, and what
// handled each before the last words did: written before the handler is
// installed, only read after.
constexpr std::array<int, 7> faultSignals = {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS};
std::array<struct sigaction, faultSignals.size()> beforeLastWords{};
// The thread that writes the last words; 0 until one does.
std::atomic<pid_t> lastWordsThread{0};

void takeDefaultCourse(int number) {
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    ::sigaction(number, &defaultAction, nullptr);
    ::raise(number);
}

// Async-signal-safe: gettid, Log::writeLastWords, sigaction, raise and pause,
// and the handler that was there before.
void writeLastWordsAndDie(int number, siginfo_t* info, void* context) {
    const auto self = static_cast<pid_t>(::gettid());
    pid_t writer = 0;
    if (!lastWordsThread.compare_exchange_strong(writer, self)) {
        // A second thread's fault waits while the first writes, and goes
        // with the process when the first ends it.
        if (writer != self) {
            while (true) ::pause();
        }
        // The writing thread met a fault again, by the handler before or a
        // fault that was not held back: its words are not tried twice.
        takeDefaultCourse(number);
        return;
    }
    const int savedErrno = errno;
    Log::writeLastWords();
    errno = savedErrno;
    const auto index = static_cast<std::size_t>(
        std::find(faultSignals.begin(), faultSignals.end(), number) - faultSignals.begin());
    if (index < faultSignals.size()) {
        const struct sigaction& before = beforeLastWords[index];
        if ((before.sa_flags & SA_SIGINFO) != 0) {
            if (before.sa_sigaction != nullptr) before.sa_sigaction(number, info, context);
        } else if (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN) {
            before.sa_handler(number);
        }
    }
    takeDefaultCourse(number);
}

}  // namespace

void TerminationSignals::outliveClosedOutput() {
    struct sigaction action {};
    action.sa_handler = ignoreBrokenPipe;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
}

void TerminationSignals::outliveClosedTerminal() { outliveUnlessIgnored(SIGHUP); }

void TerminationSignals::outliveFileSizeLimit() { outliveUnlessIgnored(SIGXFSZ); }

void TerminationSignals::keepLastWords() {
    static std::once_flag installed;
    std::call_once(installed, [] {
        struct sigaction action {};
        action.sa_sigaction = writeLastWordsAndDie;
        // On the crash handler's alternate stack where the thread has one.
        // The handler stays for every thread while the words are written, so
        // that a second thread's fault waits rather than ending the process
        // in their middle; the fault signals are held back in the writing
        // thread, and one it meets there takes the default course at once.
        action.sa_flags = static_cast<int>(SA_SIGINFO | SA_ONSTACK);
        sigemptyset(&action.sa_mask);
        for (const int number : faultSignals) sigaddset(&action.sa_mask, number);
        for (std::size_t index = 0; index < faultSignals.size(); ++index) {
            struct sigaction& before = beforeLastWords[index];
            if (::sigaction(faultSignals[index], nullptr, &before) != 0) continue;
            if ((before.sa_flags & SA_SIGINFO) == 0 && before.sa_handler == SIG_IGN) continue;
            ::sigaction(faultSignals[index], &action, nullptr);
        }
    });
}

void TerminationSignals::intercept() {
    handlerCounter.store(signalCounter());
    interceptingProcess.store(::getpid());
    struct sigaction action {};
    action.sa_handler = countTerminationSignal;
    // Whatever a signal interrupts carries on; the event loop answers it.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int number : {SIGINT, SIGTERM}) ::sigaction(number, &action, nullptr);
}

void TerminationSignals::endProcessAfterSecondSignal(std::chrono::milliseconds grace) {
    static std::once_flag started;
    std::call_once(started, [grace] {
        // Never closed, as the counter: the thread waits on it until the end.
        const int wake = ::eventfd(0, EFD_CLOEXEC);
        if (wake < 0) {
            Log::app("a second termination signal cannot end the process by itself");
            return;
        }
        std::thread([wake, grace] {
            std::uint64_t count = 0;
            while (::read(wake, &count, sizeof count) < 0 && errno == EINTR) {
            }
            std::this_thread::sleep_for(grace);
            // As a shell reports a process the signal itself ended: the quit
            // did not finish.
            const int status = 128 + secondSignal.load();
            // The line gets a moment to reach a reader that reads; one that
            // stopped loses it, and the end still comes.
            const auto lineDeadline = std::chrono::steady_clock::now() + lineMoment;
            if (Log::lineWithoutWaiting(Log::appPrefix, "the quit did not finish within " +
                                                            std::to_string(grace.count()) +
                                                            " ms of the second termination signal; the process ends "
                                                            "now with " +
                                                            std::to_string(status))) {
                Log::drain(lineMoment, lineDeadline);
            }
            ::_exit(status);
        }).detach();
        secondSignalWake.store(wake);
        // A second signal that came before the thread could be woken.
        if (secondSignal.load() != 0) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = ::write(wake, &one, sizeof one);
        }
    });
}

TerminationSignals::TerminationSignals(std::function<void()> received, QObject* parent)
    : QObject(parent), received_(std::move(received)), counter_(signalCounter()) {
    if (counter_ < 0) return;
    auto* notifier = new QSocketNotifier(counter_, QSocketNotifier::Read, this);
    QObject::connect(notifier, &QSocketNotifier::activated, this, [this] { readAll(); });
}

void TerminationSignals::readAll() {
    std::uint64_t one = 0;
    while (::read(counter_, &one, sizeof one) == static_cast<ssize_t>(sizeof one)) {
        if (received_) received_();
    }
}
