#pragma once
// A recording that never ended: the participant application crashed or was
// killed while recording, so its session folder keeps what was written until
// then and a partial configuration that still says "recording". No finish
// step will ever judge, report or set aside such a folder, and no scanner
// takes it up (it has no final verdict, no upload record and no marker); the
// next launch has to. Synchronous and stateless; any thread; nothing here
// throws: a damaged folder is simply not one.
#include <filesystem>
#include <vector>

namespace InterruptedRecordingScanner {

// A folder named after its collection, whose partial configuration names the
// same collection, carries the participant's task and still says
// "recording", and that has no config.json, upload record or pending-upload
// marker. So is one that a crash left before its partial configuration was
// written: named as the control plane names collections ("col_" and 16
// hexadecimal digits), holding labels.csv with its header alone (or the
// cut-short temporary of that first write) and nothing but timing.csv and
// cut-short temporaries besides. A recording still running
// in another process looks the same: the caller must hold the folder's lock
// before acting on it.
bool isInterrupted(const std::filesystem::path& folder);

// Every such folder under <dataRoot>/sessions, in the listing's order.
std::vector<std::filesystem::path> candidates(const std::filesystem::path& dataRoot);

}  // namespace InterruptedRecordingScanner
