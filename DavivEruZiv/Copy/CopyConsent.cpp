/*
 * Builds the consent page's status lines and its name-length message from values passed in. Each
 * function asks isChinese on the call and keeps nothing, so a later language change shows only
 * once the text is built again. The counts and limits are printed as given, with no check.
 */
#include "DavivEruZiv/Copy/CopyConsent.h"

#include "DavivEruZiv/Copy/Copy.h"

namespace Copy::Consent {

std::string profileLine(std::string_view profile, std::string_view policyVersion) {
    if (Copy::isChinese()) return "档案：" + std::string(profile) + " · 政策 " + std::string(policyVersion);
    return "Profile: " + std::string(profile) + " · Policy " + std::string(policyVersion);
}

// With ticked 2 and total 5 the English text starts "2 of 5 confirmed". It does not switch wording
// when the two are equal; the caller then has to use acknowledgementsComplete.
std::string acknowledgementProgress(long long ticked, long long total) {
    const std::string t = std::to_string(ticked);
    const std::string n = std::to_string(total);
    if (Copy::isChinese()) return "已勾选 " + t + "/" + n + " 项确认；全部勾选后才能开始采集。";
    return t + " of " + n + " confirmed; tick them all to start the collection.";
}

std::string acknowledgementsComplete(long long total) {
    const std::string n = std::to_string(total);
    if (Copy::isChinese()) return "已勾选全部 " + n + " 项确认，可以开始采集。";
    return "All " + Copy::counted(total, "point", "points") + " confirmed — the collection can start.";
}

}  // namespace Copy::Consent

namespace Copy::ConsentSignature {

std::string nameTooLong(long long limit) {
    const std::string n = std::to_string(limit);
    if (Copy::isChinese()) return "姓名不能超过 " + n + " 个字符。";
    return "The name may be at most " + n + " characters.";
}

}  // namespace Copy::ConsentSignature
