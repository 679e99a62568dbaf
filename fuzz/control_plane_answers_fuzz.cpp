// Answers of a control plane, as a broken or hostile server sends them, to
// every call of the onboarding and collection clients. Each call may fail only
// with its documented errors.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "DivorMacCore/ControlPlane/ControlPlaneClient.h"
#include "DivorMacCore/ControlPlane/OnboardingClient.h"
#include "DivorMacCore/Foundation/CollectorBuildInfo.h"
#include "FuzzInput.h"

namespace {

// Stands in for the network: whatever a client sends, it gets the same status and body back, so a
// call that sends several requests sees one repeated answer.
class AnsweringTransport final : public ControlPlaneTransport {
public:
    AnsweringTransport(int status, std::string body) : status_(status), body_(std::move(body)) {}
    HTTPResponse send(const HTTPRequest&) override {
        return HTTPResponse(status_, {{"ETag", "\"e\""}}, body_);
    }

private:
    int status_;
    std::string body_;
};

// Status and body are picked independently, so a 204 can arrive with a body and a 200 with an
// error text.
const int statuses[] = {200, 201, 204, 400, 401, 403, 404, 409, 429, 500, 503};

}  // namespace

// The input is consumed in a fixed order: call, status, then the remainder as body. Changing that
// order or either count gives saved corpus inputs a different meaning.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    // Eleven choices cover cases 0 to 9 plus the default, which is 10; a new case needs a larger
    // count.
    const std::size_t call = input.choice(11);
    const int status = statuses[input.choice(std::size(statuses))];
    const std::string body = input.rest();
    auto transport = std::make_shared<AnsweringTransport>(status, body);
    // Built outside the try, so an exception from the constructor would end the run as a failure.
    const ControlPlaneClient client("https://cp.example", transport, "token_secret_value");
    const std::string id = "col_0123456789abcdef";
    try {
        switch (call) {
            case 0: OnboardingClient("https://cp.example", transport).claim("p@example.com"); break;
            case 1: (void)OnboardingClient::refusal(HTTPResponse(status, {}, body)); break;
            case 2: (void)client.createSession(CollectorBuildInfo::current()); break;
            case 3: (void)client.status(id); break;
            case 4: (void)client.complete(id, CompleteRequest{"manifest", "digest", {}}); break;
            case 5: (void)client.signPart(id, "raw/x/video.mp4", 1, 10, "00"); break;
            case 6: (void)client.localCleanupVerification(id); break;
            case 7: (void)client.localCleanupAccess("p@example.com", id); break;
            case 8: (void)ControlPlaneClient::message(HTTPResponse(status, {}, body)); break;
            // The status is fixed at 200 here, so only the body varies.
            case 9: (void)OnboardingClient::identity(HTTPResponse(200, {}, body)); break;
            default: {
                // Filled in by hand, so the upload does not depend on a signPart answer that
                // parses.
                SignedPart part;
                part.objectKey = "raw/x/video.mp4";
                part.partNumber = 1;
                part.uploadURL = "https://store.example/p?X-Amz-Signature=0123456789abcdef0123";
                (void)client.uploadPart(part, "x");
            }
        }
    } catch (const ControlPlaneError&) {
    } catch (const OnboardingError&) {
    }
    // Documented errors end here as normal runs; other exceptions escape to libFuzzer, which
    // reports a crash.
    return 0;
}
