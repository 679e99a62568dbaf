/*
 * Sorts an error into a fixed category text and appends it, with the stage, to a message for the
 * participant. category() tries the known error types one after another; the three that carry a
 * variant of cases go on to a visitor of their own. Anything unrecognised ends in one fallback
 * category. Both message() overloads take their category from the matching category() overload and
 * share one formatter. Categories are built from literals and a status number, so the error's own
 * text does not reach the participant through them.
 */
#include "DavivEruZiv/Diagnostics/ParticipantFailurePresentation.h"

#include <type_traits>
#include <variant>

#include "DavivEruZiv/Copy/Copy.h"
#include "DavivEruZiv/Services/CampaignRepository.h"
#include "DivorMacCore/Campaign/CampaignWriteMerge.h"
#include "DivorMacCore/ControlPlane/CollectionTokenStoreError.h"
#include "DivorMacCore/ControlPlane/ConsentGate.h"
#include "DivorMacCore/ControlPlane/HTTPTransport.h"
#include "DivorMacCore/ControlPlane/OnboardingIdentity.h"

namespace ParticipantFailurePresentation {
namespace {

// The shared fallback for a null pointer, an object outside std::exception and a type that
// category() does not know.
const std::string localStateError = "local_state_error";

// Used for control-plane and onboarding rejections alike, so the same status reads the same from
// either: 503 gives "HTTP 503 / server_rejected".
std::string serverRejected(int status) { return "HTTP " + std::to_string(status) + " / server_rejected"; }

// The branches are chosen at compile time for each alternative of the variant, so several cases
// can share one category without a runtime type check.
std::string controlPlaneCategory(const ControlPlaneError::Case& value) {
    return std::visit(
        [](const auto& failure) -> std::string {
            using Failure = std::decay_t<decltype(failure)>;
            // libcurl's failures, the platform's URL-loading errors here,
            // arrive as transport failures; its timeouts as a missed deadline
            // or a stalled transfer.
            if constexpr (std::is_same_v<Failure, ControlPlaneError::Transport> ||
                          std::is_same_v<Failure, ControlPlaneError::DeadlineExceeded> ||
                          std::is_same_v<Failure, ControlPlaneError::Stalled>) {
                return "network";
            } else if constexpr (std::is_same_v<Failure, ControlPlaneError::Rejected>) {
                return serverRejected(failure.status);
            } else if constexpr (std::is_same_v<Failure, ControlPlaneError::MalformedResponse> ||
                                 std::is_same_v<Failure, ControlPlaneError::AnswerTooLarge>) {
                return "invalid_response";
            } else if constexpr (std::is_same_v<Failure, ControlPlaneError::MissingETag>) {
                return "missing_upload_receipt";
            } else {
                // Fails the build when the variant gains an alternative that no branch names, so a
                // new case cannot be reported as a cancellation by accident.
                static_assert(std::is_same_v<Failure, ControlPlaneError::Cancelled>);
                return "cancelled";
            }
        },
        value);
}

std::string onboardingCategory(const OnboardingError::Case& value) {
    return std::visit(
        [](const auto& failure) -> std::string {
            using Failure = std::decay_t<decltype(failure)>;
            if constexpr (std::is_same_v<Failure, OnboardingError::NotEligible>) {
                return "not_eligible";
            } else if constexpr (std::is_same_v<Failure, OnboardingError::Locked>) {
                return "task_locked";
            } else if constexpr (std::is_same_v<Failure, OnboardingError::PlanComplete>) {
                return "plan_complete";
            } else if constexpr (std::is_same_v<Failure, OnboardingError::Server>) {
                return serverRejected(failure.status);
            } else {
                // The same guard as for the control plane: a new onboarding case must get its own
                // branch before this compiles.
                static_assert(std::is_same_v<Failure, OnboardingError::MalformedEmail>);
                return "invalid_email";
            }
        },
        value);
}

// Unlike the two visitors above, the last branch has no static_assert: a new consent case compiles
// and is reported as "consent_incomplete" until it gets a branch here.
std::string consentCategory(const ConsentError::Case& value) {
    return std::visit(
        [](const auto& failure) -> std::string {
            using Failure = std::decay_t<decltype(failure)>;
            if constexpr (std::is_same_v<Failure, ConsentError::PolicyHashMismatch>) {
                return "policy_hash_mismatch";
            } else if constexpr (std::is_same_v<Failure, ConsentError::PolicyVersionMismatch>) {
                return "policy_version_mismatch";
            } else if constexpr (std::is_same_v<Failure, ConsentError::Declined>) {
                return "consent_declined";
            } else if constexpr (std::is_same_v<Failure, ConsentError::NoConsentRecord>) {
                return "missing_consent_record";
            } else if constexpr (std::is_same_v<Failure, ConsentError::PolicyTooLong>) {
                return "consent_document_too_long";
            } else {
                // Acknowledgements, retention option, signer name, signature.
                return "consent_incomplete";
            }
        },
        value);
}

}  // namespace

// dynamic_cast looks at the object's real type and also matches classes derived from the one
// named, so where two tested types are related the earlier test decides. A new error type needs a
// test before the final return to get a category of its own.
std::string category(const std::exception& error) {
    if (const auto* conflict = dynamic_cast<const CampaignIdentityConflict*>(&error)) {
        // There is no default, so the compiler can warn about an enumerator left out; a value
        // outside the enumerators goes on to the tests below.
        switch (conflict->value) {
        case CampaignIdentityConflict::Case::profile: return "profile_changed";
        case CampaignIdentityConflict::Case::task: return "task_changed";
        case CampaignIdentityConflict::Case::taskAbsent: return "task_missing";
        }
    }
    if (const auto* failure = dynamic_cast<const ControlPlaneError*>(&error)) {
        return controlPlaneCategory(failure->value);
    }
    if (const auto* failure = dynamic_cast<const OnboardingError*>(&error)) return onboardingCategory(failure->value);
    if (const auto* failure = dynamic_cast<const ConsentError*>(&error)) return consentCategory(failure->value);
    if (dynamic_cast<const CollectionTokenStoreError*>(&error) != nullptr) return "credential_storage";
    if (dynamic_cast<const CampaignRemovedElsewhereError*>(&error) != nullptr) return "signed_out_elsewhere";
    return localStateError;
}

// Rethrowing is the way to reach the object behind the pointer. The handler binds it by reference,
// which keeps the derived type that the casts in the other overload depend on.
std::string category(const std::exception_ptr& error) {
    if (!error) return localStateError;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return category(failure);
    } catch (...) {
        return localStateError;
    }
}

namespace {

// Stage session and category "network" give "[session / network]". A rejected request has a " / "
// inside its category, as in "[session / HTTP 503 / server_rejected]", so only the first separator
// divides stage from category.
std::string withDiagnosticLine(const std::string& text, IdentityFailureStage stage, const std::string& errorCategory) {
    return text + "\n\n" + Copy::pick("诊断类别：", "Diagnostic: ") + "[" + std::string(rawValue(stage)) + " / " +
           errorCategory + "]";
}

}  // namespace

std::string message(const std::string& text, const std::exception& error, IdentityFailureStage stage) {
    return withDiagnosticLine(text, stage, category(error));
}

std::string message(const std::string& text, const std::exception_ptr& error, IdentityFailureStage stage) {
    return withDiagnosticLine(text, stage, category(error));
}

}  // namespace ParticipantFailurePresentation
