#include "DavivEruZiv/Coordination/ApplicationTermination.h"

#include <QGuiApplication>
#include <QSessionManager>
#include <QSocketNotifier>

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

}  // namespace

ApplicationTermination::ApplicationTermination(Handlers handlers, std::function<void(int status)> exitEventLoop)
    : handlers_(std::move(handlers)), exitEventLoop_(std::move(exitEventLoop)) {}

void ApplicationTermination::blockTerminationSignals() {
    const sigset_t termination = terminationSignals();
    pthread_sigmask(SIG_BLOCK, &termination, nullptr);
}

void ApplicationTermination::install() {
    QGuiApplication::setQuitOnLastWindowClosed(false);
    if (auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        // Direct: the session manager wants its answer inside this call.
        QObject::connect(
            application, &QGuiApplication::commitDataRequest, this,
            [this](QSessionManager& manager) {
                const bool interactive = manager.allowsInteraction();
                if (sessionEnding(interactive) == Reply::cancel) manager.cancel();
                if (interactive) manager.release();
            },
            Qt::DirectConnection);
    }

    const sigset_t termination = terminationSignals();
    signalDescriptor_.reset(::signalfd(-1, &termination, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!signalDescriptor_) {
        Log::app("termination signals cannot be watched; SIGINT and SIGTERM stay blocked");
        return;
    }
    auto* notifier = new QSocketNotifier(signalDescriptor_.get(), QSocketNotifier::Read, this);
    QObject::connect(notifier, &QSocketNotifier::activated, this, [this] { readSignals(); });
}

void ApplicationTermination::request() {
    if (terminated_ || queued_) return;
    queued_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // A forced quit may have taken the request's place meanwhile.
            if (!queued_) return;
            queued_ = false;
            decide();
        },
        Qt::QueuedConnection);
}

void ApplicationTermination::force() {
    if (terminated_) return;
    if (forced_) {
        Log::app("quitting without waiting any longer");
        if (handlers_.endWait) handlers_.endWait();
        return;
    }
    forced_ = true;
    // The forced quit asks nobody, so a question due on a later turn is moot.
    queued_ = false;
    Log::app("quitting without asking");
    if (handlers_.forcedQuit) {
        handlers_.forcedQuit();
    } else {
        request();
    }
}

ApplicationTermination::Reply ApplicationTermination::sessionEnding(bool interactionAllowed) {
    if (terminated_) return Reply::now;
    if (!interactionAllowed) {
        force();
        return Reply::now;
    }
    // Decided now, so a request waiting for its turn is this one.
    queued_ = false;
    return decide();
}

ApplicationTermination::Reply ApplicationTermination::decide() {
    if (terminated_) return Reply::now;
    const Reply reply = handlers_.shouldTerminate ? handlers_.shouldTerminate() : Reply::now;
    if (reply == Reply::now) terminate();
    return reply;
}

void ApplicationTermination::terminate() {
    if (terminated_) return;
    terminated_ = true;
    queued_ = false;
    if (handlers_.willTerminate) handlers_.willTerminate();
    if (exitEventLoop_) exitEventLoop_(exitStatus_);
}

void ApplicationTermination::readSignals() {
    signalfd_siginfo received{};
    while (::read(signalDescriptor_.get(), &received, sizeof received) == static_cast<ssize_t>(sizeof received)) {
        force();
    }
}
