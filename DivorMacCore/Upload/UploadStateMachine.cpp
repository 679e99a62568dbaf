/*
 * Checks each step of an upload against a fixed table and keeps the states passed through. A
 * transition looks up the successors of the current state and throws before changing anything if
 * the next one is not among them.
 */
#include "DivorMacCore/Upload/UploadStateMachine.h"

#include <string>

UploadStateError::UploadStateError(IllegalTransition value)
    : std::runtime_error("illegal upload state transition " + std::string(rawValue(value.from)) + " -> " +
                         std::string(rawValue(value.to))),
      detail(value) {}

UploadStateError UploadStateError::illegalTransition(UploadState from, UploadState to) {
    return UploadStateError(IllegalTransition{from, to});
}

// The history starts with the initial state, so it is never empty and transition can call back()
// on it.
UploadStateMachine::UploadStateMachine(UploadState initial) : current(initial), passed{initial} {}

std::set<UploadState> UploadStateMachine::allowedTransitions(UploadState from) {
    using S = UploadState;
    switch (from) {
    case S::capturing: return {S::validating, S::failed};
    case S::validating: return {S::uploadPending, S::failed};
    case S::uploadPending: return {S::multipartUploading, S::failed};
    // Each confirmed part is a step within the same state.
    case S::multipartUploading: return {S::multipartUploading, S::manifestUploaded, S::failed};
    case S::manifestUploaded: return {S::remoteVerified, S::failed};
    case S::remoteVerified: return {S::trainingReady, S::failed};
    case S::trainingReady: return {};
    // A failed upload is taken up again where it stood, never re-recorded.
    case S::failed: return {S::uploadPending, S::multipartUploading, S::manifestUploaded, S::remoteVerified};
    }
    return {};
}

void UploadStateMachine::transition(UploadState next) {
    if (!allowedTransitions(current).contains(next)) throw UploadStateError::illegalTransition(current, next);
    current = next;
    // Three confirmed parts in a row leave one multipartUploading entry, but going to failed and
    // back to multipartUploading adds both, so a state can occur more than once.
    if (passed.back() != next) passed.push_back(next);
}
