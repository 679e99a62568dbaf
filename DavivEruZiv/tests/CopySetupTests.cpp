/*
 * Checks the texts shown while a session is being prepared: headings, requirements, field help,
 * limits and button labels. The tests build small cards with card(), pass them to functions in
 * Copy::Setup and compare the results in both languages through expectBothLanguages. Table rows
 * hold lambdas, so a text is built when the row is called, under the language in force then, and
 * not while the table is being written. Lists go through joinedLines first, so their order and
 * length are compared too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DavivEruZiv/Copy/CopySetup.h"
#include "DivorMacCore/Campaign/TaskSchedule.h"
#include "DivorMacCore/Protocol/SessionCard.h"
#include "LanguageScope.h"

namespace {

// Titles and purpose are the same for every card, so a differing result comes from the code,
// group, position or target. A caller that passes {} for the group gets a value-initialised
// SessionDayGroup and not the default day1, so use {} only where the text does not depend on the
// day.
SessionCard card(SessionCode code, SessionDayGroup group = SessionDayGroup::day1, int orderIndex = 1,
                 LabelValues target = {}) {
    SessionCard c{};
    c.code = code;
    c.dayGroup = group;
    c.orderIndex = orderIndex;
    c.titleChinese = "标题";
    c.titleEnglish = "Title";
    c.purposeChinese = "看清双眼";
    c.purposeEnglish = "Both eyes in view";
    c.target = std::move(target);
    return c;
}

// Both languages of a list, joined one item a line so a table can hold it.
std::string joinedLines(const std::vector<std::string>& items) {
    std::string text;
    // The newline follows each item, the last one too: "a" and "b" give a, newline, b, newline,
    // which is why the expected texts below end in a line break. An empty list gives an empty
    // text.
    for (const auto& item : items) text += item + "\n";
    return text;
}

}  // namespace

// S2 and S4 have fixed numbers within day 2, whatever orderIndex says: S2 at position 6 is still
// Session 1, and S4 at position 3 is Session 2. S1 and S5 show orderIndex itself. S8 shows no
// number, so its position 8 must not appear in the text.
TEST(CopySetup, SessionMetaNumbersBySessionNotByPlanPosition) {
    using Copy::Setup::sessionMeta;
    expectBothLanguages({
        {"S2 is the first of day 2 wherever it stands",
         [] { return sessionMeta(card(SessionCode::s2, SessionDayGroup::day2, 6)); }, "第 2 天 · 第 1 组",
         "Day 2 · Session 1"},
        {"S4 is the second of day 2", [] { return sessionMeta(card(SessionCode::s4, SessionDayGroup::day2, 3)); },
         "第 2 天 · 第 2 组", "Day 2 · Session 2"},
        {"S5 takes its plan position", [] { return sessionMeta(card(SessionCode::s5, SessionDayGroup::day2to3, 3)); },
         "第 2～3 天 · 第 3 组", "Day 2–3 · Session 3"},
        {"S1 takes its plan position", [] { return sessionMeta(card(SessionCode::s1, SessionDayGroup::day1, 1)); },
         "第 1 天 · 第 1 组", "Day 1 · Session 1"},
        {"S8 is the final session without a number",
         [] { return sessionMeta(card(SessionCode::s8, SessionDayGroup::day2to3, 8)); }, "第 2～3 天 · 最后一组",
         "Day 2–3 · Final session"},
    });
}

// S8 has its own subtitle and confirmation because it has no assigned label, while the note
// placeholder gives it the general text; there S4 and S7 are the special cases. A card that is
// special for one function need not be for another.
TEST(CopySetup, CardLevelTexts) {
    using namespace Copy::Setup;
    // The preview text ends with the same hint as copyHint in the diagnostics texts, on a line of
    // its own, so rewording that hint means changing the expected text in both places.
    expectBothLanguages({
        {"formal plan has a name", [] { return planLine("formal-v1"); }, "任务方案：正式采集 v1",
         "Plan: formal collection v1"},
        {"other plans unchanged", [] { return planLine("pilot-v2"); }, "任务方案：pilot-v2", "Plan: pilot-v2"},
        {"one session is one", [] { return sidebarGroupLabel(SessionDayGroup::day1, 1); }, "第 1 天（1 组）",
         "Day 1 (1 session)"},
        {"day 2 to 3", [] { return sidebarGroupLabel(SessionDayGroup::day2to3, 4); }, "第 2～3 天（4 组）",
         "Day 2–3 (4 sessions)"},
        {"purpose", [] { return purposeLine(card(SessionCode::s3)); }, "为什么采这一组：看清双眼",
         "Why this session: Both eyes in view"},
        {"preview unavailable names the window's menu bar", [] { return previewUnavailable(); },
         "暂时无法显示预览。准备本组时会再次打开摄像头。\n如需反馈，可点击页面上的“复制诊断信息”；或从窗口菜单栏“诊断 → 复制诊断信息”复制。",
         "The preview is unavailable. Preparing the session opens the camera again.\nUse Copy diagnostics on the page when "
         "available, or choose Diagnostics → Copy diagnostic information in the window's menu bar."},
        {"prepare to fill", [] { return prepareToFill(SessionCode::s6); }, "点击下方“准备 S6”后，按摄像头预览填写本组实际情况。",
         "Choose Prepare S6 below, then describe the actual conditions using the camera preview."},
        {"S8 subtitle", [] { return assignmentSubtitle(card(SessionCode::s8)); }, "S8 不指定具体标签，只保留真实使用与安全底线。",
         "S8 assigns no specific label; only real-use and safety requirements apply."},
        {"other subtitle", [] { return assignmentSubtitle(card(SessionCode::s7)); },
         "这些是任务卡或轮换表分配的要求，参与者不能自行改成另一条件。",
         "These requirements come from the task card or rotation table and cannot be changed by the participant."},
        {"S8 confirmation", [] { return acknowledgeTitle(card(SessionCode::s8)); },
         "我已对照预览确认以上选择符合此刻真实状态，双眼清楚可见，可以开始采集。",
         "I have checked the preview and confirm these choices match the current conditions, both eyes are clear, and "
         "collection can begin."},
        {"other confirmation", [] { return acknowledgeTitle(card(SessionCode::s1)); },
         "我已阅读本次目标条件，并对照预览确认当前状态与填写内容准确，可以开始采集。",
         "I have read the assigned conditions and checked the preview. The current conditions and answers are accurate, "
         "and collection can begin."},
        {"S4 note", [] { return notePlaceholder(card(SessionCode::s4)); }, "例如：S3 为上午，本次为晚上",
         "For example: S3 was in the morning and this session is in the evening"},
        {"S7 note", [] { return notePlaceholder(card(SessionCode::s7)); }, "可补充说明本次实际执行的姿态或距离",
         "Optionally describe the posture or distance used in this session"},
        {"S8 note is the general one", [] { return notePlaceholder(card(SessionCode::s8)); },
         "如有需要，请补充本次采集的实际情况", "Optionally add relevant details about this session"},
        {"retry", [] { return retryCardButton(card(SessionCode::s3)); }, "重新准备 S3", "Prepare S3 again"},
    });
}

// The state picks the label, and the card's code appears only when the card is available: S5 gives
// "Prepare S5". A locked card does not name the card it waits for, here S4; that is left to
// lockReason in Copy::Task. A completed state reads as the whole plan being done.
TEST(CopySetup, OverviewButtonFollowsTheState) {
    using Copy::Setup::overviewButton;
    const CardCompletion done("S2", 1, "c-1", {}, {}, "UTC", "2026-01-01", {}, {});
    expectBothLanguages({
        {"available", [] { return overviewButton(card(SessionCode::s5), SessionCardState::available()); }, "准备 S5",
         "Prepare S5"},
        {"locked", [] {
             return overviewButton(card(SessionCode::s5),
                                   SessionCardState::locked(SessionCardLock::earlierCard(SessionCode::s4)));
         },
         "尚未开放", "Not available yet"},
        {"completed names no card",
         [done] { return overviewButton(card(SessionCode::s2), SessionCardState::completed(done)); }, "全部任务已完成",
         "All tasks complete"},
    });
}

// A list joins fixed items of the card with items made from its target, and the card decides which
// come first. S1 and S3 put the fixed items first; S5, S6 and S7 put the target's fields first. S2
// and S4 are tried with an empty target, which leaves the fixed items alone, and S8 ignores its
// target.
TEST(CopySetup, TargetRequirementsOrderByCard) {
    using Copy::Setup::targetRequirements;
    // Traced for S5 in English: the stored lighting value is turned into its title, giving
    // "Lighting: Light from the left", and the fixed line about strong light follows. The S6 value
    // has no English title, so it stays Chinese after an English caption instead of being dropped.
    expectBothLanguages({
        {"S5: field items first",
         [] { return joinedLines(targetRequirements(card(SessionCode::s5, {}, 1, {{LabelField::lighting, "左侧光"}}))); },
         "光照方向：左侧光\n光线不能强烈直射眼睛\n", "Lighting: Light from the left\nLight must not shine strongly into the eyes\n"},
        {"S1: card items first, fields in declaration order",
         [] {
             // The target is written with hingeAngle before environment, but the expected lines
             // have the environment first: the order follows the declaration of LabelField, not
             // the order in which a target was filled.
             return joinedLines(targetRequirements(card(SessionCode::s1, {}, 1,
                                                  {{LabelField::hingeAngle, "中"}, {LabelField::environment, "家庭"}})));
         },
         "安静的室内环境\n环境：家庭\n开合角：中\n", "Quiet indoor environment\nEnvironment: Home\nHinge angle: Medium\n"},
        {"S3: two card items then fields",
         [] { return joinedLines(targetRequirements(card(SessionCode::s3, {}, 1, {{LabelField::distance, "近"}}))); },
         "与 S1 至少间隔 20 分钟\n标准室内环境\n距离：近\n",
         "At least 20 minutes after S1\nStandard indoor environment\nDistance: Close\n"},
        {"S4", [] { return joinedLines(targetRequirements(card(SessionCode::s4))); },
         "与 S2 至少间隔 20 分钟\n与 S3 跨日或处于不同时间段\n",
         "At least 20 minutes after S2\nOn another day from S3 or in a different time period\n"},
        {"S2", [] { return joinedLines(targetRequirements(card(SessionCode::s2))); }, "必须与 S1 不同日历日\n",
         "Must be on a different calendar day from S1\n"},
        {"S6: a value without a title stays as it is",
         [] { return joinedLines(targetRequirements(card(SessionCode::s6, {}, 1, {{LabelField::exposure, "台灯侧光"}}))); },
         "预览曝光：台灯侧光\n脸部不能大面积变黑\n双眼仍清楚可见\n",
         "Preview exposure: 台灯侧光\nMost of the face must not become dark\nBoth eyes must remain clearly visible\n"},
        {"S7", [] { return joinedLines(targetRequirements(card(SessionCode::s7, {}, 1, {{LabelField::pose, "前倾"}}))); },
         "姿态：前倾\n只执行系统指定的一个变体\n双眼和脸部仍清楚可见\n",
         "Posture: Leaning forward\nPerform only the one variant assigned by the system\nBoth eyes and the face must "
         "remain clearly visible\n"},
        {"S8 lists its own items whatever the target holds, for any computer",
         [] { return joinedLines(targetRequirements(card(SessionCode::s8, {}, 1, {{LabelField::lighting, "偏暗"}}))); },
         "在日常使用这台电脑的真实位置完成\n使用自然背景和自然坐姿\n不人为制造困难光照或姿态\n双眼仍需清楚可见\n所有标签填写完整\n",
         "Use the real location where you normally use this computer\nUse a natural background and posture\nDo not "
         "create difficult lighting or posture deliberately\nBoth eyes must remain clearly visible\nComplete every "
         "label\n"},
    });
}

// Lookups are keyed by the stored Chinese values in English as well, so distanceGuideItem("近")
// finds its guide text while the English word "Near" comes back unchanged. hingeMismatchDetail
// takes the required angle first and the chosen one second; swapped, it would tell the participant
// to aim for the wrong angle.
TEST(CopySetup, FieldTextsAndLimits) {
    using namespace Copy::Setup;
    // The count picks singular or plural: 1 gives "1 label remains. Complete it", 3 gives "3
    // labels remain. Complete them". missingFields counts the list as given, so pose, pose,
    // distance makes 3, and a caller that wants distinct fields has to remove duplicates first.
    // noteLimitHint prints its argument, while the 1,000 in customTooLong is part of the text and
    // does not follow a changed limit.
    expectBothLanguages({
        {"near keeps its guide word", [] { return distanceGuideItem("近"); }, "近\n脸部明显偏大", "Near\nFace clearly larger"},
        {"medium", [] { return distanceGuideItem("中"); }, "中\n日常自然坐姿", "Medium\nNatural daily posture"},
        {"far", [] { return distanceGuideItem("远"); }, "远\n脸部明显偏小", "Far\nFace clearly smaller"},
        {"unknown distance unchanged", [] { return distanceGuideItem("Near"); }, "Near", "Near"},
        {"hinge mismatch: titles in English, stored values in Chinese", [] { return hingeMismatchDetail("大", "小"); },
         "本组要求“大”，你填写了“小”。请先调整实际开合角，再重新选择。",
         "This task requires Large; you chose Small. Adjust the hinge first, then select its actual position."},
        {"hinge mismatch with a value outside the table", [] { return hingeMismatchDetail("中", "约 90°"); },
         "本组要求“中”，你填写了“约 90°”。请先调整实际开合角，再重新选择。",
         "This task requires Medium; you chose 约 90°. Adjust the hinge first, then select its actual position."},
        {"note limit in plain digits", [] { return noteLimitHint(1000); }, "最多 1000 个字符。", "Up to 1000 characters."},
        {"note too long", [] { return noteTooLong(1000); }, "备注不能超过 1000 个字符，请删减后再开始。",
         "The note may be at most 1000 characters. Shorten it before starting."},
        {"custom too long keeps its fixed figure", [] { return customTooLong(LabelField::background); },
         "背景最多填写 1000 个字符，请缩短后再开始。",
         "Background may contain up to 1,000 characters. Shorten it before starting."},
        {"environment placeholder", [] { return customPlaceholder(LabelField::environment); }, "请填写你所在的环境",
         "Describe your location"},
        {"any other placeholder", [] { return customPlaceholder(LabelField::lighting); }, "请填写预览中的主要背景",
         "Describe the main background"},
        {"required fields", [] { return requiredFieldCount(9); }, "9 项必填；每次 session 都需要重新确认。",
         "9 required fields; confirm them again for every session."},
        {"one required field", [] { return requiredFieldCount(1); }, "1 项必填；每次 session 都需要重新确认。",
         "1 required field; confirm it again for every session."},
        {"missing counts duplicates",
         [] { return missingFields({LabelField::pose, LabelField::pose, LabelField::distance}); },
         "还有 3 项标签未填写，请根据当前预览完成选择。", "3 labels remain. Complete them from the current preview."},
        {"one missing", [] { return missingFields({LabelField::pose}); }, "还有 1 项标签未填写，请根据当前预览完成选择。",
         "1 label remains. Complete it from the current preview."},
        {"horizontal help", [] { return fieldHelp(LabelField::horizontal); }, "左 / 中 / 右", "Left / Centre / Right"},
        {"note help", [] { return fieldHelp(LabelField::note); }, "仅在本卡要求时填写", "Only when this card requires it"},
    });
}

// Runs over allLabelFields instead of a list written out here, so a field added there without a
// help text fails this test.
TEST(CopySetup, EveryFieldHasHelp) {
    for (const AppLanguage language : {AppLanguage::chinese, AppLanguage::english}) {
        LanguageScope scope(language);
        // EXPECT lets the loop go on after a failure, so a single run names every field that lacks
        // help.
        for (const LabelField field : allLabelFields) EXPECT_FALSE(Copy::Setup::fieldHelp(field).empty()) << rawValue(field);
    }
}

// The first argument is the number of labels still missing, the second whether the confirmation is
// ticked. The ready text may appear only for 0 and true. With 1 and true the verb is singular, "1
// label remains"; with 1 and false the confirmation joins the subject, so it becomes "remain".
TEST(CopySetup, CompletionStatusNamesWhatIsLeft) {
    using Copy::Setup::completionStatus;
    expectBothLanguages({
        {"ready", [] { return completionStatus(0, true); }, "标签已完整，可以开始", "Labels complete. Ready to start."},
        {"only the confirmation", [] { return completionStatus(0, false); }, "请先勾选上面的确认项。",
         "Tick the confirmation above first."},
        {"only labels", [] { return completionStatus(1, true); }, "还差 1 项标签", "1 label remains"},
        {"several labels", [] { return completionStatus(2, true); }, "还差 2 项标签", "2 labels remain"},
        {"both", [] { return completionStatus(3, false); }, "还差 3 项标签与 1 项确认", "3 labels and 1 confirmation remain"},
        {"one label and the confirmation", [] { return completionStatus(1, false); }, "还差 1 项标签与 1 项确认",
         "1 label and 1 confirmation remain"},
    });
}
