#pragma once
// A host clock and a display clock that the test moves by hand. A recorder
// running on them reads the time the test set and gets a display tick when the
// test calls tick() with the display time it names, so every time it records
// is exact however slowly the machine runs.
// Threads: the time may be read on any thread; set it and tick on the main
// thread, where the recorder starts and stops its display clock.
#include <atomic>
#include <memory>
#include <string_view>

#include "DivorCaptureEngine/DisplayClock.h"
#include "DivorCaptureEngine/VideoRecorder.h"

class ScriptedClocks {
public:
    // What the recording's configuration names as the display clock's source.
    static constexpr std::string_view sourceName = "scripted";

    void setNow(double hostTime) { state_->now = hostTime; }

    // A refresh showing its frame at `displayTime`: the running display clock
    // ticks with it; a stopped one does not.
    void tick(double displayTime) {
        if (state_->running) state_->running->tick(displayTime);
    }

    bool ticking() const { return state_->running != nullptr; }

    // The clocks to hand to the recorder; the display clocks it makes from
    // them tick only when the test says.
    RecorderClocks recorderClocks() const {
        RecorderClocks clocks;
        clocks.now = [state = state_] { return state->now.load(); };
        clocks.displayClock = [state = state_](const DisplayClockTarget&, DisplayClock::TickHandler onTick) {
            return std::make_unique<Display>(state, std::move(onTick));
        };
        return clocks;
    }

private:
    class Display;
    struct State {
        std::atomic<double> now{0};
        Display* running = nullptr;
    };

    class Display final : public DisplayClock {
    public:
        Display(std::shared_ptr<State> state, TickHandler onTick)
            : state_(std::move(state)), onTick_(std::move(onTick)) {}
        ~Display() override { stop(); }
        void start() override { state_->running = this; }
        void stop() override {
            if (state_->running == this) state_->running = nullptr;
        }
        std::string_view sourceName() const override { return ScriptedClocks::sourceName; }
        void tick(double displayTime) const { onTick_(displayTime); }

    private:
        std::shared_ptr<State> state_;
        TickHandler onTick_;
    };

    std::shared_ptr<State> state_ = std::make_shared<State>();
};
