// Hashes a 1 GiB file with FileDigest and with `openssl dgst -sha256` in the
// same run and prints both throughputs and their ratio (goal: at least 0.9).
// Usage: file_digest_bench [size-in-MiB]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "DivorMacCore/Foundation/FileDigest.h"
#include "DivorMacCore/Foundation/SystemRandom.h"

namespace fs = std::filesystem;

namespace {

template <typename Work>
double secondsFor(Work&& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const long mebibytes = argc > 1 ? std::atol(argv[1]) : 1024;
    const fs::path file = fs::temp_directory_path() / ("divor-digest-bench-" + SystemRandom::hexString(6));
    {
        std::FILE* out = std::fopen(file.c_str(), "wb");
        if (!out) return 1;
        std::string chunk = SystemRandom::hexString(FileDigest::defaultChunkSize / 2);
        for (long i = 0; i < mebibytes; ++i) std::fwrite(chunk.data(), 1, chunk.size(), out);
        std::fclose(out);
    }
    const double bytes = static_cast<double>(fs::file_size(file));
    // Warm the page cache once so both sides read from memory.
    FileDigest::sha256HexOfFile(file);

    std::string ours;
    const double oursSeconds = secondsFor([&] { ours = FileDigest::sha256HexOfFile(file); });
    const std::string command = "openssl dgst -sha256 -r " + file.string() + " > /dev/null";
    int status = 0;
    const double opensslSeconds = secondsFor([&] { status = std::system(command.c_str()); });
    fs::remove(file);
    if (status != 0) {
        std::printf("openssl dgst failed\n");
        return 1;
    }
    const double mib = bytes / 1048576.0;
    std::printf("file size: %.0f MiB\n", mib);
    std::printf("FileDigest:         %8.1f MiB/s\n", mib / oursSeconds);
    std::printf("openssl dgst:       %8.1f MiB/s\n", mib / opensslSeconds);
    std::printf("ratio (goal >= 0.9): %.3f\n", opensslSeconds / oursSeconds);
    return 0;
}
