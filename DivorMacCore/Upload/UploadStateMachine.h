#pragma once
// The current upload state of one run and the states it passed through; every
// step the fixed transition table does not allow is refused and changes nothing.
#include <set>
#include <stdexcept>
#include <vector>

#include "DivorMacCore/Upload/UploadState.h"

struct UploadStateError : std::runtime_error {
    struct IllegalTransition {
        UploadState from;
        UploadState to;
        bool operator==(const IllegalTransition&) const = default;
    };
    explicit UploadStateError(IllegalTransition value);
    static UploadStateError illegalTransition(UploadState from, UploadState to);
    bool operator==(const UploadStateError& other) const { return detail == other.detail; }

    IllegalTransition detail;
};

class UploadStateMachine final {
public:
    explicit UploadStateMachine(UploadState initial);

    static std::set<UploadState> allowedTransitions(UploadState from);

    // Throws UploadStateError when the table refuses the step. A repeated
    // state is not added to the history again.
    void transition(UploadState next);

    UploadState state() const { return current; }
    const std::vector<UploadState>& history() const { return passed; }

private:
    UploadState current;
    std::vector<UploadState> passed;
};
