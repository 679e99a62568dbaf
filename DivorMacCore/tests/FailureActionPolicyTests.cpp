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

Make rejected(int status) {
    return [status] { return std::make_unique<ControlPlaneError>(ControlPlaneError::Rejected{status, "m"}); };
}
Make controlPlane(ControlPlaneError::Case value) {
    return [value] { return std::make_unique<ControlPlaneError>(value); };
}
Make onboarding(OnboardingError::Case value) {
    return [value] { return std::make_unique<OnboardingError>(value); };
}
Make unrelated() {
    return [] { return std::make_unique<std::runtime_error>("disk full"); };
}

enum class Retry { yes, failClosed };

struct PolicyCase {
    const char* name;
    Make error;
    UploadFailureAction upload;
    Retry campaign;
};

// Readable test names in ctest's listing instead of the bytes of the case.
void PrintTo(const PolicyCase& testCase, std::ostream* out) { *out << testCase.name; }

class FailureActionPolicy : public testing::TestWithParam<PolicyCase> {};

}  // namespace

TEST_P(FailureActionPolicy, UploadAndCampaignAnswers) {
    const auto error = GetParam().error();
    EXPECT_EQ(UploadFailurePolicy::action(*error), GetParam().upload);
    if (GetParam().campaign == Retry::yes) {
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

INSTANTIATE_TEST_SUITE_P(
    Cases, FailureActionPolicy,
    testing::Values(
        PolicyCase{"Rejected401", rejected(401), signIn, Retry::failClosed},
        PolicyCase{"Rejected403", rejected(403), signIn, Retry::failClosed},
        PolicyCase{"Rejected402", rejected(402), retry, Retry::failClosed},
        PolicyCase{"Rejected404", rejected(404), retry, Retry::failClosed},
        PolicyCase{"Rejected408", rejected(408), retry, Retry::yes},
        PolicyCase{"Rejected425", rejected(425), retry, Retry::yes},
        PolicyCase{"Rejected429", rejected(429), retry, Retry::yes},
        PolicyCase{"Rejected499", rejected(499), retry, Retry::failClosed},
        PolicyCase{"Rejected500", rejected(500), retry, Retry::yes},
        PolicyCase{"Rejected599", rejected(599), retry, Retry::yes},
        PolicyCase{"Rejected600", rejected(600), retry, Retry::yes},
        PolicyCase{"Transport", controlPlane(ControlPlaneError::Transport{"down"}), retry, Retry::yes},
        PolicyCase{"Cancelled", controlPlane(ControlPlaneError::Cancelled{}), retry, Retry::yes},
        PolicyCase{"DeadlineExceeded", controlPlane(ControlPlaneError::DeadlineExceeded{10}), retry, Retry::yes},
        PolicyCase{"Stalled", controlPlane(ControlPlaneError::Stalled{60, 1024}), retry, Retry::yes},
        PolicyCase{"AnswerTooLarge", controlPlane(ControlPlaneError::AnswerTooLarge{8388608}), retry,
                   Retry::failClosed},
        PolicyCase{"Malformed", controlPlane(ControlPlaneError::MalformedResponse{"x"}), retry, Retry::failClosed},
        PolicyCase{"MissingETag", controlPlane(ControlPlaneError::MissingETag{"k", 1}), retry, Retry::failClosed},
        PolicyCase{"NotEligible", onboarding(OnboardingError::NotEligible{"m"}), signIn, Retry::failClosed},
        PolicyCase{"Locked", onboarding(OnboardingError::Locked{"m", 30}), retry, Retry::yes},
        PolicyCase{"PlanComplete", onboarding(OnboardingError::PlanComplete{"m"}), retry, Retry::yes},
        PolicyCase{"Server401", onboarding(OnboardingError::Server{401, "m"}), signIn, Retry::failClosed},
        PolicyCase{"Server403", onboarding(OnboardingError::Server{403, "m"}), signIn, Retry::failClosed},
        PolicyCase{"Server404", onboarding(OnboardingError::Server{404, "m"}), retry, Retry::failClosed},
        PolicyCase{"Server429", onboarding(OnboardingError::Server{429, "m"}), retry, Retry::yes},
        PolicyCase{"Server502", onboarding(OnboardingError::Server{502, "m"}), retry, Retry::yes},
        PolicyCase{"MalformedEmail", onboarding(OnboardingError::MalformedEmail{}), retry, Retry::failClosed},
        PolicyCase{"UnrelatedError", unrelated(), retry, Retry::failClosed}),
    [](const testing::TestParamInfo<PolicyCase>& caseInfo) { return std::string(caseInfo.param.name); });

TEST(CollectionPresentationPolicy, OverlayOnlyOnTheCountdownBeforeTheTargetIsLive) {
    struct Case {
        const char* mode;
        bool isValid;
        bool shows;
    };
    for (const Case& testCase :
         {Case{"countdown", false, true}, Case{"countdown", true, false}, Case{"grid", false, false},
          Case{"grid", true, false}, Case{"Countdown", false, false}}) {
        SCOPED_TRACE(std::string(testCase.mode) + (testCase.isValid ? " valid" : " not valid"));
        EXPECT_EQ(CollectionPresentationPolicy::overlayVisibility(testCase.mode, testCase.isValid),
                  (RecordingOverlayVisibility{testCase.shows, testCase.shows}));
    }
    EXPECT_TRUE(CollectionPresentationPolicy::requiresNeutralBackground("countdown"));
    EXPECT_FALSE(CollectionPresentationPolicy::requiresNeutralBackground("pursuit"));
    EXPECT_FALSE(CollectionPresentationPolicy::requiresNeutralBackground(""));
}
