// Requests to the strict control plane, a few in a row so that later ones
// meet a plane that earlier ones changed, with or without the collection
// token a claim issued. The plane answers every request; it may throw only
// MalformedBody for a body that is not JSON (the loopback server answers 400)
// and the JSON writer's error for a policy it cannot encode.
#include <cstddef>
#include <cstdint>
#include <string>

#include "DivorMacCore/Foundation/JSONText.h"
#include "DivorTestSupport/StrictControlPlane.h"
#include "FuzzInput.h"

namespace {

const char* const methods[] = {"POST", "GET", "PUT", "DELETE"};
const char* const paths[] = {
    "/v1/onboarding/capabilities",          "/v1/onboarding/claim",
    "/v1/onboarding/request-otp",           "/v1/onboarding/verify",
    "/v1/collection-session",               "/v1/collection/col_strict_1/consent",
    "/v1/collection/col_strict_1/sign-part", "/v1/collection/col_strict_1/complete",
    "/v1/collection/col_strict_1",           "/_store/raw/stage1/col_strict_1/video.mp4?part_number=1",
};

// Made once, copied for every input: the seed invites and the consent policy
// take longer to build than a request takes to answer.
struct Planes {
    StrictControlPlane otp;
    StrictControlPlane claimed;  // email_direct, with one collection claimed
    std::string token;
};

const Planes& planes() {
    static const Planes made = [] {
        Planes result;
        result.claimed.onboardingMode = "email_direct";
        const HTTPResponse answer =
            result.claimed.send(HTTPRequest("POST", "https://cp.strict.invalid/v1/onboarding/claim", {},
                                            "{\"email\":\"" + StrictControlPlane::firstSeedEmail + "\"}"));
        result.token = JSONText::parse(answer.body)->at("collection_token").get<std::string>();
        return result;
    }();
    return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    const bool claimed = input.choice(2) == 0;
    StrictControlPlane plane = claimed ? planes().claimed : planes().otp;
    const std::string token = claimed ? planes().token : std::string();
    for (int request = 0; request < 4; ++request) {
        const std::string method = methods[input.choice(std::size(methods))];
        const std::size_t pathChoice = input.choice(std::size(paths) + 1);
        const std::string path = pathChoice < std::size(paths) ? paths[pathChoice] : input.line();
        std::map<std::string, std::string> headers;
        if (input.choice(2) == 0 && !token.empty()) headers["Authorization"] = "Bearer " + token;
        const std::string body = input.line();
        try {
            (void)plane.send(HTTPRequest(method, "https://cp.strict.invalid" + path, headers, body));
        } catch (const StrictControlPlane::MalformedBody&) {
        } catch (const JSONEncodingError&) {
        }
    }
    return 0;
}
