#pragma once
// A loopback error service for the error-report tests: it keeps every event
// posted to "/events" with the status it answered, answers the status the
// test sets, and can hold a request until the test lets it go.
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "DivorMacCore/tests/LoopbackHTTPServer.h"

class ErrorReportSink {
public:
    struct Received {
        nlohmann::json event;
        int answeredStatus;
    };

    ErrorReportSink()
        : server([this](httplib::Server& routes) {
              routes.Post("/events", [this](const httplib::Request& request, httplib::Response& response) {
                  std::shared_future<void> hold;
                  {
                      const std::lock_guard guard(lock);
                      hold = holdRequests;
                  }
                  if (hold.valid()) {
                      signalArrival();
                      hold.wait();
                  }
                  const std::lock_guard guard(lock);
                  received.push_back({nlohmann::json::parse(request.body, nullptr, false), status});
                  if (request.get_header_value("Content-Type") != "application/json") contentTypeWrong = true;
                  response.status = status;
                  response.set_content("{}", "application/json");
              });
          }) {}

    // The endpoint as a build would carry it, with a client key in it.
    std::string endpoint() const { return server.url("/events?key=client-key-7"); }

    void answer(int statusCode) {
        const std::lock_guard guard(lock);
        status = statusCode;
    }

    // From now on every request waits for `release` after telling `arrived`.
    std::shared_future<void> holdUntil(std::shared_future<void> release) {
        const std::lock_guard guard(lock);
        holdRequests = std::move(release);
        arrival.emplace();
        return arrival->get_future().share();
    }

    std::vector<Received> events() const {
        const std::lock_guard guard(lock);
        return received;
    }

    // The events answered with 2xx, in arrival order.
    std::vector<nlohmann::json> delivered() const {
        std::vector<nlohmann::json> result;
        for (const auto& item : events()) {
            if (item.answeredStatus / 100 == 2) result.push_back(item.event);
        }
        return result;
    }

    bool everyContentTypeWasJSON() const {
        const std::lock_guard guard(lock);
        return !contentTypeWrong;
    }

private:
    void signalArrival() {
        const std::lock_guard guard(lock);
        if (arrival && !arrivalSignalled) {
            arrival->set_value();
            arrivalSignalled = true;
        }
    }

    mutable std::mutex lock;
    std::vector<Received> received;
    int status = 200;
    bool contentTypeWrong = false;
    std::shared_future<void> holdRequests;
    std::optional<std::promise<void>> arrival;
    bool arrivalSignalled = false;
    LoopbackHTTPServer server;
};
