/*
 * Holds the fixed wording of the consent page, each text as a Chinese and an English half handed
 * to pick. The choice is made on each call, so a string already placed in a label keeps its
 * language until the page asks again. Several sentences quote a button or point to something above
 * or below them, so they depend on other texts here and on the order in which
 * ConsentDocument::build lays out the page. Change both halves together.
 */
#include "DavivEruZiv/Onboarding/ConsentPageCopy.h"

#include "DavivEruZiv/Copy/Copy.h"

namespace Copy::ConsentPage {

std::string title() { return pick("开始前，请确认", "Before we start"); }

std::string declineButton() { return pick("不同意，退出", "Decline and quit"); }

std::string acceptButton() { return pick("同意并继续", "Agree and continue"); }

// Serves both as the status line before an accept and as the answer to a refused one, so it has to
// read well in both places; drawingMissing does too.
std::string nameMissing() { return pick("请填写真实姓名。", "Enter your legal name."); }

std::string drawingMissing() { return pick("请签名。", "Add your signature."); }

// Used for a refusal only; while boxes are still open, the status line shows the progress count
// instead.
std::string acknowledgementsMissing() {
    return pick("请勾选全部确认项后再继续。", "Tick every acknowledgement before continuing.");
}

// Covers an invalid drawing and one that is too large. It quotes the label of clearButton in both
// languages, so renaming that button means changing this text.
std::string signatureUnusable() {
    return pick("签名图片无法使用，请点“重签”后重新签名。",
                "The signature image could not be used. Choose Clear and sign again.");
}

std::string documentTooLong() {
    return pick("服务器发来的同意书过长，无法显示，因此采集不会开始。请联系为你安排采集的同事。",
                "The consent document sent by the server is too long to be shown, so the collection will not "
                "start. Contact whoever arranged the collection.");
}

// The Chinese half quotes declineButton word for word and the English one uses its first word;
// keep them in step.
std::string cannotAcceptAsIssued() {
    return pick("这份同意书无法按当前内容接受，请选择“不同意，退出”并联系为你安排采集的同事。",
                "This consent document cannot be accepted as issued. Decline and contact whoever arranged the "
                "collection.");
}

// U+1F4F9 VIDEO CAMERA
std::string collectedTitle() { return pick("\U0001F4F9 采集内容", "\U0001F4F9 What is collected"); }

// Fixed text that does not follow the policy's artifact list, which the card shows beneath it.
std::string collectedSummary() {
    return pick("本次任务将按分配给你的采集卡逐组完成。每组会采集面部视频与屏幕注视位置，并上传至 Zoruzo "
                "安全存储；具体组数以任务页为准。",
                "You will complete the task cards assigned to you. Each records facial video and on-screen gaze "
                "positions and uploads them to Zoruzo's secure storage; the task page shows your exact number of "
                "sessions.");
}

// U+1F3AF DIRECT HIT
std::string useTitle() { return pick("\U0001F3AF 数据用途", "\U0001F3AF Data use"); }

std::string useSummary() {
    return pick("与其他参与者的数据一起用于训练通用注视模型。",
                "Used with data from other participants to train general-purpose gaze models.");
}

// U+1F5D1 WASTEBASKET, without a variation selector
std::string retentionTitle() { return pick("\U0001F5D1 保留与删除", "\U0001F5D1 Retention and deletion"); }

// Names no period of its own and defers to the policy, so it cannot contradict the server's terms.
// "Below" holds because card puts the policy's wording under the summary.
std::string retentionSummary() {
    return pick("你可按下方同意书原文提供的方式申请删除数据；保留期限、处理时限和适用条件均以本次服务器下发并显示的同意书原"
                "文为准。",
                "You may request deletion using the method stated in the policy below. The displayed "
                "server-provided policy governs retention, processing time, and applicable conditions.");
}

// U+1F4C4 PAGE FACING UP
std::string partyTitle() { return pick("\U0001F4C4 主体、跨境与授权", "\U0001F4C4 Party, transfer and licence"); }

std::string partySummary() {
    return pick("以下内容需要你单独知悉并同意。", "You are asked to acknowledge each of these separately.");
}

// Shared by all cards; it marks where the fixed explanation ends and the server's wording begins.
std::string policyCaption() { return pick("同意书原文", "The policy itself"); }

std::string collectingPartyRow() { return pick("采集方", "Who is collecting"); }

std::string dataLocationRow() { return pick("数据存放与跨境传输", "Storage and cross-border transfer"); }

std::string licenseGrantRow() { return pick("授权许可", "Licence granted"); }

std::string compensationRow() { return pick("报酬", "Compensation"); }

std::string agreeHeading() { return pick("我已阅读并同意上述内容", "I have read and agree to the above"); }

// States the rule evaluate applies: the accept button stays disabled until ticked equals total.
std::string agreeInstruction() {
    return pick("请逐条确认；全部勾选后才能开始采集。",
                "Confirm each point; all of them must be ticked before the collection can start.");
}

// U+270D WRITING HAND with U+FE0F
std::string signHeading() { return pick("\u270D\uFE0F 签署", "\u270D\uFE0F Sign"); }

std::string legalNameLabel() { return pick("真实姓名", "Legal name"); }

std::string legalNamePlaceholder() { return pick("请输入你的真实姓名", "Enter your legal name"); }

std::string drawingLabel() { return pick("手写签名", "Handwritten signature"); }

// Relies on the pad being placed directly after this hint.
std::string drawingHint() {
    return pick("在下面的方框里用触控板或鼠标签名。", "Sign in the box below with your trackpad or mouse.");
}

std::string clearButton() { return pick("重签", "Clear"); }

std::string drawnSignatureNote() {
    return pick("这是手写签名图片，不是带 CA 证书的数字签名。",
                "This is a drawn signature image, not a CA-backed digital signature.");
}

// Both languages share the ASCII colon and space. The hash is inserted as given, so the caller
// converts it for display first.
std::string hashLine(const std::string& hash) { return pick("内容校验值", "Policy hash") + ": " + hash; }

}  // namespace Copy::ConsentPage
