/*
 * Supplies the identity page's texts, most of them by giving a Chinese and an English wording to
 * pick at the moment of the call. Nothing is stored here, so a page already on screen has to fetch
 * its texts again after a language switch, as IdentityWindowController::render does.
 */
#include "DavivEruZiv/Onboarding/IdentityPageCopy.h"

#include "DavivEruZiv/Copy/Copy.h"
#include "DavivEruZiv/Services/ClientSupportInfo.h"

namespace Copy::IdentityPage {

std::string windowTitle() { return pick("验证你的身份", "Verify your identity"); }

std::string confirmHeading() { return pick("确认你的档案", "Confirm your profile"); }

// The English pieces are joined with nothing between them, so the space ending the first one keeps
// "its" and "progress" apart.
std::string emailBody() {
    return pick("输入你受邀时使用的邮箱，用于识别你的采集档案并记录采集进度。",
                "Enter the address you were invited with. It identifies your collection profile and keeps its "
                "progress together.");
}

std::string confirmBody() {
    return pick("这是我们为这个邮箱找到的采集档案。采集数据会归到它名下，请确认是你本人。",
                "This is the profile we found for that address. The collection is filed under it, so confirm it "
                "is you.");
}

std::string continueButton() { return pick("继续", "Continue"); }

std::string confirmButton() { return pick("这是我的档案", "That's me"); }

std::string backButton() { return pick("不是我，换个邮箱", "Not me — use another address"); }

std::string checkForUpdates() { return pick("检查更新", "Check for Updates"); }

std::string footnote() {
    return pick("仅受邀邮箱可用。你的邮箱不会出现在任何数据文件中。",
                "Invited addresses only. Your email never appears in any data file.");
}

std::string claiming() { return pick("正在确认档案…", "Checking your profile…"); }

std::string serverUnreachable() {
    return pick("没能联系上采集服务器。请检查网络后重试。",
                "Could not reach the collection server. Check the network and try again.");
}

// Skips pick because the line is the same in both languages.
std::string versionLine(const std::string& version, const std::string& build) {
    return "Davozu Vuzu Vevar " + ClientSupportInfo::versionAndBuild(version, build);
}

// Uses a domain reserved for examples, so it is nobody's real address.
std::string emailPlaceholder() { return "name@example.org"; }

}  // namespace Copy::IdentityPage
