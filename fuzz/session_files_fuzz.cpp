// The files of a session folder that another process, a crash or a person
// could have written or damaged: upload_state.json, pending_upload.json,
// config.json, config.partial.json with labels.csv, and manifest.json. Scanners documented never to throw must not; loaders fail only
// with their documented errors.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "DivorMacCore/Foundation/HostFacts.h"
#include "DivorMacCore/Foundation/JSONText.h"
#include "DivorMacCore/Foundation/SecureFiles.h"
#include "DivorMacCore/Foundation/WireJSON.h"
#include "DivorMacCore/Protocol/CollectionManifest.h"
#include "DivorMacCore/Protocol/SessionTaskSnapshot.h"
#include "DivorMacCore/Upload/PendingUploadMarker.h"
#include "DivorMacCore/Upload/PersistedUploadState.h"
#include "DivorMacCore/Upload/RecoverableCollection.h"
#include "DivorMacCore/Upload/UploadQueue.h"
#include "FuzzInput.h"

namespace {

namespace fs = std::filesystem;

const std::string collectionID = "col_0123456789abcdef";

const fs::path& dataRoot() {
    static const fs::path root = [] {
        const fs::path folder = fs::temp_directory_path() / ("divor-fuzz-" + std::to_string(::getpid()));
        fs::create_directories(folder / "sessions" / collectionID);
        return folder;
    }();
    return root;
}

// Plainly, without the atomic writer's syncs, which would slow every run.
void write(const fs::path& file, const std::string& bytes) { std::ofstream(file, std::ios::binary) << bytes; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    const std::size_t file = input.choice(5);
    const std::string bytes = input.rest();
    const fs::path session = dataRoot() / "sessions" / collectionID;
    for (const char* name : {"upload_state.json", "pending_upload.json", "config.json", "config.partial.json",
                             "labels.csv"}) {
        fs::remove(session / name);
    }
    switch (file) {
        case 0:
            write(session / PersistedUploadState::fileName, bytes);
            try {
                (void)PersistedUploadState::load(session);
            } catch (const FileReadError&) {
            } catch (const WireDecodingError&) {
            }
            break;
        case 1:
            write(session / PendingUploadMarker::fileName, bytes);
            (void)PendingUploadMarker::load(session);
            (void)UploadQueueScanner::markedSessions(dataRoot(), "gaze_profile");
            break;
        case 2:
            write(session / "config.json", bytes);
            (void)UploadQueueScanner::isLocallyComplete(session, collectionID);
            if (const auto config = JSONText::parse(bytes)) {
                (void)HostFacts::fromSessionConfig(*config);
                if (config->is_object() && config->contains("task")) {
                    (void)SessionTaskSnapshot::decodeFromJSONObject(config->at("task"));
                    (void)SessionTaskSnapshot::decodeFromSessionRecordJSONObject(config->at("task"));
                }
            }
            break;
        case 3: {
            // The partial configuration on the first line, then the label
            // rows it is checked against.
            FuzzInput parts(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
            write(session / "config.partial.json", parts.line());
            write(session / "labels.csv", parts.rest());
            (void)RecoverableCollectionScanner::candidates(dataRoot());
            break;
        }
        default:
            try {
                (void)CollectionManifest::decode(bytes);
            } catch (const WireDecodingError&) {
            }
    }
    return 0;
}
