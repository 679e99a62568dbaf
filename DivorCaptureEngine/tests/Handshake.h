#pragma once
// A one-way signal between a test and the threads it drives: raised once,
// waited on by anyone. The bound on the wait only turns a broken component
// into a failure instead of a hang.
#include <chrono>
#include <condition_variable>
#include <mutex>

class Handshake {
public:
    void raise() {
        {
            const std::lock_guard lock(mutex_);
            raised_ = true;
        }
        changed_.notify_all();
    }
    bool wait() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return raised_; });
    }
    bool raised() {
        const std::lock_guard lock(mutex_);
        return raised_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool raised_ = false;
};
