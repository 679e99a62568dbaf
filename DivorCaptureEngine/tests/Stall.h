#pragma once
// Holds the first thread that calls hold() (a camera's reader, a capture
// queue) until the test releases it, and releases it however the test ends.
#include <chrono>
#include <condition_variable>
#include <mutex>

class Stall {
public:
    ~Stall() { release(); }
    // Holds the first caller until release().
    void hold() {
        std::unique_lock lock(mutex_);
        if (held_) return;
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
    }
    bool waitUntilHeld() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return held_; });
    }
    void release() {
        {
            const std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool released_ = false;
};
