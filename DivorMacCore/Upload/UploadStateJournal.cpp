#include "DivorMacCore/Upload/UploadStateJournal.h"

#include <cerrno>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "DivorMacCore/Foundation/FileDigest.h"
#include "DivorMacCore/Foundation/JSONText.h"
#include "DivorMacCore/Foundation/LocalJSONFile.h"
#include "DivorMacCore/Foundation/Log.h"
#include "DivorMacCore/Foundation/SecureFiles.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string errnoText(int error) { return std::generic_category().message(error); }

std::optional<json> objectLine(std::string_view line) {
    auto parsed = JSONText::parse(line);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return parsed;
}

const json* memberOfType(const json& object, const char* key, json::value_t type) {
    const auto found = object.find(key);
    if (found == object.end()) return nullptr;
    // Both integer kinds stand for a part number.
    if (type == json::value_t::number_integer && found->is_number_integer()) return &*found;
    return found->type() == type ? &*found : nullptr;
}

// The part a journal line names, or nullptr when the record has none such.
// Part numbers run from 1 in the order of the plan, so a part is found at its
// place or not at all.
PersistedPart* namedPart(PersistedUploadState& record, const json& line) {
    const json* key = memberOfType(line, "object_key", json::value_t::string);
    const json* number = memberOfType(line, "part_number", json::value_t::number_integer);
    if (key == nullptr || number == nullptr) return nullptr;
    for (auto& object : record.objects) {
        if (object.objectKey != key->get_ref<const std::string&>()) continue;
        const auto partNumber = number->get<std::int64_t>();
        if (partNumber < 1 || static_cast<std::uint64_t>(partNumber) > object.parts.size()) return nullptr;
        PersistedPart& part = object.parts[static_cast<std::size_t>(partNumber - 1)];
        return part.partNumber == partNumber ? &part : nullptr;
    }
    return nullptr;
}

std::string headerLine(const std::string& recordSHA256) {
    const json header{{"record_sha256", recordSHA256}, {"schema_version", UploadStateJournal::schemaVersion}};
    return JSONText::compact(header) + "\n";
}

}  // namespace

namespace UploadStateJournal {

fs::path url(const fs::path& sessionDirectory) { return sessionDirectory / fileName; }

void foldInto(PersistedUploadState& record, std::string_view recordBytes, const fs::path& sessionDirectory,
              const std::function<void(const std::string&)>& notice) {
    const fs::path file = url(sessionDirectory);
    struct stat status {};
    if (::lstat(file.c_str(), &status) != 0) return;
    const auto ignored = [&](const std::string& what) {
        if (notice) notice("upload journal " + Log::escaped(file.string()) + ": ignored " + what);
    };
    std::string journal;
    try {
        // Never larger than the record it extends, which has this bound too.
        // Read here rather than through LocalJSONFile, which would say so in
        // a second line.
        journal = SecureFiles::readWholeFile(file, LocalJSONFile::maximumBytes);
    } catch (const std::exception& error) {
        return ignored("all of it (" + Log::escaped(error.what()) + ")");
    }

    // Only lines ended by a newline count: the last one may have been cut
    // short by a crash while it was written.
    std::size_t start = 0;
    std::size_t lineNumber = 0;
    const auto nextLine = [&]() -> std::optional<std::string_view> {
        const std::size_t end = journal.find('\n', start);
        if (end == std::string::npos) return std::nullopt;
        const std::string_view line(journal.data() + start, end - start);
        start = end + 1;
        ++lineNumber;
        return line;
    };
    // What follows the last whole line read: nothing, or the cut-short line a
    // crash left, or bytes that are no line at all.
    const auto rest = [&] {
        return std::to_string(journal.size() - start) + " bytes after line " + std::to_string(lineNumber);
    };

    const auto header = nextLine();
    if (!header) return ignored("all of it (its first line is cut short)");
    const auto headerObject = objectLine(*header);
    if (!headerObject) return ignored("all of it (its first line is not its header)");
    const json* schema = memberOfType(*headerObject, "schema_version", json::value_t::string);
    const json* extends = memberOfType(*headerObject, "record_sha256", json::value_t::string);
    if (schema == nullptr || *schema != schemaVersion) return ignored("all of it (of another schema)");
    if (extends == nullptr || *extends != FileDigest::sha256Hex(recordBytes)) {
        return ignored("all of it (it extends another upload record)");
    }

    while (const auto line = nextLine()) {
        const auto entry = objectLine(*line);
        const json* etag = entry ? memberOfType(*entry, "etag", json::value_t::string) : nullptr;
        const json* updatedAt = entry ? memberOfType(*entry, "updated_at", json::value_t::string) : nullptr;
        PersistedPart* part = entry ? namedPart(record, *entry) : nullptr;
        if (etag == nullptr || updatedAt == nullptr || part == nullptr) {
            return ignored("line " + std::to_string(lineNumber) + " and the " +
                           std::to_string(journal.size() - (start - line->size() - 1)) +
                           " bytes from it on (not a confirmation of a part of this record)");
        }
        part->etag = etag->get<std::string>();
        part->confirmed = true;
        record.updatedAt = updatedAt->get<std::string>();
    }
    if (start < journal.size()) ignored(rest() + " (no whole line)");
}

void discard(const fs::path& sessionDirectory) {
    const fs::path file = url(sessionDirectory);
    if (::unlink(file.c_str()) != 0) {
        if (errno == ENOENT) return;
        throw FileWriteError(file, "cannot remove " + file.string() + ": " + errnoText(errno));
    }
    SecureFiles::syncDirectory(sessionDirectory);
}

}  // namespace UploadStateJournal

UploadStateWriter::UploadStateWriter(fs::path sessionDirectoryValue)
    : sessionDirectory(std::move(sessionDirectoryValue)) {}

void UploadStateWriter::save(const PersistedUploadState& record) {
    const std::string bytes = record.fileBytes();
    journal.reset();
    journalBytes = 0;
    recordSHA256.clear();
    SecureFiles::writeAtomically(PersistedUploadState::url(sessionDirectory), bytes);
    UploadStateJournal::discard(sessionDirectory);
    recordSHA256 = FileDigest::sha256Hex(bytes);
    recordBytes = bytes.size();
}

void UploadStateWriter::confirm(const PersistedUploadState& record, const PersistedObject& object,
                                const PersistedPart& part) {
    if (recordSHA256.empty()) {
        // No record of this writer's stands on disk for a line to extend.
        save(record);
        return;
    }
    append(JSONText::compact(json{{"etag", part.etag.value_or("")},
                                  {"object_key", object.objectKey},
                                  {"part_number", part.partNumber},
                                  {"updated_at", record.updatedAt}}) +
           "\n");
    if (journalBytes >= recordBytes) save(record);
}

void UploadStateWriter::append(const std::string& line) {
    const fs::path file = UploadStateJournal::url(sessionDirectory);
    if (!journal) {
        const std::string opening = headerLine(recordSHA256) + line;
        SecureFiles::writeAtomically(file, opening);
        journal.reset(::open(file.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
        if (!journal) {
            // The line stands; the next confirmation writes the record whole.
            recordSHA256.clear();
            throw FileWriteError(file, "cannot open " + file.string() + ": " + errnoText(errno));
        }
        journalBytes = opening.size();
        return;
    }
    try {
        SecureFiles::writeAll(journal.get(), line, file);
        if (::fdatasync(journal.get()) != 0) {
            throw FileWriteError(file, "cannot sync " + file.string() + ": " + errnoText(errno));
        }
    } catch (...) {
        // A line half written is read as the end of the journal; nothing may
        // follow it until the next save starts a new one.
        journal.reset();
        recordSHA256.clear();
        throw;
    }
    journalBytes += line.size();
}
