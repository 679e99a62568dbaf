#pragma once
// The bytes of the one file a file store keeps its record in (the collection
// token's, a collection's, the campaign's), read so that the store can tell
// a record that will never read from one that may read at the next attempt.
// Never blocks: a FIFO is refused, not opened for reading. Any thread.
#include <filesystem>
#include <optional>
#include <string>

namespace StoredRecordFile {

// None when no file is there. A file that fails alike at every read (a
// link, a folder, a FIFO, a device, one larger than such a record ever is)
// is CollectionTokenStoreError::Unreadable; a read that may pass (an I/O
// error, a refused open or look) is Unreadable with `mayPass`. The texts
// name the file and why, never its bytes.
std::optional<std::string> read(const std::filesystem::path& file);

}  // namespace StoredRecordFile
