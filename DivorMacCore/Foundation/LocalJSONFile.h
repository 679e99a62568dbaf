#pragma once
// The program's own JSON files read back from disk: upload records, markers,
// session configurations, the campaign and token files, stored client and
// error events, the bundle's configuration. Parsing costs many times a
// document's size in memory (a file of nothing but "[" about thirteen times),
// so each is read only up to a size far above any the program writes. Any
// thread.
#include <cstddef>
#include <filesystem>
#include <string>

namespace LocalJSONFile {

// An upload record of a recording of many hours in 8 MiB parts holds a few
// hundred kilobytes; the crash record has the same bound.
inline constexpr std::size_t maximumBytes = 8 * 1024 * 1024;

// The file's bytes, read as SecureFiles::readWholeFile reads them (a link, a
// FIFO or a device is refused) and at most maximumBytes of them. A larger
// file is refused with FileTooLargeError and one log line that names it.
// Throws FileReadError.
std::string read(const std::filesystem::path& file);

}  // namespace LocalJSONFile
