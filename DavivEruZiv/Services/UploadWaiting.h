#pragma once
// The rule for what waits for upload, read from one moment of the upload
// coordinator: a queued session is held for review when its upload stopped
// for a cause that is never retried by itself, awaits a sign-in when its
// credential was refused, and otherwise uploads; a folder whose recording
// belongs to another collection is set aside, never counted. A sessions
// folder that cannot be listed may hold a recording. Pure; any thread.
#include "DavivEruZiv/Services/UploadActivitySnapshot.h"
#include "DivorMacCore/Upload/WaitingUploads.h"

namespace UploadWaiting {

// `eventsWait`: client events still wait for delivery.
WaitingUploads of(const UploadActivitySnapshot& uploads, bool eventsWait);

// The stop of a folder whose recording belongs to another collection: the
// folder stays on disk, and nothing counts it as waiting.
bool isOfAnotherCollection(const UploadProblem& problem);

}  // namespace UploadWaiting
