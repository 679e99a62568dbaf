/*
 * Sets and reads one flag under a mutex; setting it twice changes nothing.
 */
#include "DivorMacCore/ControlPlane/UploadCancellationToken.h"

void UploadCancellationToken::cancel() {
    const std::lock_guard guard(lock);
    cancelled = true;
}

bool UploadCancellationToken::isCancelled() const {
    const std::lock_guard guard(lock);
    return cancelled;
}
