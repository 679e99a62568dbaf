#pragma once
// Blocking work off the GUI thread, and its answers back onto it. Each call
// runs on a named worker thread of its own, on the copies it was given; its
// answer (the value, or the error it threw) and any progress it posts run on
// the GUI thread through a context object that dies with this object, so an
// answer that arrives after its owner is gone is dropped, never run.
//
// Termination: every worker counts against a Termination, which the
// application owns and shares with everything that starts workers. At
// termination the application calls terminate(): its token is set (and with
// it every token linked to it), so each request a worker has waiting ends
// within the transport's polling step, and the call returns once every
// worker it counted has returned. No worker is left running at exit.
//
// Threads: made, used and destroyed on the GUI thread; a poster may be copied
// to and called from any thread, and so may a Termination's token and link.
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "DavivEruZiv/Services/ControlPlaneTransportFactory.h"
#include "DivorMacCore/ControlPlane/HTTPTransport.h"
#include "DivorMacCore/ControlPlane/UploadCancellationToken.h"

class QObject;

class BackgroundWork final {
public:
    template <class Value>
    using Answer = std::variant<Value, std::exception_ptr>;
    using Post = std::function<void(std::function<void()> work)>;

    // The termination token and the count of the workers still running.
    class Termination final {
    public:
        Termination();
        Termination(const Termination&) = delete;
        Termination& operator=(const Termination&) = delete;

        // Set by terminate() and never cleared; a transport made with it
        // ends a waiting request once it is set.
        std::shared_ptr<UploadCancellationToken> token() const { return token_; }
        bool hasBegun() const;

        // `own` is cancelled as well when termination begins, or at once when
        // it already has: a call that polls its own token stops for either.
        void link(const std::shared_ptr<UploadCancellationToken>& own);

        // Sets the token and every linked one, refuses new workers, and
        // returns once every worker counted here has returned. Call it on
        // the GUI thread, which no worker ever waits for.
        void terminate();

    private:
        friend class BackgroundWork;

        // Counts a worker about to start; false once termination has begun.
        bool admit();
        void finished();

        const std::shared_ptr<UploadCancellationToken> token_ = std::make_shared<UploadCancellationToken>();
        mutable std::mutex mutex_;
        std::condition_variable idle_;
        bool begun_ = false;
        std::size_t running_ = 0;
        std::vector<std::weak_ptr<UploadCancellationToken>> linked_;
    };

    // Needs the application object; its thread is where answers run. Without
    // a termination of the application's, the workers count against one of
    // this object's own that nothing ends: nobody waits for them at exit.
    explicit BackgroundWork(std::shared_ptr<Termination> termination = std::make_shared<Termination>());
    // Answers and progress not yet run are dropped; running workers go on
    // until their calls return.
    ~BackgroundWork();
    BackgroundWork(const BackgroundWork&) = delete;
    BackgroundWork& operator=(const BackgroundWork&) = delete;

    const std::shared_ptr<Termination>& termination() const { return termination_; }

    // Transports of `base` whose requests also end at termination: a call
    // without a token of its own polls the termination token, and a call's
    // own token is linked to it.
    std::shared_ptr<const ControlPlaneTransportFactory> transports(
        std::shared_ptr<const ControlPlaneTransportFactory> base) const;

    // Queues `work` for the GUI thread, never running it inside the call;
    // does nothing once this object is gone.
    Post poster() const;

    // Runs `call` on a new thread named `threadName` (cut to fifteen
    // characters). `answer` is called once on the GUI thread, never inside
    // this call, unless this object is gone by then. Once termination has
    // begun nothing starts, and the answer is the error of a cancelled call.
    template <class Value>
    void run(const std::string& threadName, std::function<Value()> call, std::function<void(Answer<Value>)> answer) {
        const Post post = poster();
        if (!termination_->admit()) {
            post([answer = std::move(answer)] {
                answer(std::make_exception_ptr(ControlPlaneError(ControlPlaneError::Cancelled{})));
            });
            return;
        }
        start(threadName, [post, call = std::move(call), answer = std::move(answer)]() mutable {
            Answer<Value> result = [&]() -> Answer<Value> {
                try {
                    return call();
                } catch (...) {
                    return std::current_exception();
                }
            }();
            post([answer = std::move(answer), result = std::move(result)] { answer(result); });
        });
    }

private:
    struct Mailbox {
        std::mutex mutex;
        QObject* context = nullptr;  // null once the owner is gone
    };

    // Starts a worker already admitted; it is counted until `work` and
    // everything it holds are gone.
    void start(const std::string& threadName, std::function<void()> work);

    std::shared_ptr<Termination> termination_;
    std::shared_ptr<Mailbox> mailbox_;
};
