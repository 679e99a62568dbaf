#pragma once
// Threads: post and sync from any thread; the tasks run one at a time, in the
// order they were posted, on the queue's own named thread.
//
// The recorder's capture work (camera frames, the writer, the session files,
// finalization) must run strictly in order and never on the main thread, which
// draws the target. One thread with a task list gives exactly that.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class SerialWorkQueue final {
public:
    using Task = std::function<void()>;

    // `label` names the thread for debuggers and `top` (cut to the kernel's
    // fifteen characters).
    explicit SerialWorkQueue(std::string label);
    // Runs the tasks already posted, then ends the thread. From a task of this
    // queue itself the thread is left to finish them on its own.
    ~SerialWorkQueue();
    SerialWorkQueue(const SerialWorkQueue&) = delete;
    SerialWorkQueue& operator=(const SerialWorkQueue&) = delete;

    const std::string& label() const { return label_; }

    // Queues the task; it runs after every task posted before it. A task that
    // throws is logged and the queue goes on.
    void post(Task task);

    // Runs the task on the queue after everything posted before it and waits
    // for it; its exception is rethrown here. From the queue's own thread the
    // task runs at once, since waiting for itself would never end.
    void sync(const Task& task);

    bool isCurrent() const { return std::this_thread::get_id() == threadID_; }

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<Task> tasks;
        bool stopping = false;
    };
    static void run(const std::shared_ptr<Shared>& shared);

    std::string label_;
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
    std::thread::id threadID_;
};
