#pragma once
// Private folders and atomic file writes. Face videos and personal data must
// never be readable by other local users, and a state file must never be seen
// half-written, whatever happens to the process.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

struct FileWriteError : std::runtime_error {
    FileWriteError(const std::filesystem::path& path, const std::string& what);
    std::filesystem::path path;
};

// A read or seek failure of a file, passed on with the system's text.
struct FileReadError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A file larger than its reader takes; the text names the file and the bound.
struct FileTooLargeError : FileReadError {
    using FileReadError::FileReadError;
};

namespace SecureFiles {

inline constexpr std::filesystem::perms folderMode = std::filesystem::perms::owner_all;
inline constexpr std::filesystem::perms fileMode =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

// Creates `folder` and any missing parents with mode 0700; folders that already
// exist keep their mode. Throws FileWriteError.
void createPrivateDirectories(const std::filesystem::path& folder);

// A folder inside the data folder, which may lie where another user can plant
// entries: creates `folder` with mode 0700 when it is missing (its parent must
// exist), or enters the existing one, opened without following a link. One
// that is a link, not a folder, or owned by another user is refused with
// FileWriteError "refusing folder <path>: it is a link" (or "it is not a
// folder", "it belongs to another user").
void enterPrivateDirectory(const std::filesystem::path& folder);

// Writes `bytes` to `target` through a 0600 temporary file made with O_EXCL in
// the same folder, fsynced and renamed over the target; the folder is then
// fsynced. On any failure the target is untouched and the temporary removed.
void writeAtomically(const std::filesystem::path& target, std::string_view bytes);

// The same, with the content produced by `produce` writing to the open
// descriptor (it may throw; the write is then abandoned).
void writeAtomically(const std::filesystem::path& target, const std::function<void(int fd)>& produce);

// Writes all of `bytes` to `fd`, retrying short writes. Throws FileWriteError.
void writeAll(int fd, std::string_view bytes, const std::filesystem::path& pathForErrors);

// The largest file readWholeFile takes unless told otherwise: far above any
// state file or label table, far below what exhausts memory.
inline constexpr std::size_t wholeFileLimit = 64 * 1024 * 1024;

// The whole content of a small file, read only when it is what it should be: a
// regular file, not a link, of at most `maximumBytes`, opened as PlainFile
// opens it, so a planted link, FIFO or device is refused at once. Throws
// FileReadError naming the file and the reason (PlainFileError for a file
// that is not a plain one, FileTooLargeError for a file above
// `maximumBytes`).
std::string readWholeFile(const std::filesystem::path& file, std::size_t maximumBytes = wholeFileLimit);

// Flushes a folder's entries (after a rename or an unlink) to disk.
void syncDirectory(const std::filesystem::path& folder);

}  // namespace SecureFiles
