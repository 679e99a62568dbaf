#pragma once
// The loopback test server divor-test-control-plane as a child process, and
// the sign-in and consent steps that turn it into an authorized collection,
// for the upload's end-to-end tests and its benchmark. The server stops when
// its standard input closes, so a dying test leaves none behind.
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "DivorMacCore/Foundation/CollectorBuildInfo.h"
#include "DivorMacCore/ControlPlane/ConsentDecision.h"
#include "DivorMacCore/ControlPlane/ControlPlaneClient.h"
#include "DivorMacCore/ControlPlane/URLSessionTransport.h"

class LoopbackControlPlaneProcess final {
public:
    static inline const std::string invitedEmail = "invited@strict.invalid";
    static inline const std::string oneTimeCode = "482913";
    // A 1 x 1 PNG: the server wants a drawn signature, not a real one.
    static inline const std::string signaturePNG =
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";

    explicit LoopbackControlPlaneProcess(const std::string& program) {
        int input[2];
        int output[2];
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        child = ::fork();
        if (child < 0) throw std::runtime_error("fork");
        if (child == 0) {
            ::dup2(input[0], STDIN_FILENO);
            ::dup2(output[1], STDOUT_FILENO);
            ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(input[0]);
        ::close(output[1]);
        stdinOfServer = input[1];
        std::string line;
        char byte = 0;
        while (::read(output[0], &byte, 1) == 1 && byte != '\n') line.push_back(byte);
        ::close(output[0]);
        if (line.empty() || line.find_first_not_of("0123456789") != std::string::npos) {
            throw std::runtime_error("divor-test-control-plane did not start: " + program);
        }
        baseURL = "http://127.0.0.1:" + line;
    }

    ~LoopbackControlPlaneProcess() {
        // Not a graceful stop: a request held back on purpose would keep it waiting.
        ::kill(child, SIGKILL);
        ::close(stdinOfServer);
        int status = 0;
        ::waitpid(child, &status, 0);
    }

    LoopbackControlPlaneProcess(const LoopbackControlPlaneProcess&) = delete;
    LoopbackControlPlaneProcess& operator=(const LoopbackControlPlaneProcess&) = delete;

    std::shared_ptr<ControlPlaneTransport> transport() const {
        return std::make_shared<URLSessionTransport>(URLSessionTransport::perRequestTimeout, nullptr);
    }

    // POST of a JSON body to a path of the server; the answer's status, which
    // a caller must look at: a refused test control changes nothing.
    [[nodiscard]] int post(const std::string& path, const nlohmann::json& body) const {
        return transport()
            ->send(HTTPRequest("POST", baseURL + path, {{"Content-Type", "application/json"}}, body.dump()))
            .statusCode;
    }

    // The JSON body of a GET of a path of the server (a test control such as
    // /_test/client-events); throws when the answer is not a 200 with JSON.
    nlohmann::json get(const std::string& path) const {
        const HTTPResponse answer = transport()->send(HTTPRequest("GET", baseURL + path, {}));
        if (answer.statusCode != 200) throw std::runtime_error("GET " + path + ": " + std::to_string(answer.statusCode));
        return nlohmann::json::parse(answer.body);
    }

    // A fresh collection, signed in by one-time code, opened and consented.
    AuthorizedCollectionSession authorizeNewCollection() const {
        if (post("/v1/onboarding/request-otp", {{"email", invitedEmail}}) != 200) {
            throw std::runtime_error("one-time code refused");
        }
        const HTTPResponse verified = transport()->send(
            HTTPRequest("POST", baseURL + "/v1/onboarding/verify", {{"Content-Type", "application/json"}},
                        nlohmann::json{{"email", invitedEmail}, {"code", oneTimeCode}}.dump()));
        const auto answer = nlohmann::json::parse(verified.body);
        const std::string token = answer.at("collection_token");
        const ControlPlaneClient client(baseURL, transport(), token, true);
        const PendingCollectionSession pending = client.createSession(CollectorBuildInfo::current());
        std::vector<std::string> acknowledgements;
        for (const auto& point : pending.policy.requiredAcknowledgements()) acknowledgements.push_back(point.id);
        const ConsentDecision decision(true, pending.policy.retentionDefaultID(), acknowledgements, "测试 参与者",
                                       signaturePNG);
        const ConsentReference consent =
            client.submitConsent(pending.collectionID, pending.policy, decision, "2026-12-14T06:00:00Z");
        return AuthorizedCollectionSession(pending.collectionID, pending.gazeProfileID, pending.objectPrefix,
                                           pending.policy, consent, token);
    }

    std::string baseURL;

private:
    pid_t child = -1;
    int stdinOfServer = -1;
};
