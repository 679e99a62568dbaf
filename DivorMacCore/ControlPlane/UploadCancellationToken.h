#pragma once
// Shared between the interface and one running upload or control-plane call:
// the interface cancels, the running work asks. Any thread may call either.
// Nothing clears the flag, so a token serves exactly one run.
#include <mutex>

class UploadCancellationToken final {
public:
    void cancel();
    bool isCancelled() const;

private:
    mutable std::mutex lock;
    bool cancelled = false;
};
