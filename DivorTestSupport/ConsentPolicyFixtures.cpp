/*
 * Builds the two short-worded consent policies, each by filling a new body and handing it to the
 * ConsentPolicy constructor. The versions are fixed in the code and no state is kept, so repeated
 * calls give the same content. InMemoryControlPlane installs the five-year one as its policy.
 */
#include "DivorTestSupport/ConsentPolicyFixtures.h"

namespace ConsentPolicyFixtures {

ConsentPolicy v3() {
    ConsentPolicy::Body body;
    body.version = "2026-07-31.v3";
    body.purpose = "用于训练个性化及通用眼动模型。";
    body.uploadedArtifacts = {"video.mp4（原始面部视频）"};
    body.retentionDefaultID = "one_year_max";
    body.retentionOptions = {{"one_year_max", "最长保留一年", "最长不超过最后一次使用 Zoruzo 后一年。", ""}};
    body.deletionDescription = "收到申请后 48 小时内删除。";
    // Reads the purpose set above, so the order of these assignments matters.
    body.sharedModelNotice = body.purpose;
    body.requiredAcknowledgements = {
        {"ack_raw_video", "我同意上传原始面部视频。"},
        {"ack_purpose", "我同意用于训练眼动模型。"},
        {"ack_retention", "我同意保留与删除规则。"},
    };
    return ConsentPolicy(std::move(body));
}

ConsentPolicy v4() {
    ConsentPolicy::Body body;
    body.version = "2026-08-22.v4";
    body.purpose = "用于训练注视模型，包括调整模型结构与多轮重复训练。";
    body.uploadedArtifacts = {"video.mp4（原始面部视频）"};
    // Names the one option below by its id; the two strings have to stay equal.
    body.retentionDefaultID = "five_years";
    body.retentionOptions = {{"five_years", "自采集之日起保留五年", "自本次采集之日起保留五年，期满后删除原始视频。", ""}};
    body.deletionDescription = "收到申请后 30 天内删除。";
    body.sharedModelNotice = "与其他参与者的数据一并用于训练通用注视模型。";
    body.requiredAcknowledgements = {
        {"ack_raw_video", "我同意采集并上传原始面部视频。"},
        {"ack_purpose", "我同意用于训练注视模型。"},
        {"ack_cross_border", "我单独同意数据的跨境传输。"},
        {"ack_license", "我同意授予上述使用许可。"},
        {"ack_identity", "我确认影像中的人是我本人。"},
    };
    body.collectingParty = "本项目由 Zoruzo 注视数据采集项目实施。";
    body.dataLocation = "数据可能存储于你所在国家或地区之外。";
    body.licenseGrant = "你授予一项永久的、不可撤销的许可。";
    body.compensation = "完成后你将获得约定报酬。";
    // A plane holding this policy asks for a signer name and a drawn signature before it records
    // consent.
    body.signature = ConsentPolicy::SignatureRequirement{true, true, true, "我已阅读并理解上述全部内容。"};
    return ConsentPolicy(std::move(body));
}

}  // namespace ConsentPolicyFixtures
