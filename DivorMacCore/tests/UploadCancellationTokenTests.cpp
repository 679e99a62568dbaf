#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "DivorMacCore/ControlPlane/UploadCancellationToken.h"

TEST(UploadCancellationToken, CancelFromAnotherThreadIsSeenAndNeverCleared) {
    const auto token = std::make_shared<UploadCancellationToken>();
    EXPECT_FALSE(token->isCancelled());
    std::atomic<bool> seen = false;
    std::thread worker([token, &seen] {
        while (!token->isCancelled()) std::this_thread::yield();
        seen = true;
    });
    token->cancel();
    worker.join();
    EXPECT_TRUE(seen);
    token->cancel();
    EXPECT_TRUE(token->isCancelled());
}
