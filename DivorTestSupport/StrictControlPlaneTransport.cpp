/*
 * Puts a StrictControlPlane behind a mutex so that several threads can send requests to it, and
 * lets tests disturb its traffic. A request under the control path prefix changes the test setup.
 * Any other request is matched to a route and may use up one queued injection, which holds it,
 * delays it or answers it with a failure. If it was not failed, it then goes to the plane under
 * the lock. A successful status answer can have its status text replaced on the way back.
 */
#include "DivorTestSupport/StrictControlPlaneTransport.h"

#include <thread>

#include "DivorMacCore/Foundation/JSONText.h"
#include "DivorMacCore/Foundation/URLReference.h"

using nlohmann::json;

namespace {

HTTPResponse jsonResponse(int status, const json& object) {
    // Invalid UTF-8 is replaced instead of making dump throw. Error texts can quote a
    // percent-decoded path, and control answers are built outside the try block in send, so an
    // exception here would reach the caller.
    return HTTPResponse(status, {{"Content-Type", "application/json"}},
                        object.dump(-1, ' ', false, json::error_handler_t::replace));
}

HTTPResponse badControl(const std::string& text) {
    return jsonResponse(400, {{"error", text}});
}

// Empty pieces are dropped, so leading, doubled and trailing slashes do not shift the positions:
// "/a//b/" gives "a" and "b".
std::vector<std::string> pathSegments(const std::string& path) {
    std::vector<std::string> segments;
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        const auto end = slash == std::string::npos ? path.size() : slash;
        if (end > start) segments.push_back(path.substr(start, end - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return segments;
}

}  // namespace

StrictControlPlaneTransport::StrictControlPlaneTransport() = default;

// Injections for one route queue up and are used in the order they were added: a failure with
// count 2 followed by a delay with count 1 fails two requests and slows the third.
void StrictControlPlaneTransport::failNext(StrictControlPlane::Route route, std::int64_t count, int status) {
    const std::lock_guard<std::mutex> lock(mutex);
    injections[route].push_back(Injection{count, status, std::chrono::milliseconds(0)});
}

void StrictControlPlaneTransport::delayNext(StrictControlPlane::Route route, std::int64_t count,
                                            std::chrono::milliseconds delay) {
    const std::lock_guard<std::mutex> lock(mutex);
    injections[route].push_back(Injection{count, std::nullopt, delay});
}

// Each request that takes this entry waits until the next release, then goes on to the plane as
// usual.
void StrictControlPlaneTransport::holdNext(StrictControlPlane::Route route, std::int64_t count) {
    const std::lock_guard<std::mutex> lock(mutex);
    injections[route].push_back(Injection{count, std::nullopt, std::chrono::milliseconds(0), true});
}

void StrictControlPlaneTransport::release() {
    {
        const std::lock_guard<std::mutex> lock(mutex);
        // Wakes the requests already waiting, while the erase below drops holds that no request
        // has taken yet. Queued failures and delays stay.
        ++releases;
        for (auto& [route, queue] : injections) std::erase_if(queue, [](const Injection& item) { return item.hold; });
    }
    released.notify_all();
}

// Changes only what status answers say; the plane's own record of the collection is untouched. The
// text applies to every later successful status answer for this ID until another call replaces it.
void StrictControlPlaneTransport::setReportedStatus(const std::string& collectionID, const std::string& status) {
    const std::lock_guard<std::mutex> lock(mutex);
    reportedStatuses[collectionID] = status;
}

HTTPResponse StrictControlPlaneTransport::send(const HTTPRequest& request) {
    const std::string path = StrictControlPlane::decodedPath(request.url);
    // Must come before any locking here: the controls call methods that take the same
    // non-recursive mutex.
    if (path.starts_with(controlPathPrefix)) return control(request, path);

    const StrictControlPlane::Route route = StrictControlPlane::route(request.method, path);
    std::optional<Injection> injection;
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Used-up entries are removed by the next request for the route, not by the one that used
        // them. With count 2, two requests bring it to 0 and the third discards it.
        auto& queue = injections[route];
        while (!queue.empty() && queue.front().remaining <= 0) queue.pop_front();
        if (!queue.empty()) {
            --queue.front().remaining;
            // A copy, because the wait below gives up the lock and a release then erases the held
            // entry from the queue.
            injection = queue.front();
        }
        // Counted under the lock that took the hold: a release cannot fall
        // between taking it and waiting.
        if (injection && injection->hold) {
            // Comparing with the count seen now means an earlier release does not let this request
            // through, and a spurious wake-up goes back to waiting.
            const std::uint64_t seen = releases;
            released.wait(lock, [&] { return releases != seen; });
        }
    }
    // Sleeps without the lock, so other requests can overtake this one.
    if (injection && injection->delay.count() > 0) std::this_thread::sleep_for(injection->delay);
    // An injected failure never reaches the plane, so it leaves no trace in the plane's logs or
    // state.
    if (injection && injection->status) return jsonResponse(*injection->status, {{"error", "injected failure"}});

    const std::lock_guard<std::mutex> lock(mutex);
    try {
        HTTPResponse response = plane.send(request);
        return route == StrictControlPlane::Route::status ? reportedStatus(path, std::move(response)) : response;
    } catch (const StrictControlPlane::MalformedBody&) {
        // MalformedBody is itself a std::exception, so this handler has to stand before the
        // general one to give 400 instead of 500.
        return jsonResponse(400, {{"error", "request body is not valid JSON"}});
    } catch (const std::exception&) {
        return jsonResponse(500, {{"error", "the control plane could not answer"}});
    }
}

// Reads reportedStatuses without locking, so the caller must hold the mutex. Refusals and bodies
// that are not JSON objects pass through unchanged.
HTTPResponse StrictControlPlaneTransport::reportedStatus(const std::string& path, HTTPResponse response) const {
    if (response.statusCode != 200) return response;
    const auto segments = pathSegments(path);
    if (segments.size() < 3) return response;
    // The collection ID is the third non-empty segment: "c" in "/a/b/c/d".
    const auto reported = reportedStatuses.find(segments[2]);
    if (reported == reportedStatuses.end()) return response;
    auto body = JSONText::parse(response.body);
    if (!body || !body->is_object()) return response;
    (*body)["status"] = reported->second;
    return jsonResponse(200, *body);
}

HTTPResponse StrictControlPlaneTransport::control(const HTTPRequest& request, const std::string& path) {
    if (request.method != "POST") return badControl("test controls take POST");
    const auto parsed = JSONText::parse(request.body.value_or(""));
    // Applies to every control, so even "release" needs a body, if only {}.
    if (!parsed || !parsed->is_object()) return badControl("test control body is not a JSON object");
    const json& body = *parsed;
    const std::string name = path.substr(controlPathPrefix.size());

    if (name == "release") {
        release();
        return jsonResponse(200, json::object());
    }

    if (name == "fail" || name == "delay" || name == "hold") {
        const auto routeName = body.find("route");
        // A missing or non-string route ends up as nullopt, just like an unknown name.
        const auto route = routeName != body.end() && routeName->is_string()
                               ? StrictControlPlane::routeNamed(routeName->get<std::string>())
                               : std::nullopt;
        if (!route) return badControl("unknown route");
        const auto count = body.find("count");
        if (count == body.end() || !count->is_number_integer() || count->get<std::int64_t>() < 1) {
            return badControl("count must be a positive integer");
        }
        if (name == "fail") {
            const auto status = body.find("status");
            // The range is checked on the 64-bit value, so the later conversion to int cannot
            // truncate it.
            if (status == body.end() || !status->is_number_integer() || status->get<std::int64_t>() < 100 ||
                status->get<std::int64_t>() > 599) {
                return badControl("status must be an HTTP status");
            }
            failNext(*route, count->get<std::int64_t>(), status->get<int>());
        } else if (name == "hold") {
            holdNext(*route, count->get<std::int64_t>());
        } else {
            const auto milliseconds = body.find("milliseconds");
            // Zero is accepted: such an entry uses up its count without slowing anything.
            if (milliseconds == body.end() || !milliseconds->is_number_integer() ||
                milliseconds->get<std::int64_t>() < 0 || milliseconds->get<std::int64_t>() > 60000) {
                return badControl("milliseconds must be an integer from 0 to 60000");
            }
            delayNext(*route, count->get<std::int64_t>(), std::chrono::milliseconds(milliseconds->get<std::int64_t>()));
        }
        return jsonResponse(200, json::object());
    }

    if (name == "collection-status") {
        const auto collectionID = body.find("collection_id");
        const auto status = body.find("status");
        if (collectionID == body.end() || !collectionID->is_string() || status == body.end() || !status->is_string()) {
            return badControl("collection_id and status must be strings");
        }
        // The ID is not looked up, so a status can be set before the collection exists.
        setReportedStatus(collectionID->get<std::string>(), status->get<std::string>());
        return jsonResponse(200, json::object());
    }

    if (name == "configure") {
        const auto mode = body.find("onboarding_mode");
        const auto revoked = body.find("consent_revoked");
        const auto cap = body.find("max_part_bytes");
        const auto prefix = body.find("object_prefix_override");
        // All types are checked before anything is assigned, so a rejected request changes no
        // setting. Absent keys keep their current values.
        if ((mode != body.end() && !mode->is_string()) || (revoked != body.end() && !revoked->is_boolean()) ||
            (cap != body.end() && !cap->is_number_integer()) ||
            (prefix != body.end() && !prefix->is_string() && !prefix->is_null())) {
            return badControl("configure: a value of the wrong type");
        }
        withPlane([&](StrictControlPlane& target) {
            if (mode != body.end()) target.onboardingMode = mode->get<std::string>();
            if (revoked != body.end()) target.consentRevoked = revoked->get<bool>();
            if (cap != body.end()) target.maxPartBytes = cap->get<std::int64_t>();
            // An explicit null clears the override, whereas leaving the key out keeps it.
            if (prefix != body.end()) {
                target.objectPrefixOverride =
                    prefix->is_null() ? std::nullopt : std::optional<std::string>(prefix->get<std::string>());
            }
        });
        return jsonResponse(200, json::object());
    }
    if (name == "invite") {
        const auto email = body.find("email");
        const auto profile = body.find("gaze_profile_id");
        const auto number = body.find("participant_no");
        if (email == body.end() || !email->is_string() || email->get<std::string>().empty() ||
            profile == body.end() || !profile->is_string() || profile->get<std::string>().empty()) {
            return badControl("invite: email and gaze_profile_id must be non-empty strings");
        }
        if (number == body.end() || !number->is_number_integer() || number->get<std::int64_t>() < 1) {
            return badControl("invite: participant_no must be a positive integer");
        }
        // Claims look the address up in lower case.
        withPlane([&](StrictControlPlane& target) {
            // Addresses that differ only in ASCII case share one entry, and a later invite
            // replaces the earlier one whole.
            target.invites[asciiLowercase(email->get<std::string>())] =
                StrictControlPlane::fixedPlanInvite(profile->get<std::string>(), number->get<std::int64_t>());
        });
        return jsonResponse(200, json::object());
    }
    return badControl("no test control " + name);
}
