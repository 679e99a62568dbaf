/*
 * Server status text that parses to no upload state refuses the deletion.
 */
#include "DivorMacCore/Upload/UploadOutcome.h"

bool UploadOutcome::localRawDeletionAllowed() const {
    const auto reported = uploadStateFromRawValue(serverStatus);
    return reported && allowsLocalRawDeletionPrompt(*reported);
}
