#include "DavivEruZiv/Coordination/TerminationSignals.h"

#include <QSocketNotifier>

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <utility>

#include "DivorMacCore/Foundation/Log.h"

namespace {

sigset_t terminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// A process forked from this one keeps the mask across exec: the bus daemon a
// library starts when no session bus is set would ignore SIGTERM for good.
// Runs in the child between fork and exec, where only async-signal-safe
// calls are allowed.
void unblockTerminationSignalsInChild() {
    const sigset_t termination = terminationSignals();
    sigprocmask(SIG_UNBLOCK, &termination, nullptr);
}

}  // namespace

void TerminationSignals::block() {
    // The fork handlers belong to the process and cannot be removed: they
    // are registered once, by the first call.
    [[maybe_unused]] static const int childHandler = pthread_atfork(nullptr, nullptr, unblockTerminationSignalsInChild);
    const sigset_t termination = terminationSignals();
    pthread_sigmask(SIG_BLOCK, &termination, nullptr);
}

TerminationSignals::TerminationSignals(std::function<void()> received, QObject* parent)
    : QObject(parent), received_(std::move(received)) {
    const sigset_t termination = terminationSignals();
    descriptor_.reset(::signalfd(-1, &termination, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!descriptor_) {
        Log::app("termination signals cannot be watched; SIGINT and SIGTERM stay blocked");
        return;
    }
    auto* notifier = new QSocketNotifier(descriptor_.get(), QSocketNotifier::Read, this);
    QObject::connect(notifier, &QSocketNotifier::activated, this, [this] { readAll(); });
}

void TerminationSignals::readAll() {
    signalfd_siginfo received{};
    while (::read(descriptor_.get(), &received, sizeof received) == static_cast<ssize_t>(sizeof received)) {
        if (received_) received_();
    }
}
