#pragma once
// Blocking work off the GUI thread, and its answers back onto it. Work runs
// on a named worker thread of its own, on copies of its inputs; whatever it
// posts runs on the GUI thread through a context object that dies with the
// handoff, so an answer that arrives after its owner is gone is dropped, never
// run. A worker still blocked when the owner goes is not waited for: it ends
// when its call returns, and its answer then finds nobody.
//
// Threads: the handoff is made and destroyed on the GUI thread; a poster may
// be copied to and called from any thread.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <QObject>

class MainThreadHandoff final {
public:
    using Post = std::function<void(std::function<void()> work)>;

    // Needs the application object; its thread is where posted work runs.
    MainThreadHandoff();
    ~MainThreadHandoff();
    MainThreadHandoff(const MainThreadHandoff&) = delete;
    MainThreadHandoff& operator=(const MainThreadHandoff&) = delete;

    // Queues `work` for the GUI thread, never running it inside the call;
    // does nothing once the handoff is gone.
    Post poster() const;

    // Runs `work` on a new thread named `threadName` (at most fifteen
    // characters), which nobody joins.
    static void runDetached(const std::string& threadName, std::function<void()> work);

private:
    struct Shared {
        std::mutex lock;
        QObject* context = nullptr;
    };

    std::unique_ptr<QObject> context_;
    std::shared_ptr<Shared> shared_;
};
