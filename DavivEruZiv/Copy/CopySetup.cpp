/*
 * Builds the texts of the session setup page from a card, its state, label fields and counts. Some
 * wording depends on the session code, with S8 treated apart because it assigns no labels, and
 * targetRequirements merges fixed sentences with the card's own targets. Captions and option
 * titles come from Copy::Labels and day names from Copy::Task, so those words are changed there.
 * Nothing is stored or validated here: callers check limits, missing answers and mismatches first,
 * then ask for the matching text.
 */
#include "DavivEruZiv/Copy/CopySetup.h"

#include <utility>

#include "DavivEruZiv/Copy/Copy.h"
#include "DavivEruZiv/Copy/CopyLabels.h"
#include "DavivEruZiv/Copy/CopyTask.h"

namespace Copy::Setup {
namespace {

std::string number(long long value) { return std::to_string(value); }


// Both pointers refer to string literals, which live as long as the program, so a Sentence can be
// copied and returned freely.
struct Sentence {
    const char* chinese;
    const char* english;
};

// Holds the requirements that are fixed for a session code rather than read from the card's
// target. Both languages are returned and the choice is left to targetRequirements. The order
// within a list is the order shown.
std::vector<Sentence> cardItems(SessionCode code) {
    switch (code) {
        case SessionCode::s1: return {{"安静的室内环境", "Quiet indoor environment"}};
        case SessionCode::s2: return {{"必须与 S1 不同日历日", "Must be on a different calendar day from S1"}};
        case SessionCode::s3:
            return {{"与 S1 至少间隔 20 分钟", "At least 20 minutes after S1"},
                    {"标准室内环境", "Standard indoor environment"}};
        case SessionCode::s4:
            return {{"与 S2 至少间隔 20 分钟", "At least 20 minutes after S2"},
                    {"与 S3 跨日或处于不同时间段", "On another day from S3 or in a different time period"}};
        case SessionCode::s5: return {{"光线不能强烈直射眼睛", "Light must not shine strongly into the eyes"}};
        case SessionCode::s6:
            return {{"脸部不能大面积变黑", "Most of the face must not become dark"},
                    {"双眼仍清楚可见", "Both eyes must remain clearly visible"}};
        case SessionCode::s7:
            return {{"只执行系统指定的一个变体", "Perform only the one variant assigned by the system"},
                    {"双眼和脸部仍清楚可见", "Both eyes and the face must remain clearly visible"}};
        case SessionCode::s8:
            // Worded for any computer, not one platform's.
            return {{"在日常使用这台电脑的真实位置完成", "Use the real location where you normally use this computer"},
                    {"使用自然背景和自然坐姿", "Use a natural background and posture"},
                    {"不人为制造困难光照或姿态", "Do not create difficult lighting or posture deliberately"},
                    {"双眼仍需清楚可见", "Both eyes must remain clearly visible"},
                    {"所有标签填写完整", "Complete every label"}};
    }
    // A code without a case has no fixed sentences, so targetRequirements then lists only the
    // card's target fields.
    return {};
}

}  // namespace

// S8 returns before any number is worked out, so its orderIndex is not read and the line ends in
// "Final session".
std::string sessionMeta(const SessionCard& card) {
    const std::string group = Copy::Task::dayGroup(card.dayGroup);
    if (card.code == SessionCode::s8) return group + " · " + Copy::pick("最后一组", "Final session");
    long long n = card.orderIndex;
    // S2 and S4 do not show their orderIndex: they are always numbered 1 and 2 after their day
    // group. An S4 card with orderIndex 4 reads "Session 2", while an S3 card with 3 keeps
    // "Session 3".
    if (card.code == SessionCode::s2) n = 1;
    if (card.code == SessionCode::s4) n = 2;
    if (Copy::isChinese()) return group + " · 第 " + number(n) + " 组";
    return group + " · Session " + number(n);
}

// Only the exact identifier "formal-v1" has a readable name. Another plan, such as "formal-v2", is
// shown by its identifier, so a new plan still displays before it gets a wording here.
std::string planLine(std::string_view plan) {
    std::string shown(plan);
    if (plan == "formal-v1") shown = Copy::pick("正式采集 v1", "formal collection v1");
    if (Copy::isChinese()) return "任务方案：" + shown;
    return "Plan: " + shown;
}

// Chinese uses one form for every count; English hands both noun forms to counted to choose from.
std::string sidebarGroupLabel(SessionDayGroup group, long long count) {
    const std::string c = number(count);
    if (Copy::isChinese()) return Copy::Task::dayGroup(group) + "（" + c + " 组）";
    return Copy::Task::dayGroup(group) + " (" + Copy::counted(count, "session", "sessions") + ")";
}

std::string purposeLine(const SessionCard& card) {
    if (Copy::isChinese()) return "为什么采这一组：" + card.purposeChinese;
    return "Why this session: " + card.purposeEnglish;
}

// Joins two texts that can also be called for separately, with a single newline between them, so
// the diagnostics hint starts on its own line.
std::string previewUnavailable() { return previewUnavailableLine() + "\n" + diagnosticsHint(); }

std::string previewUnavailableLine() {
    // Whether the session can go ahead is known only when the camera is
    // opened again for it.
    return Copy::pick("暂时无法显示预览。准备本组时会再次打开摄像头。",
                      "The preview is unavailable. Preparing the session opens the camera again.");
}

// The wording is the same as Copy::Diagnostics::copyHint and names the same menu path. Keep the
// two in step when the menu or the page button is renamed.
std::string diagnosticsHint() {
    // The diagnostics menu sits in the window's own menu bar here.
    return Copy::pick("如需反馈，可点击页面上的“复制诊断信息”；或从窗口菜单栏“诊断 → 复制诊断信息”复制。",
                      "Use Copy diagnostics on the page when available, or choose Diagnostics → Copy diagnostic "
                      "information in the window's menu bar.");
}

// Quotes the button that overviewButton labels for an available card. If one wording changes, the
// other has to follow, or the participant is told to press a button that is not there.
std::string prepareToFill(SessionCode code) {
    if (Copy::isChinese()) return "点击下方“准备 " + rawValue(code) + "”后，按摄像头预览填写本组实际情况。";
    return "Choose Prepare " + rawValue(code) + " below, then describe the actual conditions using the camera preview.";
}

// Quotes the label from retryCardButton instead, and speaks of a problem shown above, so it fits
// only after a failed preparation.
std::string prepareAgainToFill(SessionCode code) {
    if (Copy::isChinese()) return "请先处理上方提示的问题，再点击下方“重新准备 " + rawValue(code) + "”填写这些项目。";
    return "Fix the problem above, then choose Prepare " + rawValue(code) + " again below to fill these fields.";
}

// The general text says the conditions were assigned and cannot be changed, which would be untrue
// for S8, where no label is assigned.
std::string assignmentSubtitle(const SessionCard& card) {
    if (card.code == SessionCode::s8) {
        return Copy::pick("S8 不指定具体标签，只保留真实使用与安全底线。",
                          "S8 assigns no specific label; only real-use and safety requirements apply.");
    }
    return Copy::pick("这些是任务卡或轮换表分配的要求，参与者不能自行改成另一条件。",
                      "These requirements come from the task card or rotation table and cannot be changed by the "
                      "participant.");
}

// The participant confirms this sentence, so it must be true for the card. S8 has no assigned
// conditions, and its version therefore speaks only of the choices made and the clear view of both
// eyes.
std::string acknowledgeTitle(const SessionCard& card) {
    if (card.code == SessionCode::s8) {
        return Copy::pick("我已对照预览确认以上选择符合此刻真实状态，双眼清楚可见，可以开始采集。",
                          "I have checked the preview and confirm these choices match the current conditions, both "
                          "eyes are clear, and collection can begin.");
    }
    return Copy::pick("我已阅读本次目标条件，并对照预览确认当前状态与填写内容准确，可以开始采集。",
                      "I have read the assigned conditions and checked the preview. The current conditions and "
                      "answers are accurate, and collection can begin.");
}

// The S4 example answers that card's rule of another day or time period than S3; the S7 one asks
// about the variant actually performed.
std::string notePlaceholder(const SessionCard& card) {
    if (card.code == SessionCode::s4) {
        return Copy::pick("例如：S3 为上午，本次为晚上", "For example: S3 was in the morning and this session is in the evening");
    }
    if (card.code == SessionCode::s7) {
        return Copy::pick("可补充说明本次实际执行的姿态或距离", "Optionally describe the posture or distance used in this session");
    }
    return Copy::pick("如有需要，请补充本次采集的实际情况", "Optionally add relevant details about this session");
}

std::string retryCardButton(const SessionCard& card) {
    if (Copy::isChinese()) return "重新准备 " + rawValue(card.code);
    return "Prepare " + rawValue(card.code) + " again";
}

// Completion is tested first, so a state that is both completed and available reads as finished. A
// state that is neither gives "Not available yet".
std::string overviewButton(const SessionCard& card, const SessionCardState& state) {
    if (state.isCompleted()) return Copy::pick("全部任务已完成", "All tasks complete");
    if (state.isAvailable()) {
        if (Copy::isChinese()) return "准备 " + rawValue(card.code);
        return "Prepare " + rawValue(card.code);
    }
    return Copy::pick("尚未开放", "Not available yet");
}

// Compares with the stored Chinese option, whatever the interface language. The newline separates
// the short name from the hint below it. The English names are written here and not taken from the
// Labels table, and an unknown option is returned unchanged.
std::string distanceGuideItem(std::string_view option) {
    if (option == "近") return Copy::pick("近\n脸部明显偏大", "Near\nFace clearly larger");
    if (option == "中") return Copy::pick("中\n日常自然坐姿", "Medium\nNatural daily posture");
    if (option == "远") return Copy::pick("远\n脸部明显偏小", "Far\nFace clearly smaller");
    return std::string(option);
}

// Lists what the participant must meet, joining the code's fixed sentences with one line for each
// target field. In English an S5 card whose lighting target is "左侧光" gives "Lighting: Light from
// the left" and then the sentence about strong light. An S1 card puts its fixed sentence first.
std::vector<std::string> targetRequirements(const SessionCard& card) {
    std::vector<std::string> cardTexts;
    for (const Sentence& sentence : cardItems(card.code)) {
        cardTexts.push_back(Copy::pick(sentence.chinese, sentence.english));
    }
    // S8 is listed by its fixed sentences alone; a target on its card would not be shown.
    if (card.code == SessionCode::s8) return cardTexts;

    std::vector<std::string> fieldTexts;
    const std::string separator = Copy::pick("：", ": ");
    // Going through allLabelFields rather than the target itself gives the lines a fixed field
    // order on each card. Fields without a target are skipped.
    for (const LabelField field : allLabelFields) {
        const auto value = card.target.find(field);
        if (value == card.target.end()) continue;
        fieldTexts.push_back(Copy::Labels::field(field) + separator + Copy::Labels::optionTitle(value->second));
    }

    // For S1 to S4 the fixed sentences lead; for the remaining codes the assigned label values
    // come first.
    const bool cardItemsFirst = card.code == SessionCode::s1 || card.code == SessionCode::s2 ||
                                card.code == SessionCode::s3 || card.code == SessionCode::s4;
    // Only the list chosen to lead is moved from. The reference below picks the opposite one by
    // the same condition, so it still holds its texts when they are appended. Changing one
    // condition without the other would append the emptied list.
    std::vector<std::string> first = cardItemsFirst ? std::move(cardTexts) : std::move(fieldTexts);
    std::vector<std::string>& second = cardItemsFirst ? fieldTexts : cardTexts;
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// Takes both values as stored Chinese options and compares nothing, so the caller must already
// know that they differ. For "大" and "小" the English text says the task requires Large and you
// chose Small; the Chinese one quotes the stored words.
std::string hingeMismatchDetail(std::string_view target, std::string_view actual) {
    if (Copy::isChinese()) {
        return "本组要求“" + std::string(target) + "”，你填写了“" + std::string(actual) + "”。请先调整实际开合角，再重新选择。";
    }
    return "This task requires " + Copy::Labels::optionTitle(target) + "; you chose " +
           Copy::Labels::optionTitle(actual) +
           ". Adjust the hinge first, then select its actual position.";
}

// The limit is passed in here and in noteTooLong; give both the same value, or the hint and the
// error will disagree.
std::string noteLimitHint(long long limit) {
    if (Copy::isChinese()) return "最多 " + number(limit) + " 个字符。";
    return "Up to " + number(limit) + " characters.";
}

std::string fieldHelp(LabelField field) {
    switch (field) {
        case LabelField::environment: return Copy::pick("你此刻所在的位置", "Your current location");
        case LabelField::lighting: return Copy::pick("光线从哪里照来", "Light source");
        case LabelField::exposure: return Copy::pick("拿不准时选正常", "Choose Normal if uncertain");
        case LabelField::distance: return Copy::pick("按脸在预览中的大小", "Based on face size in the preview");
        case LabelField::vertical: return Copy::pick("高 / 中 / 低", "High / Medium / Low");
        case LabelField::horizontal: return Copy::pick("左 / 中 / 右", "Left / Centre / Right");
        case LabelField::pose: return Copy::pick("按此刻实际动作", "Your actual posture now");
        case LabelField::glasses: return Copy::pick("按本次实际状态", "Your actual eyewear now");
        case LabelField::background: return Copy::pick("看预览中的主要背景", "Main background in the preview");
        case LabelField::hingeAngle: return Copy::pick("小 / 中 / 大", "Small / Medium / Large");
        case LabelField::note: return Copy::pick("仅在本卡要求时填写", "Only when this card requires it");
    }
    // A field without a case gets an empty hint instead of a misleading one.
    return "";
}

// Every field other than the environment gets the background wording, so a further field with
// custom text needs its own case here.
std::string customPlaceholder(LabelField field) {
    if (field == LabelField::environment) return Copy::pick("请填写你所在的环境", "Describe your location");
    return Copy::pick("请填写预览中的主要背景", "Describe the main background");
}

// The pronoun has to agree with the number: 1 gives "confirm it again", other counts, 0 included,
// give "confirm them again".
std::string requiredFieldCount(long long count) {
    if (Copy::isChinese()) return number(count) + " 项必填；每次 session 都需要重新确认。";
    return Copy::counted(count, "required field", "required fields") + "; confirm " +
           (count == 1 ? "it" : "them") + " again for every session.";
}

std::string noteTooLong(long long limit) {
    if (Copy::isChinese()) return "备注不能超过 " + number(limit) + " 个字符，请删减后再开始。";
    return "The note may be at most " + number(limit) + " characters. Shorten it before starting.";
}

// Unlike noteTooLong, this text contains the limit itself, written 1000 in Chinese and 1,000 in
// English. A change to the limit must be made in both wordings.
std::string customTooLong(LabelField field) {
    if (Copy::isChinese()) return Copy::Labels::field(field) + "最多填写 1000 个字符，请缩短后再开始。";
    return Copy::Labels::field(field) + " may contain up to 1,000 characters. Shorten it before starting.";
}

// Only the size of the list matters; the fields are not named. One missing field has its own
// English sentence because verb and pronoun both change. An empty list would still be told to
// complete something, so call this only when a field is missing.
std::string missingFields(const std::vector<LabelField>& fields) {
    const auto count = static_cast<long long>(fields.size());
    if (Copy::isChinese()) return "还有 " + number(count) + " 项标签未填写，请根据当前预览完成选择。";
    if (count == 1) return "1 label remains. Complete it from the current preview.";
    return Copy::counted(count, "label", "labels") + " remain. Complete them from the current preview.";
}

// Four outcomes come from two questions: are labels missing, and is the confirmation ticked. With
// 2 missing and no tick the Chinese text reads "还差 2 项标签与 1 项确认"; with the tick the part about the
// confirmation is dropped. Only 0 missing together with a tick says that the session can start.
std::string completionStatus(long long missingCount, bool acknowledged) {
    const std::string m = number(missingCount);
    if (missingCount == 0) {
        if (acknowledged) return Copy::pick("标签已完整，可以开始", "Labels complete. Ready to start.");
        return Copy::pick("请先勾选上面的确认项。", "Tick the confirmation above first.");
    }
    if (acknowledged) {
        if (Copy::isChinese()) return "还差 " + m + " 项标签";
        // The verb is chosen here for one or several labels. The unticked text below always says
        // "remain", since a label and a confirmation together are plural.
        return Copy::counted(missingCount, "label", "labels") + (missingCount == 1 ? " remains" : " remain");
    }
    if (Copy::isChinese()) return "还差 " + m + " 项标签与 1 项确认";
    return Copy::counted(missingCount, "label", "labels") + " and 1 confirmation remain";
}

}  // namespace Copy::Setup
