#pragma once
// A transport that answers from a script and keeps every request it was
// given, so a test can see exactly what would have left the machine.
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "DivorMacCore/ControlPlane/HTTPTransport.h"

class ScriptedTransport final : public ControlPlaneTransport {
public:
    using Answer = std::function<HTTPResponse(const HTTPRequest&)>;

    void answer(int status, std::string body) {
        answers.push_back(
            [status, body = std::move(body)](const HTTPRequest&) { return HTTPResponse(status, {}, body); });
    }
    void fail(ControlPlaneError::Case error) {
        answers.push_back([error](const HTTPRequest&) -> HTTPResponse { throw ControlPlaneError(error); });
    }

    HTTPResponse send(const HTTPRequest& request) override {
        requests.push_back(request);
        if (answers.empty()) throw ControlPlaneError(ControlPlaneError::Transport{"no scripted answer"});
        Answer next = std::move(answers.front());
        answers.pop_front();
        return next(request);
    }

    std::deque<Answer> answers;
    std::vector<HTTPRequest> requests;
};
