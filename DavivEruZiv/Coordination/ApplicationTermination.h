#pragma once
// The participant application's one way out. Qt has no "may I terminate?"
// reply of its own and quits on its own when the last window closes, so every
// quit goes through here instead: the Quit command, closing the workspace or
// the target window, the end of the uploads, "Quit Now" and failing closed
// make a request, which is answered on a later turn of the event loop and, on
// "now", runs the owner's clean-up and ends the event loop with the owner's
// exit status. SIGTERM and SIGINT, and a session end that may not ask the
// participant, quit without asking, through the owner's forced-quit handler;
// a further signal tells the owner to stop waiting. GUI thread only.
#include <QCoreApplication>
#include <QObject>

#include <functional>

#include "DavivEruZiv/Coordination/QuitPolicyCoordinator.h"

class ApplicationTermination final : public QObject {
public:
    using Reply = QuitPolicyCoordinator::TerminateReply;

    struct Handlers {
        // Answers a quit request; none answers "now".
        std::function<Reply()> shouldTerminate;
        // The clean-up before the event loop ends; runs once.
        std::function<void()> willTerminate;
        // The first termination signal, or a session end that may not ask:
        // quit without asking. It ends by making a request that is answered
        // "now" (after a recording has finished, say).
        std::function<void()> forcedQuit;
        // Each further signal: stop waiting for whatever the forced quit waits for.
        std::function<void()> endWait;
    };

    // `exitEventLoop` ends the application's event loop with a status; tests
    // end their own loop instead, since Qt's own exit also ends every event
    // loop the thread runs afterwards.
    explicit ApplicationTermination(Handlers handlers,
                                    std::function<void(int status)> exitEventLoop = &QCoreApplication::exit);
    ApplicationTermination(const ApplicationTermination&) = delete;
    ApplicationTermination& operator=(const ApplicationTermination&) = delete;

    // Takes the quit decision away from Qt: closing the last window no
    // longer quits; SIGINT and SIGTERM and the session manager's end of the
    // session come here. The signals must already be intercepted
    // (TerminationSignals::intercept), or their default action still ends
    // the process. Call it once.
    void install();

    // Returns at once; shouldTerminate runs on a later turn of the event
    // loop. Requests made while one waits for its turn are that one request;
    // after the application has terminated they are ignored.
    void request();
    bool requestQueued() const { return queued_; }

    // What the event loop returns when it ends here; 0 unless the owner says
    // otherwise (failing closed ends with 1). A second signal whose grace runs
    // out ends the process with its own failing status instead
    // (TerminationSignals::endProcessAfterSecondSignal).
    void setExitStatus(int status);
    int exitStatus() const { return exitStatus_; }

    // The first time, forcedQuit (without one, a request), in place of a
    // request still waiting for its turn; every later time, endWait.
    void force();

    // The session manager ends the session. When the participant may be
    // asked, shouldTerminate decides at once and "cancel" (the answer
    // returned) cancels the end of the session; otherwise it is a forced
    // quit and the answer is "now".
    Reply sessionEnding(bool interactionAllowed);

    // willTerminate has run and the event loop was told to end.
    bool terminated() const { return terminated_; }

private:
    Reply decide();
    void terminate();

    Handlers handlers_;
    std::function<void(int)> exitEventLoop_;
    bool queued_ = false;
    bool forced_ = false;
    bool terminated_ = false;
    int exitStatus_ = 0;
};
