#pragma once
// A rename that never takes the place of anything already at its target, on
// every file system: renameat2's RENAME_NOREPLACE where the kernel and the
// file system take the flag, and a step of equal promise where they refuse
// it, as NFS and SMB mounts of a home folder do. Any thread; blocking.
#include <filesystem>
#include <system_error>

namespace RenameWithoutReplacing {

// Each answers no error when `from` now has the name `to`, EEXIST when
// something else already holds `to` (`from` is then untouched), or the
// system's error.
std::error_code file(const std::filesystem::path& from, const std::filesystem::path& to) noexcept;
std::error_code folder(const std::filesystem::path& from, const std::filesystem::path& to) noexcept;

}  // namespace RenameWithoutReplacing
