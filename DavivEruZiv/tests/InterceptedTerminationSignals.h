#pragma once
// SIGINT and SIGTERM intercepted, and SIGPIPE, SIGHUP and SIGXFSZ handled,
// as the program does, for one test; afterwards the test program takes them
// as it did before (Ctrl+C in a terminal ends it again).
#include <signal.h>

#include <array>

#include "DavivEruZiv/Coordination/TerminationSignals.h"

class InterceptedTerminationSignals {
public:
    InterceptedTerminationSignals() {
        for (std::size_t i = 0; i < numbers.size(); ++i) ::sigaction(numbers[i], nullptr, &previous_[i]);
        TerminationSignals::intercept();
        TerminationSignals::outliveClosedOutput();
        TerminationSignals::outliveClosedTerminal();
        TerminationSignals::outliveFileSizeLimit();
    }
    ~InterceptedTerminationSignals() {
        for (std::size_t i = 0; i < numbers.size(); ++i) ::sigaction(numbers[i], &previous_[i], nullptr);
    }
    InterceptedTerminationSignals(const InterceptedTerminationSignals&) = delete;
    InterceptedTerminationSignals& operator=(const InterceptedTerminationSignals&) = delete;

    // Whether `number` was ignored before: the program leaves SIGHUP and
    // SIGXFSZ ignored when they were (`nohup`).
    bool ignoredBefore(int number) const {
        for (std::size_t i = 0; i < numbers.size(); ++i) {
            if (numbers[i] == number) {
                return (previous_[i].sa_flags & SA_SIGINFO) == 0 && previous_[i].sa_handler == SIG_IGN;
            }
        }
        return false;
    }

    static constexpr std::array<int, 5> numbers{SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGXFSZ};

private:
    std::array<struct sigaction, numbers.size()> previous_{};
};
