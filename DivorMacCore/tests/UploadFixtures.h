#pragma once
// A recorded session folder and an in-process control plane with its object
// store, small enough to read in a test, with the faults an upload must
// survive: refusals of any status at any request, and a store that stops
// answering after a number of parts.
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "DivorMacCore/ControlPlane/ConsentPolicy.h"
#include "DivorMacCore/ControlPlane/ConsentReference.h"
#include "DivorMacCore/ControlPlane/ControlPlaneRecords.h"
#include "DivorMacCore/ControlPlane/HTTPTransport.h"
#include "DivorMacCore/Upload/PersistedUploadState.h"
#include "DivorMacCore/tests/ControlPlaneFixtures.h"
#include "DivorMacCore/tests/TestFiles.h"

namespace UploadFixtures {

inline const std::string collectionID = "col_0123456789abcdef";
inline const std::string objectPrefix = "raw/stage1/" + collectionID;
inline const std::string token = "tok_do_not_log_me";
inline const std::string signature = "SIG_do_not_log_me";

using TestFiles::readFile;
using TestFiles::writeFile;

inline nlohmann::json sessionConfig(const std::string& sessionID = collectionID) {
    return {{"session_id", sessionID},
            {"status", "complete"},
            {"training_ready", true},
            {"total_frames", 3},
            {"planned_frames", 3},
            {"artifact_validation", {{"passed", true}, {"video_frames", 3}, {"label_rows", 3}}},
            {"monitor_name", "eDP-1"},
            {"camera_name", "Integrated Camera"}};
}

// The folder is named after the collection, as the recorder names it.
inline std::filesystem::path makeSession(const std::filesystem::path& root, const std::string& video = "VIDEO-BYTES",
                                         const std::string& labels = "frame_id,timestamp\n0,0.0\n",
                                         const nlohmann::json& config = sessionConfig()) {
    const std::filesystem::path folder = root / collectionID;
    std::filesystem::create_directories(folder);
    writeFile(folder / "video.mp4", video);
    writeFile(folder / "labels.csv", labels);
    writeFile(folder / "config.json", config.dump());
    return folder;
}

inline AuthorizedCollectionSession authorized() {
    const ConsentPolicy policy = ControlPlaneFixtures::policy();
    return AuthorizedCollectionSession(collectionID, "gp_1", objectPrefix, policy,
                                       ConsentReference{"cr_1", policy.body.version, policy.hash, "keep_1y",
                                                        "2026-12-14T00:00:00Z"},
                                       token);
}

// The upload record of the authorized collection at "multipart_uploading".
inline PersistedUploadState record(std::vector<PersistedObject> objects, std::int64_t partSizeBytes) {
    const auto session = authorized();
    return {PersistedUploadState::currentSchemaVersion,
            session.collectionID,
            session.gazeProfileID,
            session.objectPrefix,
            "https://control.test",
            session.consent,
            session.policy,
            session.policy.body.version,
            session.policy.hash,
            UploadState::multipartUploading,
            std::nullopt,
            partSizeBytes,
            std::move(objects),
            std::nullopt,
            std::nullopt,
            "2026-12-14T06:00:00Z"};
}

// The control plane and its object store. Presigned addresses carry a
// signature that must never reach a log line or an error text.
class FakeControlPlane final : public ControlPlaneTransport {
public:
    static inline const std::string baseURL = "https://control.test";

    // Answers instead of the server when it returns a response; may throw.
    std::function<std::optional<HTTPResponse>(const HTTPRequest&)> intercept;
    std::string completionStatus = "remote_verified";
    // Answered in order; the last one repeats.
    std::vector<std::string> statuses = {"training_ready"};
    std::vector<std::string> completionIssues;
    std::string uploadScheme = "https";

    HTTPResponse send(const HTTPRequest& request) override {
        std::lock_guard guard(lock);
        requests.push_back(request);
        if (intercept) {
            if (auto answer = intercept(request)) return *answer;
        }
        const std::string& url = request.url;
        if (request.method == "POST" && url.ends_with("/sign-part")) return signPart(request);
        if (url.starts_with("https://store.test/") || url.starts_with("http://store.test/")) return storePart(request);
        if (request.method == "POST" && url.ends_with("/complete")) {
            completeBodies.push_back(nlohmann::json::parse(request.body.value_or("{}")));
            nlohmann::json answer = {{"collection_id", collectionID}, {"status", completionStatus}};
            if (!completionIssues.empty()) answer["issues"] = completionIssues;
            return HTTPResponse(200, {}, answer.dump());
        }
        if (request.method == "GET" && url == baseURL + "/v1/collection/" + collectionID) {
            const std::string status = statuses.at(std::min(statusPolls, statuses.size() - 1));
            ++statusPolls;
            return HTTPResponse(200, {}, nlohmann::json{{"collection_id", collectionID}, {"status", status}}.dump());
        }
        return HTTPResponse(404, {}, R"({"error":"no such route"})");
    }

    int requestCount(const std::string& method, const std::string& suffix) const {
        int count = 0;
        for (const auto& request : requests) {
            if (request.method == method && request.url.find(suffix) != std::string::npos) ++count;
        }
        return count;
    }
    int partUploads() const { return static_cast<int>(partBodies.size()); }

    // The object as the store holds it: its parts joined in part order.
    std::string object(const std::string& key) const {
        std::string bytes;
        for (const auto& [id, body] : stored) {
            if (id.first == key) bytes += body;
        }
        return bytes;
    }

    std::vector<HTTPRequest> requests;
    std::vector<std::pair<std::string, std::int64_t>> partBodies;
    std::map<std::pair<std::string, std::int64_t>, std::string> stored;
    std::vector<nlohmann::json> completeBodies;
    std::size_t statusPolls = 0;

private:
    HTTPResponse signPart(const HTTPRequest& request) {
        const auto body = nlohmann::json::parse(request.body.value_or("{}"));
        const std::string key = body.at("object_key");
        const std::int64_t number = body.at("part_number");
        const nlohmann::json answer = {
            {"object_key", key},
            {"part_number", number},
            {"method", "PUT"},
            {"upload_url", uploadScheme + "://store.test/" + key + "?partNumber=" + std::to_string(number) +
                               "&X-Amz-Signature=" + signature},
            {"headers", nlohmann::json::object()},
            {"max_bytes", 8388608}};
        return HTTPResponse(200, {}, answer.dump());
    }

    HTTPResponse storePart(const HTTPRequest& request) {
        const std::string& url = request.url;
        const auto start = url.find("store.test/") + std::string("store.test/").size();
        const std::string key = url.substr(start, url.find('?') - start);
        const auto numberAt = url.find("partNumber=") + std::string("partNumber=").size();
        const std::int64_t number = std::stoll(url.substr(numberAt, url.find('&', numberAt) - numberAt));
        partBodies.emplace_back(key, number);
        stored[{key, number}] = request.body.value_or("");
        return HTTPResponse(200, {{"ETag", "\"etag-" + std::to_string(partBodies.size()) + "\""}}, "");
    }

    std::mutex lock;
};

}  // namespace UploadFixtures
