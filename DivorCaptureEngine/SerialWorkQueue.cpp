/*
 * Hands closures from many threads to one worker through a deque guarded by a mutex. Posting
 * appends and wakes the worker, sync adds a promise on top of post to wait for the outcome, and
 * run takes tasks from the front until told to stop.
 */
#include "DivorCaptureEngine/SerialWorkQueue.h"

#include <pthread.h>

#include <exception>
#include <future>

#include "DivorMacCore/Foundation/Log.h"

SerialWorkQueue::SerialWorkQueue(std::string label)
    : label_(std::move(label)), shared_(std::make_shared<Shared>()) {
    // The thread keeps its own reference, so it may outlive the queue object
    // when the queue is destroyed from one of its own tasks.
    thread_ = std::thread([shared = shared_] { run(shared); });
    // Nothing can be posted before the constructor returns, so a task calling isCurrent() finds
    // this set.
    threadID_ = thread_.get_id();
    const std::string threadName = label_.substr(0, 15);
    ::pthread_setname_np(thread_.native_handle(), threadName.c_str());
}

SerialWorkQueue::~SerialWorkQueue() {
    {
        const std::lock_guard guard(shared_->mutex);
        // Set under the mutex, or the worker could test its condition, miss the change and sleep
        // through the wake.
        shared_->stopping = true;
    }
    shared_->wake.notify_all();
    if (isCurrent()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

void SerialWorkQueue::post(Task task) {
    {
        const std::lock_guard guard(shared_->mutex);
        shared_->tasks.push_back(std::move(task));
    }
    shared_->wake.notify_one();
}

void SerialWorkQueue::sync(const Task& task) {
    if (isCurrent()) {
        task();
        return;
    }
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    // Capturing `task` by reference is sound because sync blocks until the promise is fulfilled.
    post([&task, done] {
        try {
            task();
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    });
    finished.get();
}

void SerialWorkQueue::run(const std::shared_ptr<Shared>& shared) {
    for (;;) {
        Task task;
        {
            std::unique_lock lock(shared->mutex);
            shared->wake.wait(lock, [&] { return shared->stopping || !shared->tasks.empty(); });
            // An empty list here means stopping is set, so the posted tasks have all run.
            if (shared->tasks.empty()) return;
            task = std::move(shared->tasks.front());
            shared->tasks.pop_front();
        }
        try {
            task();
        } catch (const std::exception& error) {
            Log::app("capture task failed: " + Log::escaped(error.what()));
        } catch (...) {
            Log::app("capture task failed");
        }
    }
}
