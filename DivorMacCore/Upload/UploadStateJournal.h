#pragma once
// The parts an upload confirmed since its record was last written whole, one
// line each, appended beside "upload_state.json" as "upload_state.journal".
// Confirming a part costs one short line and one sync instead of a new record,
// so what an upload writes grows with its parts, not with their square.
//
// The journal's first line names the SHA-256 of the record file it extends,
// and its lines are read into that record only: a journal left beside another
// record (a crash between writing a record and removing the old journal)
// says nothing. A line is read only whole and only after every line before
// it was, so a crash in the middle of an append loses at most the part whose
// confirmation was being written, and never claims one. File operations; one
// writer per folder (the runner, which holds the folder's lock), readers at
// any time.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "DivorMacCore/Foundation/FileDescriptor.h"
#include "DivorMacCore/Upload/PersistedUploadState.h"

namespace UploadStateJournal {

inline const std::string fileName = "upload_state.journal";
inline const std::string schemaVersion = "upload-journal-1";

std::filesystem::path url(const std::filesystem::path& sessionDirectory);

// Marks confirmed in `record`, with their ETags and the time of the last of
// them, the parts the folder's journal confirms, when that journal extends
// the record file whose bytes were `recordBytes`. A journal that is missing,
// unreadable, of another record or damaged adds nothing from its first
// unreadable line on; the record then stands as last written whole. Unless
// the journal is missing or whole, `notice` (when given) gets one line that
// names the journal and what of it was ignored: its parts are then sent again.
void foldInto(PersistedUploadState& record, std::string_view recordBytes,
              const std::filesystem::path& sessionDirectory,
              const std::function<void(const std::string&)>& notice = {});

// Removes the folder's journal, once a record holding all it said was
// written whole. Throws FileWriteError when it is there and cannot be removed.
void discard(const std::filesystem::path& sessionDirectory);

}  // namespace UploadStateJournal

// Writes one folder's upload record as an upload goes on: whole at each step
// of the upload, a journal line for each confirmed part between them, and
// whole again once the journal has grown to the record's own size, so the
// journal never costs more to read than the record and the writes of an
// upload stay in proportion to its parts.
class UploadStateWriter final {
public:
    explicit UploadStateWriter(std::filesystem::path sessionDirectory);

    // Replaces the record atomically and removes the journal. Throws
    // FileWriteError or JSONEncodingError, leaving the previous record as it
    // was.
    void save(const PersistedUploadState& record);

    // Records that `part` of `object`, both held by `record` and already
    // marked confirmed there with its ETag, was confirmed at
    // `record.updatedAt`: synced to disk before it returns. Throws
    // FileWriteError or JSONEncodingError; after a failure the journal is not
    // appended to again until the next save.
    void confirm(const PersistedUploadState& record, const PersistedObject& object, const PersistedPart& part);

private:
    void append(const std::string& line);

    std::filesystem::path sessionDirectory;
    // The record file last written whole: what the journal extends.
    std::string recordSHA256;
    std::size_t recordBytes = 0;
    FileDescriptor journal;
    std::size_t journalBytes = 0;
};
