#pragma once
// The strict control plane behind one lock, with the controls that tests use
// to make it misbehave: the next requests of a route can fail with a chosen
// status, be answered late or be held until the test lets them go, and a
// collection can be made to report a status other than "training_ready". The
// client's own tests use it directly, with no sockets; the loopback server
// divor-test-control-plane answers every HTTP request through it. Any thread;
// a delay or a hold is waited out without the lock.
//
// The controls are also reachable as requests, for tests that only have the
// server's address (JSON bodies, answered 200 {} or 400 {"error": ...}):
//   POST /_test/fail               {"route": name, "count": n, "status": s}
//   POST /_test/delay              {"route": name, "count": n, "milliseconds": ms}
//   POST /_test/hold               {"route": name, "count": n}
//   POST /_test/release            {}
//   POST /_test/collection-status  {"collection_id": id, "status": text}
//   POST /_test/configure          any of {"onboarding_mode": text,
//                                  "consent_revoked": flag, "max_part_bytes": n,
//                                  "object_prefix_override": text or null}
//   POST /_test/invite             {"email": text, "gaze_profile_id": text,
//                                  "participant_no": n >= 1}: invites the
//                                  address (replacing any invite of it) with
//                                  the fixed plan of StrictControlPlane::fixedPlanInvite
// Route names are those of StrictControlPlane::routeName.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "DivorTestSupport/StrictControlPlane.h"

class StrictControlPlaneTransport final : public ControlPlaneTransport {
public:
    static inline const std::string controlPathPrefix = "/_test/";

    StrictControlPlaneTransport();

    // Never throws: a body that is not JSON is a 400 and any other failure of
    // the plane a 500, as a server would answer.
    HTTPResponse send(const HTTPRequest& request) override;

    // The next `count` requests of `route` are answered `status` with
    // {"error": "injected failure"} and never reach the plane.
    void failNext(StrictControlPlane::Route route, std::int64_t count, int status);
    // The next `count` requests of `route` are held back this long first.
    void delayNext(StrictControlPlane::Route route, std::int64_t count, std::chrono::milliseconds delay);
    // The next `count` requests of `route` wait for release(), however long
    // that takes: a client's own timeout is then the only thing that can end
    // its wait, on a machine of any speed.
    void holdNext(StrictControlPlane::Route route, std::int64_t count);
    // Lets every held request go on and drops the holds not used yet.
    void release();
    // The status route answers `status` for this collection from now on.
    void setReportedStatus(const std::string& collectionID, const std::string& status);

    // Runs `body` on the plane under the lock, to shape it or read its logs.
    template <typename Body>
    auto withPlane(Body&& body) {
        const std::lock_guard<std::mutex> lock(mutex);
        return body(plane);
    }

private:
    struct Injection {
        std::int64_t remaining;
        std::optional<int> status;
        std::chrono::milliseconds delay;
        bool hold = false;
    };

    HTTPResponse control(const HTTPRequest& request, const std::string& path);
    HTTPResponse reportedStatus(const std::string& path, HTTPResponse response) const;

    std::mutex mutex;
    std::condition_variable released;
    std::uint64_t releases = 0;
    StrictControlPlane plane;
    std::map<StrictControlPlane::Route, std::deque<Injection>> injections;
    std::map<std::string, std::string> reportedStatuses;
};
