#pragma once
// Texts of the participant application's own failures: the blocking page
// when collection must not start or go on, and the retry notices of passing
// server trouble. Each is built in the language of the moment of the call.
#include <string>

namespace Copy::Launch {

// The control-plane address is missing or not acceptable.
std::string unsafeControlPlane();
// The saved progress could not be read or saved.
std::string persistence();
// The server's participant, batch or plan contradicts the saved task.
std::string taskConflict();
// The server's answer holds no task for the participant.
std::string taskAbsent();
// The server's profile contradicts the saved campaign.
std::string profileConflict();
// Passing trouble with a campaign saved: back to the task overview.
std::string workspaceRetry();
// Passing trouble without a campaign: back to the identity page.
std::string identityRetry();
// Failing closed at the stages "identity", "session" and "consent".
std::string identityFailed();
std::string sessionFailed();
std::string consentFailed();
// The campaign was removed since this copy read it, as signing out in
// another copy of the application does: sign in again.
std::string signedOutElsewhere();
// The participant declined the consent.
std::string consentDeclined();
// A library collection needs cannot be opened, or opens without `function`
// (empty when it does not open): its file, that function, and the Debian
// package that brings it.
std::string missingLibrary(const std::string& fileName, const std::string& packageName,
                           const std::string& function = {});
// The command in that text that reinstalls the package, as it is typed.
std::string reinstallCommand(const std::string& packageName);

}  // namespace Copy::Launch
