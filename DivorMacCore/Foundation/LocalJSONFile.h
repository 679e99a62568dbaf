#pragma once
// The program's own JSON files read back from disk: upload records, markers,
// session configurations, the campaign and token files, stored client and
// error events, the bundle's configuration. Parsing costs time in proportion
// to a document's bytes and memory bounded by its count of values (see
// JSONText::maximumValues); each is read only up to a size far above any the
// program writes of its kind, so that no file holds a start for long. Any
// thread.
#include <cstddef>
#include <filesystem>
#include <string>

namespace LocalJSONFile {

// Upload records, session configurations and stored error reports. An upload
// record of a recording of many hours in 8 MiB parts holds a few hundred
// kilobytes, and at the most parts an upload is cut into (10,000) a few
// megabytes; the crash record has the same bound.
inline constexpr std::size_t maximumBytes = 8 * 1024 * 1024;

// Records of a handful of short texts and numbers: the token and campaign
// files, the pending-upload marker, a stored client event, the bundle's
// configuration. The longest text among them, the campaign's drawn signature,
// takes at most 273 KB in base64.
inline constexpr std::size_t shortRecordBytes = 1024 * 1024;

// The file's bytes, read as SecureFiles::readWholeFile reads them (a link, a
// FIFO or a device is refused) and at most `bound` of them. A larger file is
// refused with FileTooLargeError and one log line that names it. Throws
// FileReadError.
std::string read(const std::filesystem::path& file, std::size_t bound = maximumBytes);

}  // namespace LocalJSONFile
