/*
 * Checks how failures are turned into decisions, and when the recording overlay is shown. Each
 * table row builds one error and asks two policies about it: the upload policy, which chooses
 * between retrying and signing in again, and the campaign policy, which also takes a flag and may
 * fail closed. The same error can get different answers from the two. The last test is independent
 * of the table and covers the presentation rules for a collection mode.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "DivorMacCore/Campaign/CampaignOperationFailurePolicy.h"
#include "DivorMacCore/Protocol/CollectionPresentationPolicy.h"
#include "DivorMacCore/ControlPlane/HTTPTransport.h"
#include "DivorMacCore/ControlPlane/OnboardingIdentity.h"
#include "DivorMacCore/Upload/UploadFailurePolicy.h"

namespace {

using Make = std::function<std::unique_ptr<std::exception>()>;

// Returns a factory instead of the error, because test parameters are copied and a unique_ptr
// cannot be. The status is captured by value, since the factory runs long after this function has
// returned.
Make rejected(int status) {
    return [status] { return std::make_unique<ControlPlaneError>(ControlPlaneError::Rejected{status, "m"}); };
}
Make controlPlane(ControlPlaneError::Case value) {
    return [value] { return std::make_unique<ControlPlaneError>(value); };
}
Make onboarding(OnboardingError::Case value) {
    return [value] { return std::make_unique<OnboardingError>(value); };
}
// Stands for an error that belongs to neither of the two families above, so the policies have to
// fall back on a default.
Make unrelated() {
    return [] { return std::make_unique<std::runtime_error>("disk full"); };
}

// The expected campaign answer. For yes, the exact action depends on the policy's second argument;
// failClosed must hold for both of its values.
enum class Retry { yes, failClosed };

struct FailureActionCase {
    const char* name;
    Make error;
    UploadFailureAction upload;
    Retry campaign;
};

// Readable test names in ctest's listing instead of the bytes of the case.
void PrintTo(const FailureActionCase& testCase, std::ostream* out) { *out << testCase.name; }

class FailureActionPolicy : public testing::TestWithParam<FailureActionCase> {};

}  // namespace

TEST_P(FailureActionPolicy, UploadAndCampaignAnswers) {
    // The pointer's static type is std::exception, so the policies can tell the errors apart only
    // by their run-time type.
    const auto error = GetParam().error();
    EXPECT_EQ(UploadFailurePolicy::action(*error), GetParam().upload);
    if (GetParam().campaign == Retry::yes) {
        // For the same retryable error, true leads to a retry in the workspace and false to a
        // retry of the identity.
        EXPECT_EQ(CampaignOperationFailurePolicy::action(*error, true),
                  CampaignOperationFailureAction::retryInWorkspace);
        EXPECT_EQ(CampaignOperationFailurePolicy::action(*error, false), CampaignOperationFailureAction::retryIdentity);
    } else {
        EXPECT_EQ(CampaignOperationFailurePolicy::action(*error, true), CampaignOperationFailureAction::failClosed);
        EXPECT_EQ(CampaignOperationFailurePolicy::action(*error, false), CampaignOperationFailureAction::failClosed);
    }
}

constexpr auto retry = UploadFailureAction::retryAutomatically;
constexpr auto signIn = UploadFailureAction::requireSignIn;

// Uploads ask for sign-in on 401, 403 and NotEligible, and retry on the other rows, even the
// unrelated error. Campaigns are stricter: of the statuses listed, 408, 425, 429 and those from
// 500 up are retried, the rest fail closed. The pair 499 and 500 marks the lower edge, and 600
// shows that there is no upper limit at 599. Unreadable or oversized answers also fail closed for
// campaigns, since they are not treated like a lost connection or a timeout.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailureActionPolicy,
    testing::Values(
        FailureActionCase{"Rejected401", rejected(401), signIn, Retry::failClosed},
        FailureActionCase{"Rejected403", rejected(403), signIn, Retry::failClosed},
        FailureActionCase{"Rejected402", rejected(402), retry, Retry::failClosed},
        FailureActionCase{"Rejected404", rejected(404), retry, Retry::failClosed},
        FailureActionCase{"Rejected408", rejected(408), retry, Retry::yes},
        FailureActionCase{"Rejected425", rejected(425), retry, Retry::yes},
        FailureActionCase{"Rejected429", rejected(429), retry, Retry::yes},
        FailureActionCase{"Rejected499", rejected(499), retry, Retry::failClosed},
        FailureActionCase{"Rejected500", rejected(500), retry, Retry::yes},
        FailureActionCase{"Rejected599", rejected(599), retry, Retry::yes},
        FailureActionCase{"Rejected600", rejected(600), retry, Retry::yes},
        FailureActionCase{"Transport", controlPlane(ControlPlaneError::Transport{"down"}), retry, Retry::yes},
        FailureActionCase{"Cancelled", controlPlane(ControlPlaneError::Cancelled{}), retry, Retry::yes},
        FailureActionCase{"DeadlineExceeded", controlPlane(ControlPlaneError::DeadlineExceeded{10}), retry, Retry::yes},
        FailureActionCase{"Stalled", controlPlane(ControlPlaneError::Stalled{60, 1024}), retry, Retry::yes},
        FailureActionCase{"AnswerTooLarge", controlPlane(ControlPlaneError::AnswerTooLarge{8388608}), retry,
                          Retry::failClosed},
        FailureActionCase{"Malformed", controlPlane(ControlPlaneError::MalformedResponse{"x"}), retry,
                          Retry::failClosed},
        FailureActionCase{"MissingETag", controlPlane(ControlPlaneError::MissingETag{"k", 1}), retry,
                          Retry::failClosed},
        FailureActionCase{"NotEligible", onboarding(OnboardingError::NotEligible{"m"}), signIn, Retry::failClosed},
        FailureActionCase{"Locked", onboarding(OnboardingError::Locked{"m", 30}), retry, Retry::yes},
        FailureActionCase{"PlanComplete", onboarding(OnboardingError::PlanComplete{"m"}), retry, Retry::yes},
        FailureActionCase{"Server401", onboarding(OnboardingError::Server{401, "m"}), signIn, Retry::failClosed},
        FailureActionCase{"Server403", onboarding(OnboardingError::Server{403, "m"}), signIn, Retry::failClosed},
        FailureActionCase{"Server404", onboarding(OnboardingError::Server{404, "m"}), retry, Retry::failClosed},
        FailureActionCase{"Server429", onboarding(OnboardingError::Server{429, "m"}), retry, Retry::yes},
        FailureActionCase{"Server502", onboarding(OnboardingError::Server{502, "m"}), retry, Retry::yes},
        FailureActionCase{"MalformedEmail", onboarding(OnboardingError::MalformedEmail{}), retry, Retry::failClosed},
        FailureActionCase{"UnrelatedError", unrelated(), retry, Retry::failClosed}),
    [](const testing::TestParamInfo<FailureActionCase>& caseInfo) { return std::string(caseInfo.param.name); });

// Two conditions must hold together: the mode is exactly "countdown" and isValid is false.
// "Countdown" with a capital gets no overlay, so the mode is compared with regard to case.
TEST(CollectionPresentationPolicy, OverlayOnlyOnTheCountdownBeforeTheTargetIsLive) {
    struct Case {
        const char* mode;
        bool isValid;
        bool shows;
    };
    for (const Case& testCase :
         {Case{"countdown", false, true}, Case{"countdown", true, false}, Case{"grid", false, false},
          Case{"grid", true, false}, Case{"Countdown", false, false}}) {
        // The rows share one expectation, so the trace names the mode and the flag of the row that
        // fails.
        SCOPED_TRACE(std::string(testCase.mode) + (testCase.isValid ? " valid" : " not valid"));
        // Both members of the visibility are expected to be equal, so they turn on and off
        // together.
        EXPECT_EQ(CollectionPresentationPolicy::overlayVisibility(testCase.mode, testCase.isValid),
                  (RecordingOverlayVisibility{testCase.shows, testCase.shows}));
    }
    // The neutral background depends on the mode alone, without the validity flag; an empty mode
    // does not ask for it.
    EXPECT_TRUE(CollectionPresentationPolicy::requiresNeutralBackground("countdown"));
    EXPECT_FALSE(CollectionPresentationPolicy::requiresNeutralBackground("pursuit"));
    EXPECT_FALSE(CollectionPresentationPolicy::requiresNeutralBackground(""));
}
