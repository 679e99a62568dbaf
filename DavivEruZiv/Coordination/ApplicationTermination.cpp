/*
 * Funnels quit requests, termination signals and session ends into one clean-up and one exit of
 * the event loop. A request is posted and answered later by decide(), a session end that may
 * interact is decided on the spot, and terminate() follows when the answer is "now". The flags
 * queued_, forced_ and terminated_ are shared by these paths and make repeated calls harmless.
 */
#include "DavivEruZiv/Coordination/ApplicationTermination.h"

#include <QGuiApplication>
#include <QSessionManager>

#include <utility>

#include "DavivEruZiv/Coordination/TerminationSignals.h"
#include "DivorMacCore/Foundation/Log.h"

ApplicationTermination::ApplicationTermination(Handlers handlers, std::function<void(int status)> exitEventLoop)
    : handlers_(std::move(handlers)), exitEventLoop_(std::move(exitEventLoop)) {}

void ApplicationTermination::install() {
    QGuiApplication::setQuitOnLastWindowClosed(false);
    if (auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        // Direct: the session manager wants its answer inside this call.
        QObject::connect(
            application, &QGuiApplication::commitDataRequest, this,
            [this](QSessionManager& manager) {
                const bool interactive = manager.allowsInteraction();
                if (sessionEnding(interactive) == Reply::cancel) manager.cancel();
                // A granted interaction keeps the session manager waiting, so it is given back
                // once the answer is settled.
                if (interactive) manager.release();
            },
            Qt::DirectConnection);
    }

    // Owned by its Qt parent, this object, and deleted with it.
    new TerminationSignals([this] { force(); }, this);
}

void ApplicationTermination::setExitStatus(int status) { exitStatus_ = status; }

void ApplicationTermination::request() {
    if (terminated_ || queued_) return;
    queued_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // A forced quit may have taken the request's place meanwhile.
            if (!queued_) return;
            // Cleared before deciding, so that after a "cancel" a new request can be queued.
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
    // queued_ is already false here, because the handler may call request(), which would otherwise
    // return early. If an older closure is still posted, it serves the new request and the newer
    // closure finds the flag cleared.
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
    // Set before the handlers run, so a request, signal or session end arriving during the
    // clean-up returns at once.
    terminated_ = true;
    queued_ = false;
    if (handlers_.willTerminate) handlers_.willTerminate();
    // The status is read after willTerminate, so the clean-up can still change it.
    if (exitEventLoop_) exitEventLoop_(exitStatus_);
}
