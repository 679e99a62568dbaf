#pragma once
// The status and profile lines of the consent page.
#include <string>
#include <string_view>

namespace Copy::Consent {

std::string profileLine(std::string_view profile, std::string_view policyVersion);
std::string acknowledgementProgress(long long ticked, long long total);
std::string acknowledgementsComplete(long long total);

}  // namespace Copy::Consent

namespace Copy::ConsentSignature {

std::string nameTooLong(long long limit);

}  // namespace Copy::ConsentSignature
