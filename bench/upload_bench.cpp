// Uploads a 1 GiB session to the loopback control plane and compares, in the
// same run and against the same server:
//   - the upload's throughput with `curl -T` sending the same bytes (goal: at
//     least 0.8 of curl for the sending, from the end of planning to the
//     uploaded manifest; the whole run also plans, reading and hashing every
//     byte twice before the first part leaves, and waits for the server's
//     completion check);
//   - the planning time with `openssl dgst -sha256` hashing the same files
//     (goal: at most 1.1; planning reads each byte once and computes the
//     file's digest and its parts' side by side), each the best of three
//     runs taken in turn;
//   - the planning's peak memory with 8 MiB parts and with the whole video as
//     one part (goal: the same, since no part is ever held in memory).
// Usage: upload_bench [path of divor-test-control-plane] [size in MiB]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "DavivEruZiv/tests/LoopbackControlPlaneProcess.h"
#include "DivorMacCore/Foundation/HostFacts.h"
#include "DivorMacCore/Protocol/SplitMix64.h"
#include "DivorMacCore/Foundation/SystemRandom.h"
#include "DivorMacCore/Upload/UploadPlan.h"
#include "DivorMacCore/Upload/UploadRunner.h"

namespace {

using Seconds = std::chrono::duration<double>;

template <typename Work>
double timed(Work&& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return Seconds(std::chrono::steady_clock::now() - start).count();
}

std::filesystem::path defaultServer() {
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    return self.parent_path().parent_path() / "DivorTestSupport" / "divor-test-control-plane";
}

// Incompressible bytes, so no layer can cheat by compressing.
void writeNoise(const std::filesystem::path& file, std::uint64_t bytes) {
    std::ofstream stream(file, std::ios::binary | std::ios::trunc);
    SplitMix64 random(0x5eed);
    std::vector<std::uint64_t> block(1 << 17);
    for (std::uint64_t written = 0; written < bytes;) {
        for (auto& word : block) word = random.next();
        const auto size = std::min<std::uint64_t>(bytes - written, block.size() * sizeof(std::uint64_t));
        stream.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(size));
        written += size;
    }
    if (!stream) throw std::runtime_error("cannot write " + file.string());
}

double peakResidentMiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

int shell(const std::string& command) {
    const int status = std::system(command.c_str());
    if (status != 0) std::cerr << "failed (" << status << "): " << command << "\n";
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string serverProgram = argc > 1 && *argv[1] != '\0' ? argv[1] : defaultServer().string();
    const std::uint64_t mebibytes = argc > 2 ? std::stoull(argv[2]) : 1024;
    const std::uint64_t videoBytes = mebibytes * 1048576;

    LoopbackControlPlaneProcess server(serverProgram);
    const AuthorizedCollectionSession session = server.authorizeNewCollection();

    const auto root = std::filesystem::temp_directory_path() / ("divor-upload-bench-" + SystemRandom::hexString(8));
    const auto folder = root / session.collectionID;
    std::filesystem::create_directories(folder);
    struct Cleanup {
        std::filesystem::path path;
        ~Cleanup() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } cleanup{root};

    writeNoise(folder / "video.mp4", videoBytes);
    {
        std::ofstream labels(folder / "labels.csv");
        labels << "frame_id,timestamp,target_x,target_y,mode,head_bucket,is_valid,bg_type\n";
        for (int row = 0; row < 9000; ++row) labels << row << "," << row / 30.0 << ",0.5,0.5,grid,center,1,plain\n";
        std::ofstream config(folder / "config.json");
        config << nlohmann::json{{"session_id", session.collectionID}, {"status", "complete"},
                                 {"training_ready", true},       {"total_frames", 9000},
                                 {"planned_frames", 9000}}.dump();
    }
    const std::uint64_t totalBytes = videoBytes + std::filesystem::file_size(folder / "labels.csv") +
                                     std::filesystem::file_size(folder / "config.json");
    // Warm the page cache once, so neither side pays for the first read.
    shell("cat '" + folder.string() + "'/* > /dev/null");

    const std::string files = "'" + (folder / "video.mp4").string() + "' '" + (folder / "labels.csv").string() +
                              "' '" + (folder / "config.json").string() + "'";
    double opensslSeconds = 1e300;
    double planSeconds = 1e300;
    const double residentBeforePlanning = peakResidentMiB();
    for (int round = 0; round < 3; ++round) {
        opensslSeconds =
            std::min(opensslSeconds, timed([&] { shell("openssl dgst -sha256 " + files + " > /dev/null"); }));
        planSeconds = std::min(planSeconds, timed([&] {
                                   UploadPlanner::plan(folder, session.objectPrefix,
                                                       UploadPlanner::defaultPartSizeBytes);
                               }));
    }
    const double residentAfterDefaultParts = peakResidentMiB();
    UploadPlanner::plan(folder, session.objectPrefix, static_cast<std::int64_t>(videoBytes));
    const double residentAfterOnePart = peakResidentMiB();

    const double curlSeconds = timed([&] {
        shell("curl -s -f -o /dev/null -H 'Expect:' -T '" + (folder / "video.mp4").string() + "' '" +
              server.baseURL + "/_store/bench/curl-reference?part_number=1'");
    });

    UploadRunner::Options options;
    options.pollIntervalSeconds = 0;
    auto client = std::make_shared<ControlPlaneClient>(server.baseURL, server.transport(), session.collectionToken, true);
    // The server's completion check re-reads and hashes every object, which is
    // its work, not the sending; the sending ends with the manifest.
    const auto runStart = std::chrono::steady_clock::now();
    double manifestUploadedSeconds = 0;
    UploadRunner runner(folder, session, client, CollectorBuildInfo::current(), HostFacts::currentMachine(), options,
                        [&](const std::string& line) {
                            if (line.starts_with("uploaded manifest.json")) {
                                manifestUploadedSeconds = Seconds(std::chrono::steady_clock::now() - runStart).count();
                            }
                        });
    UploadOutcome outcome;
    const double runSeconds = timed([&] { outcome = runner.run(); });
    if (outcome.state != UploadState::trainingReady) {
        std::cerr << "the upload ended at " << rawValue(outcome.state) << "\n";
        return 1;
    }

    const double mib = static_cast<double>(totalBytes) / 1048576.0;
    const double curlRate = static_cast<double>(videoBytes) / 1048576.0 / curlSeconds;
    const double runRate = mib / runSeconds;
    const double sendSeconds = manifestUploadedSeconds - planSeconds;
    const double sendRate = mib / sendSeconds;
    std::printf("session: %.0f MiB in %d parts\n", mib, outcome.uploadedPartsThisRun);
    std::printf("curl -T:                  %8.3f s  %8.1f MiB/s\n", curlSeconds, curlRate);
    std::printf("upload run (plan + send): %8.3f s  %8.1f MiB/s  ratio to curl %.3f\n", runSeconds, runRate,
                runRate / curlRate);
    std::printf("upload sending only:      %8.3f s  %8.1f MiB/s  ratio to curl %.3f (goal >= 0.8)\n", sendSeconds,
                sendRate, sendRate / curlRate);
    std::printf("completion and polls:     %8.3f s\n", runSeconds - manifestUploadedSeconds);
    std::printf("openssl dgst -sha256:     %8.3f s\n", opensslSeconds);
    std::printf("planning:                 %8.3f s  ratio to openssl %.3f (goal <= 1.1)\n", planSeconds,
                planSeconds / opensslSeconds);
    std::printf("planning peak memory:     %+8.1f MiB with 8 MiB parts, %+.1f MiB more with one %.0f MiB part\n",
                residentAfterDefaultParts - residentBeforePlanning, residentAfterOnePart - residentAfterDefaultParts,
                static_cast<double>(videoBytes) / 1048576.0);
    return 0;
}
