/*
 * Checks how a participant-facing failure message is built from an error: a category that carries
 * no payload text, then a diagnostic line in the current language. A table pairs errors with the
 * stage they occurred in and the category expected, and one parameterized test runs each row
 * through both the category and the message functions. Two further tests cover passing an error
 * object directly and a real connection failure raised by the transport against a local port that
 * refuses it. The table's errors are built in memory, so just that last test touches a socket.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "DavivEruZiv/Services/RuntimeError.h"
#include "DavivEruZiv/Services/LifecycleStore.h"
#include "DavivEruZiv/Diagnostics/ParticipantFailurePresentation.h"
#include "DavivEruZiv/Services/CampaignRepository.h"
#include "DivorMacCore/Campaign/CampaignWriteMerge.h"
#include "DivorMacCore/ControlPlane/CollectionTokenStoreError.h"
#include "DivorMacCore/ControlPlane/ConsentGate.h"
#include "DivorMacCore/ControlPlane/HTTPTransport.h"
#include "DivorMacCore/ControlPlane/OnboardingIdentity.h"
#include "DivorMacCore/ControlPlane/URLSessionTransport.h"
#include "LanguageScope.h"

namespace {

// Takes the error by value and as its concrete type, because std::make_exception_ptr stores a copy
// of the static type it is given; through a base class reference the derived type, and with it the
// category, would be lost. The lambda owns its copy, so the table can hold it and build a new
// exception pointer at each call.
template <typename Error>
std::function<std::exception_ptr()> raising(Error error) {
    return [error] { return std::make_exception_ptr(error); };
}

// Every payload a server or the participant could put into an error; none
// of it may reach a category.
const std::string serverText = "Wartung für p7@example.org, col_0123456789abcdef";

// One row of the table. The stage appears in the message's bracket but plays no part in the
// category, which is computed from the error alone.
struct FailureCategoryCase {
    // Becomes the suffix of the generated test's name, so it must be unique in the table and
    // limited to characters GoogleTest accepts there: no spaces or hyphens.
    const char* name;
    std::function<std::exception_ptr()> error;
    IdentityFailureStage stage;
    std::string category;
    std::string text = "Cannot start collection";
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// the struct. Without it a failing row would be printed as raw bytes.
void PrintTo(const FailureCategoryCase& c, std::ostream* out) { *out << c.name; }

// The rows copy serverText during static initialization, so that constant must stay defined above
// them in this file. Rejected{503, serverText} expects "HTTP 503 / server_rejected": the status
// number survives and the text does not. Several errors may share a category, as the transport,
// deadline and stall rows do with "network". A thrown int and a null pointer both expect
// "local_state_error", so the fallback is covered too. The last row replaces the default text with
// an empty one.
const std::vector<FailureCategoryCase> failureCategoryCases = {
    {"ProfileChanged", raising(CampaignIdentityConflict(CampaignIdentityConflict::Case::profile)),
     IdentityFailureStage::session, "profile_changed"},
    {"TaskChanged", raising(CampaignIdentityConflict(CampaignIdentityConflict::Case::task)),
     IdentityFailureStage::persistence, "task_changed"},
    {"TaskAbsent", raising(CampaignIdentityConflict(CampaignIdentityConflict::Case::taskAbsent)),
     IdentityFailureStage::session, "task_missing"},
    {"Transport", raising(ControlPlaneError(ControlPlaneError::Transport{"Could not resolve host: " + serverText})),
     IdentityFailureStage::session, "network"},
    {"DeadlineExceeded", raising(ControlPlaneError(ControlPlaneError::DeadlineExceeded{10})),
     IdentityFailureStage::identity, "network"},
    {"Stalled", raising(ControlPlaneError(ControlPlaneError::Stalled{60, 1024})), IdentityFailureStage::session,
     "network"},
    {"AnswerTooLarge", raising(ControlPlaneError(ControlPlaneError::AnswerTooLarge{8388608})),
     IdentityFailureStage::identity, "invalid_response"},
    {"Rejected503", raising(ControlPlaneError(ControlPlaneError::Rejected{503, serverText})),
     IdentityFailureStage::session, "HTTP 503 / server_rejected"},
    {"MalformedResponse", raising(ControlPlaneError(ControlPlaneError::MalformedResponse{serverText})),
     IdentityFailureStage::consent, "invalid_response"},
    {"MissingETag", raising(ControlPlaneError(ControlPlaneError::MissingETag{"raw/col_0123456789abcdef/video.mp4", 3})),
     IdentityFailureStage::session, "missing_upload_receipt"},
    {"Cancelled", raising(ControlPlaneError(ControlPlaneError::Cancelled{})), IdentityFailureStage::identity,
     "cancelled"},
    {"NotEligible", raising(OnboardingError(OnboardingError::NotEligible{serverText})), IdentityFailureStage::identity,
     "not_eligible"},
    {"Locked", raising(OnboardingError(OnboardingError::Locked{serverText, 60})), IdentityFailureStage::identity,
     "task_locked"},
    {"PlanComplete", raising(OnboardingError(OnboardingError::PlanComplete{serverText})),
     IdentityFailureStage::identity, "plan_complete"},
    {"OnboardingServer429", raising(OnboardingError(OnboardingError::Server{429, serverText})),
     IdentityFailureStage::identity, "HTTP 429 / server_rejected"},
    {"MalformedEmail", raising(OnboardingError(OnboardingError::MalformedEmail{})), IdentityFailureStage::identity,
     "invalid_email"},
    {"PolicyHashMismatch", raising(ConsentError(ConsentError::PolicyHashMismatch{"aa", "bb"})),
     IdentityFailureStage::consent, "policy_hash_mismatch"},
    {"PolicyVersionMismatch", raising(ConsentError(ConsentError::PolicyVersionMismatch{"v1", "v2"})),
     IdentityFailureStage::consent, "policy_version_mismatch"},
    {"Declined", raising(ConsentError(ConsentError::Declined{})), IdentityFailureStage::consent, "consent_declined"},
    {"NoConsentRecord", raising(ConsentError(ConsentError::NoConsentRecord{})), IdentityFailureStage::consent,
     "missing_consent_record"},
    {"PolicyTooLong", raising(ConsentError(ConsentError::PolicyTooLong{"bytes", 5242880, 131072})),
     IdentityFailureStage::consent, "consent_document_too_long"},
    {"MissingAcknowledgements", raising(ConsentError(ConsentError::MissingAcknowledgements{{"ack_a"}})),
     IdentityFailureStage::consent, "consent_incomplete"},
    {"UnknownRetentionOption", raising(ConsentError(ConsentError::UnknownRetentionOption{"keep_9y"})),
     IdentityFailureStage::consent, "consent_incomplete"},
    {"MissingSignerName", raising(ConsentError(ConsentError::MissingSignerName{})), IdentityFailureStage::consent,
     "consent_incomplete"},
    {"MissingDrawnSignature", raising(ConsentError(ConsentError::MissingDrawnSignature{})),
     IdentityFailureStage::consent, "consent_incomplete"},
    {"InvalidDrawnSignature", raising(ConsentError(ConsentError::InvalidDrawnSignature{})),
     IdentityFailureStage::consent, "consent_incomplete"},
    {"DrawnSignatureTooLarge", raising(ConsentError(ConsentError::DrawnSignatureTooLarge{})),
     IdentityFailureStage::consent, "consent_incomplete"},
    {"KeychainRefused", raising(CollectionTokenStoreError(CollectionTokenStoreError::Keychain{2, "store"})),
     IdentityFailureStage::persistence, "credential_storage"},
    {"StoredTokenUnreadable", raising(CollectionTokenStoreError(CollectionTokenStoreError::Unreadable{serverText})),
     IdentityFailureStage::persistence, "credential_storage"},
    {"CampaignRemovedElsewhere", raising(CampaignRemovedElsewhereError("file(" + serverText + ")")),
     IdentityFailureStage::session, "signed_out_elsewhere"},
    {"RuntimeError", raising(RuntimeError("no saved campaign")), IdentityFailureStage::persistence,
     "local_state_error"},
    {"LifecycleRefusal",
     raising(InvalidLifecycleTransition(SessionLifecycle::launching(), LifecycleEvent::claim())),
     IdentityFailureStage::session, "local_state_error"},
    {"FileSystem",
     raising(std::filesystem::filesystem_error("rename", "/home/p7/data",
                                               std::make_error_code(std::errc::permission_denied))),
     IdentityFailureStage::persistence, "local_state_error"},
    {"NotAStandardException", [] { return std::make_exception_ptr(42); }, IdentityFailureStage::session,
     "local_state_error"},
    {"NoError", [] { return std::exception_ptr(); }, IdentityFailureStage::session, "local_state_error"},
    {"EmptyText", raising(ControlPlaneError(ControlPlaneError::Transport{"x"})), IdentityFailureStage::session,
     "network", ""},
};

class ParticipantFailureCategory : public testing::TestWithParam<FailureCategoryCase> {};

// For the Transport row the English message is "Cannot start collection", a blank line, then
// "Diagnostic: [session / network]". The comparison is exact, so payload text leaking into either
// the category or the message fails the row. With empty text the message still starts with the two
// newlines.
TEST_P(ParticipantFailureCategory, GivesTheCategoryAndAppendsTheDiagnosticLineInBothLanguages) {
    const FailureCategoryCase& c = GetParam();
    const auto error = c.error();
    EXPECT_EQ(ParticipantFailurePresentation::category(error), c.category);
    // Built once for both languages, since the stage and category stay untranslated and just the
    // label before them changes.
    const std::string bracket = "[" + std::string(rawValue(c.stage)) + " / " + c.category + "]";
    expectBothLanguages({{c.name, [&] { return ParticipantFailurePresentation::message(c.text, error, c.stage); },
                          c.text + "\n\n诊断类别：" + bracket, c.text + "\n\nDiagnostic: " + bracket}});
}

INSTANTIATE_TEST_SUITE_P(EveryKind, ParticipantFailureCategory, testing::ValuesIn(failureCategoryCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// Covers the calls that take the error object rather than an exception pointer. The category is
// checked before a language is chosen because it does not depend on one; the message does, so the
// scope must stand before that call.
TEST(ParticipantFailurePresentation, TheErrorItselfGivesTheSameAsItsPointer) {
    const ControlPlaneError rejected(ControlPlaneError::Rejected{503, serverText});
    EXPECT_EQ(ParticipantFailurePresentation::category(rejected), "HTTP 503 / server_rejected");
    LanguageScope english(AppLanguage::english);
    EXPECT_EQ(ParticipantFailurePresentation::message("Stopped", rejected, IdentityFailureStage::session),
              "Stopped\n\nDiagnostic: [session / HTTP 503 / server_rejected]");
}

// A TCP port that is bound but never listens: a connection to it is refused
// at once, as with no server at all.
class RefusingPort {
public:
    RefusingPort() : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        // Zero initialization leaves sin_port at 0, which asks the kernel for a free port, so
        // parallel test runs do not compete for a fixed number.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The order matters: short-circuiting keeps bind from running on a failed socket, and
        // getsockname can report the chosen port only after bind has succeeded.
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::system_error(errno, std::generic_category(), "refusing port");
        }
        // The port arrives in network byte order. Port 50000 is stored as bytes C3 50, which a
        // little-endian machine would read as 20675 without the conversion.
        port = ntohs(address.sin_port);
    }
    // Holding the descriptor until here keeps the port reserved, so no other process can start
    // listening on it while the test runs.
    ~RefusingPort() { ::close(fd); }
    // A copy would hold the same descriptor and close it a second time.
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    int fd;
    int port = 0;
};

TEST(ParticipantFailurePresentation, ALibcurlFailureIsANetworkFailure) {
    RefusingPort refusing;
    URLSessionTransport transport(10, nullptr);
    std::exception_ptr failure;
    try {
        transport.send(HTTPRequest("GET", "http://127.0.0.1:" + std::to_string(refusing.port) + "/v1/x", {}));
    } catch (...) {
        // Keeps the exception alive after the handler ends, with its type intact whatever was
        // thrown.
        failure = std::current_exception();
    }
    // If send returned normally the pointer is still null. Stopping here reports that directly,
    // instead of as a mismatch with "local_state_error", the category a null pointer gets.
    ASSERT_TRUE(failure);
    EXPECT_EQ(ParticipantFailurePresentation::category(failure), "network");
}

}  // namespace
