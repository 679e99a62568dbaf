#pragma once
// Blocking control-plane calls kept off the GUI thread: each call runs on a
// named worker thread of its own, with the copies it was given, and its
// answer (the value, or the error it threw) comes back on the GUI thread
// through a context object that dies with the runner. An answer that arrives
// after the runner is gone is dropped, so no answer ever reaches an owner
// that no longer exists.
//
// Made, used and destroyed on the GUI thread; the workers touch nothing but
// their copies and the runner's mailbox, which has its own lock.
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

class QObject;

class BlockingCallRunner final {
public:
    template <class Value>
    using Answer = std::variant<Value, std::exception_ptr>;

    BlockingCallRunner();
    // Answers not yet delivered are dropped.
    ~BlockingCallRunner();
    BlockingCallRunner(const BlockingCallRunner&) = delete;
    BlockingCallRunner& operator=(const BlockingCallRunner&) = delete;

    // `threadName` (at most fifteen characters) names the worker for
    // debuggers and `top`. `answer` is called once on the GUI thread, never
    // inside this call, unless the runner is gone by then.
    template <class Value>
    void run(const std::string& threadName, std::function<Value()> call,
             std::function<void(Answer<Value>)> answer) {
        std::weak_ptr<Mailbox> mailbox = mailbox_;
        start(threadName, [mailbox, call = std::move(call), answer = std::move(answer)]() mutable {
            Answer<Value> result = [&]() -> Answer<Value> {
                try {
                    return call();
                } catch (...) {
                    return std::current_exception();
                }
            }();
            deliver(mailbox, [answer = std::move(answer), result = std::move(result)] { answer(result); });
        });
    }

private:
    struct Mailbox {
        std::mutex mutex;
        QObject* context = nullptr;  // null once the runner is gone
    };

    static void start(const std::string& threadName, std::function<void()> work);
    // From a worker: queues `work` for the GUI thread while the context lives.
    static void deliver(const std::weak_ptr<Mailbox>& mailbox, std::function<void()> work);

    std::shared_ptr<Mailbox> mailbox_;
};
