/*
 * Removes uploaded videos in two passes that share one set of checks. preview runs inspect over
 * the folders under sessions and keeps what passes as Candidates in a Plan; execute hands these
 * one by one to clean. clean runs inspect again at several points and goes on only while the
 * result equals the planned Candidate; between those points come the server's answer, a hash of
 * the whole video and a first receipt, and then the unlink. Inside clean a FailureError ends one
 * folder and a Stop ends the run; execute turns both into entries of the Report.
 */
#include "DivorMacCore/Upload/LocalDataCleanup.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <regex>
#include <utility>

#include "DivorMacCore/Foundation/DateText.h"
#include "DivorMacCore/Foundation/FileDescriptor.h"
#include "DivorMacCore/Foundation/FileDigest.h"
#include "DivorMacCore/Foundation/JSONText.h"
#include "DivorMacCore/Foundation/PlainFile.h"
#include "DivorMacCore/Upload/PersistedUploadState.h"
#include "DivorMacCore/Foundation/SecureFiles.h"
#include "DivorMacCore/Upload/SessionFolderListing.h"
#include "DivorMacCore/Foundation/SystemRandom.h"
#include "DivorMacCore/Foundation/URLReference.h"
#include "DivorMacCore/Upload/UploadQueue.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace LocalDataCleanup {

namespace {

const std::string sessionsFolder = "sessions";
const std::string videoName = "video.mp4";
const std::vector<std::string> metadataNames{"config.json", "labels.csv", "manifest.json", "upload_state.json"};

struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Uses lstat, so a symbolic link is seen as a link and fails the type test even if its target has
// the wanted type. A missing path gives nullopt as well.
std::optional<struct stat> realNode(const fs::path& path, mode_t type) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
    if ((status.st_mode & S_IFMT) != type) return std::nullopt;
    return status;
}

// The change time is part of the identity because it moves on when content or metadata change,
// even where a tool has put the modification time back.
FileIdentity identity(const struct stat& status) {
    return FileIdentity{static_cast<std::uint64_t>(status.st_dev),
                        static_cast<std::uint64_t>(status.st_ino),
                        static_cast<std::int64_t>(status.st_size),
                        static_cast<std::int64_t>(status.st_mtim.tv_sec),
                        static_cast<std::int64_t>(status.st_mtim.tv_nsec),
                        static_cast<std::int64_t>(status.st_ctim.tv_sec),
                        static_cast<std::int64_t>(status.st_ctim.tv_nsec)};
}

// Strips slashes at both ends and keeps inner ones: for "/a/b//" first is 1 and last is 3, so
// substr(1, 3) gives "a/b".
std::string trimmedSlashes(std::string text) {
    const auto first = text.find_first_not_of('/');
    if (first == std::string::npos) return "";
    const auto last = text.find_last_not_of('/');
    return text.substr(first, last - first + 1);
}

// Digests are compared as text with lowercase hex, so an uppercase digest could not match later
// and is refused here.
bool isLowercaseHexDigest(const std::string& text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The name is later handed to openat as a single path component; this pattern leaves no room for a
// slash or a dot in it.
bool isCleanableFolderName(const std::string& name) {
    static const std::regex pattern("^col_[0-9a-f]{16}$");
    return std::regex_match(name, pattern);
}

// The internet date-time form without fractional seconds:
// "YYYY-MM-DDTHH:MM:SS" and "Z" or "+HH:MM"/"-HH:MM".
std::optional<std::chrono::system_clock::time_point> wholeSecondDate(const std::string& text) {
    // Checks the shape only: a month of 13 passes here and is left to the parser.
    static const std::regex form(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(Z|[+-]\d{2}:\d{2})$)");
    if (!std::regex_match(text, form)) return std::nullopt;
    return DateText::parseISO8601(text);
}

// Returns a Candidate only if every check holds; any doubt or read error gives nullopt. The
// video's content is not read here: its digest is taken from the upload record, and clean hashes
// the file before deleting it. The metadata files are small enough to hash on each call, which
// lets clean repeat the whole inspection.
std::optional<Candidate> inspect(const fs::path& folder, const CollectionCampaign& campaign,
                                 const std::string& controlPlane) {
    const auto name = SessionFolderListing::folderName(folder);
    // The task must exist because it is dereferenced further down; a campaign without one
    // therefore qualifies no folder.
    if (!isCleanableFolderName(name) || !campaign.task) return std::nullopt;
    const auto directory = realNode(folder, S_IFDIR);
    if (!directory) return std::nullopt;
    for (const auto& metadata : metadataNames) {
        if (!realNode(folder / metadata, S_IFREG)) return std::nullopt;
    }
    const auto video = realNode(folder / videoName, S_IFREG);
    if (!video) return std::nullopt;

    std::optional<PersistedUploadState> loaded;
    try {
        loaded = PersistedUploadState::load(folder);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!loaded) return std::nullopt;
    const auto& state = *loaded;
    if (state.schemaVersion != PersistedUploadState::currentSchemaVersion) return std::nullopt;
    if (state.collectionID != name) return std::nullopt;
    if (state.gazeProfileID != campaign.gazeProfileID) return std::nullopt;
    if (state.state != UploadState::trainingReady) return std::nullopt;
    // The local state and the server's own status text must both say so; an absent status compares
    // unequal and disqualifies the folder.
    if (state.serverStatus != std::optional<std::string>("training_ready")) return std::nullopt;
    if (!state.allDataObjectsUploaded()) return std::nullopt;
    if (!URLReference::parse(state.controlPlaneBaseURL).scheme) return std::nullopt;
    if (trimmedSlashes(state.controlPlaneBaseURL) != trimmedSlashes(controlPlane)) return std::nullopt;

    // Three objects whose sorted paths equal this list means each path occurs exactly once: a
    // duplicated labels.csv would push another name out. That is also why the search for the video
    // below needs no check against end(). The manifest is not among the objects and is checked
    // through its own fields.
    if (state.objects.size() != 3) return std::nullopt;
    std::vector<std::string> paths;
    for (const auto& object : state.objects) paths.push_back(object.relativePath);
    std::sort(paths.begin(), paths.end());
    if (paths != std::vector<std::string>{"config.json", "labels.csv", "video.mp4"}) return std::nullopt;
    const auto videoObject = std::find_if(state.objects.begin(), state.objects.end(),
                                          [](const PersistedObject& object) { return object.relativePath == videoName; });
    // The size is signed in stat, so it is tested for being positive before the cast to an
    // unsigned type.
    if (videoObject->sizeBytes == 0 || video->st_size <= 0 ||
        static_cast<std::uint64_t>(video->st_size) != videoObject->sizeBytes) {
        return std::nullopt;
    }
    if (!isLowercaseHexDigest(videoObject->sha256)) return std::nullopt;
    if (!UploadQueueScanner::recoveredCardCompletion(folder, *campaign.task)) return std::nullopt;

    // Whatever lies under the receipt's name must be a plain file: the
    // receipt is replaced there later, and a link is never trusted.
    struct stat receipt {};
    // A missing receipt makes lstat fail and is fine, and so is a regular one, such as a
    // "prepared" receipt from a run that stopped before the deletion.
    if (::lstat((folder / std::string(receiptFileName)).c_str(), &receipt) == 0 && !S_ISREG(receipt.st_mode)) {
        return std::nullopt;
    }

    // All four digests go into the Candidate, including that of upload_state.json, which no object
    // vouches for. A rewrite of any of these files after the preview thus makes the comparison in
    // clean fail.
    std::map<std::string, std::string> digests;
    for (const auto& metadata : metadataNames) {
        try {
            digests[metadata] = FileDigest::sha256HexOfFile(folder / metadata, digestChunkSize);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    for (const auto& object : state.objects) {
        if (object.relativePath == videoName) continue;
        const auto digest = digests.find(object.relativePath);
        if (digest == digests.end() || digest->second != object.sha256) return std::nullopt;
        // With the prefix "p", labels.csv must be stored as "p/labels.csv"; a key outside the
        // record's own prefix disqualifies the folder.
        if (object.objectKey != state.objectPrefix + "/" + object.relativePath) return std::nullopt;
    }
    if (videoObject->objectKey != state.objectPrefix + "/video.mp4") return std::nullopt;
    if (state.manifestObjectKey != std::optional<std::string>(state.objectPrefix + "/manifest.json")) {
        return std::nullopt;
    }
    if (state.manifestSHA256 != std::optional<std::string>(digests["manifest.json"])) return std::nullopt;

    // Of the folder itself only device and inode are kept. Writing a receipt changes the folder's
    // times, so including them would make clean's check after the first receipt fail. The values
    // are positional and must follow the member order of Candidate.
    return Candidate{name,
                     static_cast<std::uint64_t>(video->st_size),
                     videoObject->sha256,
                     static_cast<std::uint64_t>(directory->st_dev),
                     static_cast<std::uint64_t>(directory->st_ino),
                     identity(*video),
                     std::move(digests)};
}

// Thrown for a cancellation, apart from FailureError, so that a stopped run is not reported as a
// failed folder.
struct Stop {};

// SHA-256 of everything `fd` reads, asking before every chunk whether to stop.
std::string digestThrough(int fd, const std::function<bool()>& isCancelled) {
    std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        throw FailureError(FailureReason::localDataChanged);
    }
    // One chunk is 1048576 bytes, so a cancellation waits for at most one read of that size.
    std::vector<unsigned char> buffer(digestChunkSize);
    while (true) {
        if (isCancelled()) throw Stop{};
        const auto count = ::read(fd, buffer.data(), buffer.size());
        if (count < 0) {
            // A read interrupted by a signal has lost nothing; the retry passes the cancellation
            // check again.
            if (errno == EINTR) continue;
            throw FailureError(FailureReason::localDataChanged);
        }
        if (count == 0) break;
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(count));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) throw FailureError(FailureReason::localDataChanged);
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    // Each byte gives two digits, high half first: 0xaf becomes "af". The 32 bytes of SHA-256 give
    // the 64 characters that the upload record's digest must have too.
    for (unsigned int i = 0; i < length; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0x0f];
    }
    return text;
}

// Looks the name up afresh in the open folder. An open descriptor stays on its old file when the
// name is given to another, and unlinkat goes by name.
bool sameVideo(int folderFD, const FileIdentity& expected) {
    struct stat status {};
    if (::fstatat(folderFD, videoName.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return S_ISREG(status.st_mode) && identity(status) == expected;
}

void require(bool condition, FailureReason reason) {
    if (!condition) throw FailureError(reason);
}

// One candidate, steps that may fail with a reason or stop the run.
void clean(const Plan& plan, const Candidate& candidate, const Verify& verify, const std::function<bool()>& isCancelled,
           const Clock& now, Report& report) {
    const auto folder = plan.root / sessionsFolder / candidate.collectionID;
    // A folder that no longer qualifies gives nullopt, which equals no candidate, so one
    // comparison covers both a changed and an unfit folder.
    const auto unchanged = [&] { return inspect(folder, plan.campaign, plan.controlPlane) == candidate; };

    require(unchanged(), FailureReason::localDataChanged);
    LocalCleanupVerification verification;
    try {
        verification = verify(candidate.collectionID);
    } catch (...) {
        throw FailureError(FailureReason::verificationUnavailable);
    }
    if (isCancelled()) throw Stop{};
    require(accepts(verification, candidate, now()), FailureReason::cloudNotVerified);
    // The folder may have changed while the server was answering, so the check before the request
    // is not enough.
    require(unchanged(), FailureReason::localDataChanged);

    // The folder is opened relative to its parent's descriptor, and the receipts and the deletion
    // then go through folderFD. Renaming or replacing the path afterwards cannot send them to
    // another folder.
    const FileDescriptor sessionsFD(
        ::open((plan.root / sessionsFolder).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    require(sessionsFD.valid(), FailureReason::localDataChanged);
    const FileDescriptor folderFD(
        ::openat(sessionsFD.get(), candidate.collectionID.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    require(folderFD.valid(), FailureReason::localDataChanged);
    struct stat folderStatus {};
    require(::fstat(folderFD.get(), &folderStatus) == 0 &&
                static_cast<std::uint64_t>(folderStatus.st_dev) == candidate.directoryDevice &&
                static_cast<std::uint64_t>(folderStatus.st_ino) == candidate.directoryInode,
            FailureReason::localDataChanged);

    FileDescriptor videoFD;
    try {
        videoFD = PlainFile::openAt(folderFD.get(), videoName, folder / videoName).descriptor;
    } catch (const FileReadError&) {
        throw FailureError(FailureReason::localDataChanged);
    }
    struct stat videoStatus {};
    require(::fstat(videoFD.get(), &videoStatus) == 0 && S_ISREG(videoStatus.st_mode) &&
                identity(videoStatus) == candidate.videoIdentity,
            FailureReason::localDataChanged);
    const FileIdentity pinned = identity(videoStatus);

    // Ties the local bytes to the digest the server vouched for, since accepts has already matched
    // that digest with the candidate's. Reading a large video takes time, hence the repeated
    // checks that follow.
    const auto digest = digestThrough(videoFD.get(), isCancelled);
    if (isCancelled()) throw Stop{};
    require(digest == candidate.sha256, FailureReason::localDataChanged);
    require(unchanged(), FailureReason::localDataChanged);
    // The server's answer ages during the hashing: 10 s old at the first check and 295 s of
    // reading make 305 s, past the limit of 300. The folder is then left alone, with
    // localDataChanged as the reason.
    require(sameVideo(folderFD.get(), pinned) && accepts(verification, candidate, now()),
            FailureReason::localDataChanged);

    // verifiedAt can be dereferenced because accepts refuses a verification without it.
    json receipt{{"schema_version", receiptSchemaVersion},
                 {"collection_id", candidate.collectionID},
                 {"relative_path", videoName},
                 {"size_bytes", candidate.size},
                 {"sha256", candidate.sha256},
                 {"cloud_verified_at", *verification.verifiedAt},
                 {"requested_at", DateText::iso8601(now())},
                 {"status", "prepared"}};
    // Written before the deletion, so a crash in between leaves a record of what was about to
    // happen. If it cannot be written, the video stays.
    saveReceipt(receipt, folderFD.get());
    // The last point at which a cancellation keeps the video; from the unlink on, the folder is
    // finished without asking again.
    if (isCancelled()) throw Stop{};
    require(unchanged(), FailureReason::localDataChanged);
    require(sameVideo(folderFD.get(), pinned), FailureReason::localDataChanged);

    require(::unlinkat(folderFD.get(), videoName.c_str(), 0) == 0, FailureReason::deleteFailed);
    // The deletion must survive a crash before the receipt says "removed".
    ::fsync(folderFD.get());
    // Counted before the second receipt is written. If that one fails, the folder appears in the
    // failures with receiptFailed while its bytes still count as removed, which they are.
    report.removedCount += 1;
    report.removedBytes += candidate.size;

    receipt["status"] = "removed";
    receipt["completed_at"] = DateText::iso8601(now());
    saveReceipt(receipt, folderFD.get());
}

}  // namespace

std::string_view rawValue(FailureReason reason) {
    switch (reason) {
    case FailureReason::localDataChanged: return "localDataChanged";
    case FailureReason::verificationUnavailable: return "verificationUnavailable";
    case FailureReason::cloudNotVerified: return "cloudNotVerified";
    case FailureReason::receiptFailed: return "receiptFailed";
    case FailureReason::deleteFailed: return "deleteFailed";
    }
    return "localDataChanged";
}

FailureError::FailureError(FailureReason why) : std::runtime_error(std::string(rawValue(why))), reason(why) {}

Plan::Plan(fs::path dataRoot, CollectionCampaign owner, std::string controlPlaneURL, std::vector<Candidate> candidates)
    : root(std::move(dataRoot)),
      campaign(std::move(owner)),
      controlPlane(std::move(controlPlaneURL)),
      candidates_(std::move(candidates)) {}

std::uint64_t Plan::estimatedBytes() const {
    std::uint64_t total = 0;
    for (const auto& candidate : candidates_) total += candidate.size;
    return total;
}

// Gives the first candidate's id, or nullopt for an empty plan.
std::optional<std::string> Plan::verificationCollectionID() const {
    if (candidates_.empty()) return std::nullopt;
    return candidates_.front().collectionID;
}

// Depends only on its arguments, so clean can ask it twice about the same answer with a later
// time.
bool accepts(const LocalCleanupVerification& verification, const Candidate& candidate,
             std::chrono::system_clock::time_point date) {
    if (verification.schemaVersion != verificationSchemaVersion || !verification.eligible) return false;
    if (verification.collectionID != candidate.collectionID) return false;
    if (verification.files.size() != 1) return false;
    const auto& file = verification.files.front();
    if (file.relativePath != videoName || file.sizeBytes != candidate.size || file.sha256 != candidate.sha256) {
        return false;
    }
    if (!verification.verifiedAt) return false;
    const auto verifiedAt = wholeSecondDate(*verification.verifiedAt);
    if (!verifiedAt) return false;
    // A negative age means the server's clock is ahead of this one. With verifiedAt 12:00:00, a
    // date of 12:05:00 gives 300 and passes, 12:05:01 gives 301 and fails, and 11:59:55 gives -5
    // and still passes.
    const auto age = std::chrono::duration<double>(date - *verifiedAt).count();
    return age >= -5 && age <= 300;
}

Plan preview(const fs::path& dataRoot, const CollectionCampaign& campaign, const std::string& controlPlane,
             const std::set<std::string>& excluding) {
    std::error_code error;
    auto root = fs::weakly_canonical(dataRoot, error);
    if (error) root = fs::absolute(dataRoot, error);
    root = root.lexically_normal();
    // A path with a trailing slash has an empty last component: "/data/" becomes "/data", while
    // "/" stays as it is.
    if (!root.has_filename() && root != root.root_path()) root = root.parent_path();

    std::vector<Candidate> candidates;
    const auto sessions = root / sessionsFolder;
    if (realNode(sessions, S_IFDIR)) {
        for (const auto& entry : fs::directory_iterator(sessions)) {
            const auto name = entry.path().filename().string();
            if (name.empty() || name.front() == '.' || excluding.contains(name)) continue;
            if (auto candidate = inspect(entry.path(), campaign, controlPlane)) candidates.push_back(std::move(*candidate));
        }
    }
    // Directory iteration has no defined order; sorting makes the plan, the progress and the
    // failures come in the same order for the same folders.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.collectionID < b.collectionID; });
    return Plan(root, campaign, controlPlane, std::move(candidates));
}

Report execute(const Plan& plan, const Verify& verify, const std::function<bool()>& isCancelled, const Clock& now,
               const std::function<void(int current, int total)>& progress) {
    Report report;
    const int total = static_cast<int>(plan.candidates_.size());
    bool stopped = false;
    for (int position = 0; position < total && !stopped; ++position) {
        const auto& candidate = plan.candidates_[static_cast<std::size_t>(position)];
        if (isCancelled()) {
            stopped = true;
            break;
        }
        // Reported before the work on the folder starts, counting from 1.
        progress(position + 1, total);
        try {
            clean(plan, candidate, verify, isCancelled, now, report);
        } catch (const Stop&) {
            stopped = true;
        } catch (const FailureError& failure) {
            // A failure concerns this folder alone, and the loop goes on with the next.
            report.failures.push_back({candidate.collectionID, failure.reason});
        } catch (...) {
            report.failures.push_back({candidate.collectionID, FailureReason::localDataChanged});
        }
    }
    // Also true when the cancellation came after the last folder was done, so a cancelled report
    // can still have handled the whole plan.
    report.cancelled = stopped || isCancelled();
    return report;
}

void saveReceipt(const json& receipt, int directoryFD) {
    // A fresh name for each write together with O_EXCL means an existing file is not opened or
    // overwritten.
    const std::string temporary = ".local-cleanup-" + SystemRandom::uuidString() + ".tmp";
    const FileDescriptor file(
        ::openat(directoryFD, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // Thrown outside the try block because nothing has been created yet that would need removing.
    if (!file.valid()) throw FailureError(FailureReason::receiptFailed);
    try {
        const auto bytes = JSONText::compact(receipt);
        SecureFiles::writeAll(file.get(), bytes, temporary);
        // The content must reach the disk before the rename; otherwise a crash could leave the
        // receipt's name on an incomplete file.
        if (::fsync(file.get()) != 0) throw FailureError(FailureReason::receiptFailed);
        if (::renameat(directoryFD, temporary.c_str(), directoryFD, std::string(receiptFileName).c_str()) != 0) {
            throw FailureError(FailureReason::receiptFailed);
        }
    } catch (...) {
        ::unlinkat(directoryFD, temporary.c_str(), 0);
        throw FailureError(FailureReason::receiptFailed);
    }
    ::fsync(directoryFD);
}

}  // namespace LocalDataCleanup
