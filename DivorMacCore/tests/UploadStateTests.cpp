/*
 * Checks the upload state machine, the raw text of its states and the predicates on them against
 * tables written out by hand. everyStep() crosses eight source rows with eight targets into 64
 * StepCase values, and the parameterized UploadStep test tries each on a machine of its own,
 * started in the source state. The plain tests drive one machine through several steps, or compare
 * the state lists, the JSON conversion and the predicates with literals. States are compared
 * mostly as raw text, so a failure prints readable names.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "DivorMacCore/Upload/UploadStateMachine.h"

namespace {

std::string text(UploadState state) { return std::string(rawValue(state)); }

std::vector<std::string> texts(const std::vector<UploadState>& states) {
    std::vector<std::string> result;
    for (const UploadState state : states) result.push_back(text(state));
    return result;
}

// Every ordered pair of states and whether the step is allowed; written out by
// raw text so that a wrong case mapping cannot hide a wrong table.
struct StepCase {
    // Both pointers refer to string literals, which live as long as the program, so the copies
    // GoogleTest keeps stay valid after everyStep() has returned.
    const char* from;
    const char* to;
    bool allowed;
};

std::vector<StepCase> everyStep() {
    // One row per source state. training_ready keeps its row although nothing may follow it: the
    // loop below walks the rows, so dropping it would silently drop its eight refused pairs. The
    // rows hold 17 allowed steps, which leaves 47 to be refused.
    const std::vector<std::pair<const char*, std::vector<const char*>>> allowed = {
        {"capturing", {"validating", "failed"}},
        {"validating", {"upload_pending", "failed"}},
        {"upload_pending", {"multipart_uploading", "failed"}},
        {"multipart_uploading", {"multipart_uploading", "manifest_uploaded", "failed"}},
        {"manifest_uploaded", {"remote_verified", "failed"}},
        {"remote_verified", {"training_ready", "failed"}},
        {"training_ready", {}},
        {"failed", {"upload_pending", "multipart_uploading", "manifest_uploaded", "remote_verified"}},
    };
    // The targets each row is crossed with. A new state needs an entry here as well as a row
    // above, or the pairs leading to it go untested.
    const std::vector<const char*> all = {"capturing",         "validating",      "upload_pending",
                                          "multipart_uploading", "manifest_uploaded", "remote_verified",
                                          "training_ready",    "failed"};
    std::vector<StepCase> steps;
    for (const auto& [from, next] : allowed) {
        for (const char* to : all) {
            bool isAllowed = false;
            // Wrapping one side in std::string compares contents; two plain char pointers would
            // compare addresses. For capturing to failed, "validating" does not match, "failed"
            // does, and the pair is allowed.
            for (const char* candidate : next) isAllowed = isAllowed || std::string(candidate) == to;
            steps.push_back({from, to, isAllowed});
        }
    }
    return steps;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// StepCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const StepCase& step, std::ostream* out) { *out << step.from << " -> " << step.to; }

class UploadStep : public testing::TestWithParam<StepCase> {};

}  // namespace

TEST_P(UploadStep, IsAllowedExactlyWhenTheTableSaysSo) {
    const StepCase step = GetParam();
    const UploadState from = *uploadStateFromRawValue(step.from);
    const UploadState to = *uploadStateFromRawValue(step.to);
    EXPECT_EQ(UploadStateMachine::allowedTransitions(from).contains(to), step.allowed);

    UploadStateMachine machine(from);
    if (step.allowed) {
        machine.transition(to);
        EXPECT_EQ(machine.state(), to);
        // The history starts with the initial state, and a step to the same state adds nothing:
        // multipart_uploading to itself leaves one entry, capturing to validating gives two.
        const std::vector<std::string> expected =
            from == to ? std::vector<std::string>{step.from} : std::vector<std::string>{step.from, step.to};
        EXPECT_EQ(texts(machine.history()), expected);
    } else {
        try {
            machine.transition(to);
            // FAIL returns from the test at once, so the checks after the catch run only when the
            // step was refused.
            FAIL() << "step was not refused";
        } catch (const UploadStateError& error) {
            EXPECT_EQ(error, UploadStateError::illegalTransition(from, to));
            EXPECT_EQ(std::string(error.what()),
                      std::string("illegal upload state transition ") + step.from + " -> " + step.to);
        }
        EXPECT_EQ(machine.state(), from);
        EXPECT_EQ(texts(machine.history()), std::vector<std::string>{step.from});
    }
}

// Test names must be unique and hold only letters, digits and underscores; the raw texts fit,
// giving names such as capturing_to_failed.
INSTANTIATE_TEST_SUITE_P(EveryPair, UploadStep, testing::ValuesIn(everyStep()),
                         [](const testing::TestParamInfo<StepCase>& step) {
                             return std::string(step.param.from) + "_to_" + step.param.to;
                         });

TEST(UploadStateMachine, NormalRoadKeepsEveryStateOnceInOrder) {
    UploadStateMachine machine(UploadState::uploadPending);
    // Six steps but five history entries: the second and third multipart_uploading are steps to
    // the same state.
    for (const UploadState next : {UploadState::multipartUploading, UploadState::multipartUploading,
                                   UploadState::multipartUploading, UploadState::manifestUploaded,
                                   UploadState::remoteVerified, UploadState::trainingReady}) {
        machine.transition(next);
    }
    EXPECT_EQ(texts(machine.history()), (std::vector<std::string>{"upload_pending", "multipart_uploading",
                                                                  "manifest_uploaded", "remote_verified",
                                                                  "training_ready"}));
}

TEST(UploadStateMachine, RefusedStepInTheMiddleLeavesTheRoadSoFarIntact) {
    UploadStateMachine machine(UploadState::failed);
    machine.transition(UploadState::multipartUploading);
    EXPECT_THROW(machine.transition(UploadState::remoteVerified), UploadStateError);
    // Accepted only if the refused step left the machine in multipart_uploading, since
    // remote_verified has no step back to manifest_uploaded.
    machine.transition(UploadState::manifestUploaded);
    EXPECT_EQ(texts(machine.history()),
              (std::vector<std::string>{"failed", "multipart_uploading", "manifest_uploaded"}));
}

TEST(UploadState, RawTextsRoundTripExactlyAndNothingElseDecodes) {
    const std::vector<std::string> expected = {"capturing",         "validating",      "upload_pending",
                                               "multipart_uploading", "manifest_uploaded", "remote_verified",
                                               "training_ready",    "failed"};
    EXPECT_EQ(texts({allUploadStates.begin(), allUploadStates.end()}), expected);
    // The pipeline is the full list without failed, so failed must stay last in expected for end()
    // - 1 to cut off the right entry.
    EXPECT_EQ(texts({orderedUploadPipeline.begin(), orderedUploadPipeline.end()}),
              std::vector<std::string>(expected.begin(), expected.end() - 1));
    for (const UploadState state : allUploadStates) {
        EXPECT_EQ(uploadStateFromRawValue(rawValue(state)), state);
        EXPECT_EQ(nlohmann::json(state), text(state));
        EXPECT_EQ(nlohmann::json(text(state)).get<UploadState>(), state);
    }
    // Near misses: decoding may not ignore case, trim spaces or accept the enumerator's own
    // spelling.
    for (const char* other : {"", "Training_ready", "TRAINING_READY", "training_ready ", "uploadPending"}) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(uploadStateFromRawValue(other));
        EXPECT_THROW(nlohmann::json(other).get<UploadState>(), nlohmann::json::exception);
    }
    EXPECT_THROW(nlohmann::json(3).get<UploadState>(), nlohmann::json::exception);
}

TEST(UploadState, DerivedSetsAreExact) {
    struct Row {
        const char* state;
        bool terminal, recovery, deletionPrompt, clientAuthoritative;
    };
    const Row rows[] = {
        {"capturing", false, false, false, true},         {"validating", false, false, false, true},
        {"upload_pending", false, true, false, true},     {"multipart_uploading", false, true, false, true},
        {"manifest_uploaded", false, false, false, true}, {"remote_verified", false, false, true, false},
        {"training_ready", true, false, true, false},     {"failed", false, false, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.state);
        const UploadState state = *uploadStateFromRawValue(row.state);
        EXPECT_EQ(isTerminal(state), row.terminal);
        EXPECT_EQ(allowsUploadRecovery(state), row.recovery);
        EXPECT_EQ(allowsLocalRawDeletionPrompt(state), row.deletionPrompt);
        EXPECT_EQ(isClientAuthoritative(state), row.clientAuthoritative);
    }
}
