/*
 * Builds full consent policies for tests in the long wording, by filling a ConsentPolicy::Body and
 * moving it into the ConsentPolicy constructor. One builder leaves the data location, licence,
 * compensation and signature fields at their defaults, while the other sets them. The third
 * function starts from a finished policy and edits a copy, so the caller's object stays as it was.
 */
#include "DivorTestSupport/ConsentPolicyFixture.h"

namespace ConsentPolicyFixture {

ConsentPolicy fixtureForTesting(const std::string& version) {
    ConsentPolicy::Body body;
    body.version = version;
    body.purpose = "用于训练个性化及通用眼动模型。";
    body.uploadedArtifacts = {
        "video.mp4（采集期间的原始面部视频）",
        "labels.csv（每帧的注视目标坐标）",
        "config.json（采集参数与设备信息）",
        "manifest.json（文件校验与采集器版本）",
    };
    // This id has to match the id of an entry in the options below; change the two together.
    body.retentionDefaultID = "one_year_max";
    body.retentionOptions = {
        {"one_year_max", "最长保留一年", "原始采集数据最长不超过最后一次使用 Zoruzo 后一年。", ""}};
    body.deletionDescription = "收到邮件删除申请后，我们将在 48 小时内删除云端原始采集数据。";
    // Copied from the purpose, so the purpose must already be set at this point.
    body.sharedModelNotice = body.purpose;
    body.requiredAcknowledgements = {
        {"ack_raw_video", "我同意上传本次采集任务中各组的原始面部视频。"},
        {"ack_purpose", "我同意将本次采集任务中的数据用于训练个性化及通用眼动模型。"},
        {"ack_retention", "我同意上述数据保留与删除规则。"},
    };
    return ConsentPolicy(std::move(body));
}

ConsentPolicy v4FixtureForTesting(const std::string& version) {
    ConsentPolicy::Body body;
    body.version = version;
    body.purpose = "用于训练注视模型，包括调整模型结构与多轮重复训练。";
    body.uploadedArtifacts = {
        "video.mp4（采集期间的原始面部视频）",
        "labels.csv（每帧的注视目标坐标）",
        "config.json（采集参数、设备信息与本次条件标签）",
        "manifest.json（文件校验与采集器版本）",
    };
    body.retentionDefaultID = "five_years";
    body.retentionOptions = {{"five_years", "自采集之日起保留五年",
                              "原始采集数据自本次采集之日起保留五年，期满后删除原始视频。", ""}};
    body.deletionDescription = "收到邮件删除申请后，我们将在 30 天内删除仍由我们保存的原始视频与相关文件。";
    body.sharedModelNotice = "本次采集的数据将与其他参与者的数据一并用于训练通用注视模型。";
    body.requiredAcknowledgements = {
        {"ack_raw_video", "我同意采集并上传本次任务中各组的原始面部视频。"},
        {"ack_purpose", "我同意将这些数据用于训练注视模型。"},
        {"ack_cross_border", "我单独同意数据的跨境传输。"},
        {"ack_license", "我同意授予上述永久、不可撤销、可转让的使用许可。"},
        {"ack_identity", "我确认影像中的人是我本人，且已年满 18 周岁。"},
    };
    body.collectingParty = "本项目由 Zoruzo 注视数据采集项目实施。";
    body.dataLocation = "你的原始面部视频由第三方云服务商存储和处理，可能位于你所在国家或地区之外。";
    body.licenseGrant = "在收到约定报酬后，你授予本项目负责人一项永久的、不可撤销的许可。";
    body.compensation = "完成全部规定组数并通过质量验收后，你将获得约定报酬。";
    body.signature =
        ConsentPolicy::SignatureRequirement{true, true, true, "我已阅读并理解上述全部内容，以下签名代表我本人同意。"};
    return ConsentPolicy(std::move(body));
}

ConsentPolicy replacingPurposeForTesting(const ConsentPolicy& policy, const std::string& purpose) {
    ConsentPolicy copy = policy;
    // Writes into the finished body and bypasses the constructor, which is why the hash stays
    // behind. The shared model notice keeps its old text too, even where it began as a copy of the
    // purpose.
    copy.body.purpose = purpose;
    return copy;
}

}  // namespace ConsentPolicyFixture
