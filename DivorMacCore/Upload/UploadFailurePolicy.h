#pragma once
// Whether a failed upload is simply tried again later or needs the
// participant to sign in again. Only an authorization refusal needs the
// participant; everything else may heal by itself. Pure; any thread.
#include <exception>

enum class UploadFailureAction { retryAutomatically, requireSignIn };

namespace UploadFailurePolicy {

UploadFailureAction action(const std::exception& error);

}  // namespace UploadFailurePolicy
