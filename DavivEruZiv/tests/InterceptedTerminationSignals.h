#pragma once
// SIGINT and SIGTERM intercepted, and SIGPIPE handled, as the program does,
// for one test; afterwards the test program takes them as it did before
// (Ctrl+C in a terminal ends it again).
#include <signal.h>

#include <array>

#include "DavivEruZiv/Coordination/TerminationSignals.h"

class InterceptedTerminationSignals {
public:
    InterceptedTerminationSignals() {
        for (std::size_t i = 0; i < numbers.size(); ++i) ::sigaction(numbers[i], nullptr, &previous_[i]);
        TerminationSignals::intercept();
        TerminationSignals::outliveClosedOutput();
    }
    ~InterceptedTerminationSignals() {
        for (std::size_t i = 0; i < numbers.size(); ++i) ::sigaction(numbers[i], &previous_[i], nullptr);
    }
    InterceptedTerminationSignals(const InterceptedTerminationSignals&) = delete;
    InterceptedTerminationSignals& operator=(const InterceptedTerminationSignals&) = delete;

    static constexpr std::array<int, 3> numbers{SIGINT, SIGTERM, SIGPIPE};

private:
    std::array<struct sigaction, 3> previous_{};
};
