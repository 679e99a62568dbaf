/*
 * Converts a claimed identity into the credential that token stores keep, and words each
 * onboarding refusal in Chinese or English. Both the exception's own text and later requests for a
 * language go through the one static function, so they cannot drift apart.
 */
#include "DivorMacCore/ControlPlane/OnboardingIdentity.h"

// The values go by position, so their order must follow CollectionToken's. The first three are all
// strings, and swapping them would still compile.
CollectionToken OnboardingIdentity::token() const {
    return {collectionToken, collectionID, maskedLabel, expiresAt, existingConsent, task};
}

// The base class is initialised before the member, so the text is made from value_ before it is
// moved away.
OnboardingError::OnboardingError(Case value_)
    : std::runtime_error(localizedDescription(value_, true)), value(std::move(value_)) {}

std::string OnboardingError::localizedDescription(bool isChinese) const {
    return localizedDescription(value, isChinese);
}

std::string OnboardingError::localizedDescription(const Case& value, bool isChinese) {
    // The visitor needs an overload for each alternative of Case; adding an alternative without
    // one stops the build.
    struct Texts {
        bool isChinese;
        std::string operator()(const NotEligible&) const {
            return isChinese ? "这个邮箱不在本次采集的邀请名单内。请联系为您安排采集的同事确认应当使用哪个邮箱。"
                             : "This email address is not on the invitation list for this collection. Ask whoever "
                               "arranged the collection which address to use.";
        }
        std::string operator()(const Locked& locked) const {
            // Without a wait from the server no number is shown; a wait of 0 still reads as 0
            // seconds.
            if (!locked.retryAfterSeconds) {
                return isChinese ? "尝试次数过多，请稍后再试。" : "Too many attempts. Try again later.";
            }
            const std::string seconds = std::to_string(*locked.retryAfterSeconds);
            return isChinese ? "尝试次数过多，请在 " + seconds + " 秒后重试。"
                             : "Too many attempts. Try again in " + seconds + " seconds.";
        }
        std::string operator()(const PlanComplete&) const {
            return isChinese ? "本次采集计划已全部完成。" : "This collection plan is complete.";
        }
        std::string operator()(const Server& server) const {
            const std::string status = std::to_string(server.status);
            return isChinese ? "采集服务器拒绝了请求（HTTP " + status + "）。请稍后重试或联系为您安排采集的同事。"
                             : "The collection server refused the request (HTTP " + status +
                                   "). Try again later or contact whoever arranged the collection.";
        }
        std::string operator()(const MalformedEmail&) const {
            return isChinese ? "请输入有效的邮箱地址。" : "Enter a valid email address.";
        }
    };
    return std::visit(Texts{isChinese}, value);
}
