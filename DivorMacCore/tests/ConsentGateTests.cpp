/*
 * Checks which consent decisions are accepted, which policy documents count as intact and small
 * enough to show, and when an upload may start. Small builders make a policy or a decision that
 * passes, and each case then spoils one or two parts of it. Table-driven cases name the expected
 * ConsentError value or nothing, and the test bodies compare the whole value, so the kind of error
 * and its details both have to match. Since the gate reports a single error, cases with several
 * faults also fix the order of its checks. The last tests cover what the gate leans on: error
 * texts, the stored consent reference, strict base64 and counting characters as a reader sees
 * them.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

#include "DivorMacCore/ControlPlane/ConsentGate.h"
#include "DivorMacCore/Foundation/UserPerceivedText.h"
#include "DivorMacCore/Foundation/WireJSON.h"

namespace {

// EVP_EncodeBlock writes four characters for every three bytes begun, then a terminating NUL, so
// the buffer needs one byte more than the text. For 100 bytes that is 4 * 34 + 1 = 137, and the
// call returns 136.
std::string base64(const std::string& bytes) {
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data()),
                                        static_cast<int>(bytes.size()));
    // The returned length leaves out the NUL. Without this cut the string would end in a zero byte
    // and no longer be strict base64.
    text.resize(static_cast<std::size_t>(written));
    return text;
}

// Only the eight signature bytes are those of a PNG; the rest is filler, so a case that accepts
// this shows that the gate does not decode the image. A size below eight would cut the signature
// itself.
std::string pngOfSize(std::size_t size) {
    std::string bytes("\x89PNG\r\n\x1a\n", 8);
    bytes.resize(size, 'x');
    return bytes;
}

// Builds a policy that passes unless a case changes it. The constructor that takes a body also
// sets the hash computed from that body, so the result is intact. The order of acknowledgementIDs
// matters, because missing ones are reported in policy order.
ConsentPolicy policyWith(std::optional<ConsentPolicy::SignatureRequirement> signature,
                         std::vector<std::string> acknowledgementIDs = {"a", "b", "c"}) {
    ConsentPolicy::Body body;
    body.version = "v2";
    body.purpose = "gaze";
    body.retentionDefaultID = "keep_1y";
    body.retentionOptions = {{"keep_1y", "One year", "d", "t"}, {"keep_3y", "Three years", "d", "t"}};
    for (const auto& id : acknowledgementIDs) body.requiredAcknowledgements.push_back({id, "text " + id});
    body.signature = std::move(signature);
    return ConsentPolicy(body);
}

// The first flag alone demands both a name and a drawing, even with the two specific flags false.
// The next two constants each demand just one of them.
const ConsentPolicy::SignatureRequirement both{true, false, false, "I sign"};
const ConsentPolicy::SignatureRequirement nameOnly{false, true, false, "I sign"};
const ConsentPolicy::SignatureRequirement drawingOnly{false, false, true, "I sign"};

// The defaults satisfy policyWith. The ticked points are in the reverse of the policy's order, so
// each accepted case that uses them also shows that the order of ticking does not matter.
ConsentDecision decision(std::string name, std::string signature, bool accepted = true,
                         std::string retention = "keep_1y", std::vector<std::string> points = {"c", "b", "a"}) {
    return ConsentDecision(accepted, std::move(retention), std::move(points), std::move(name), std::move(signature));
}

// The decision is made by the test that judges it: some carry 270 kB drawings.
struct AcceptanceCase {
    // Becomes the last part of the test's name, so it has to be unique in the table and hold only
    // letters, digits or underscores.
    const char* name;
    ConsentPolicy policy;
    std::function<ConsentDecision()> decision;
    // Empty means that the decision must be accepted.
    std::optional<ConsentError::Case> expected;
};

// GoogleTest finds this overload by argument-dependent lookup. Without it a failure would print
// the raw bytes of the case instead of its name.
void PrintTo(const AcceptanceCase& c, std::ostream* out) { *out << c.name; }

class RequireAcceptance : public testing::TestWithParam<AcceptanceCase> {};

TEST_P(RequireAcceptance, ThrowsTheFirstFailingRuleOnly) {
    const auto& c = GetParam();
    if (!c.expected) {
        EXPECT_NO_THROW(ConsentGate::requireAcceptance(c.decision(), c.policy));
        return;
    }
    try {
        ConsentGate::requireAcceptance(c.decision(), c.policy);
        // Reached only when nothing was thrown. FAIL returns from the test at once, so the
        // comparison below runs only for a real ConsentError; any other exception type fails the
        // test by escaping.
        FAIL() << "accepted";
    } catch (const ConsentError& error) {
        // Compares the details as well as the kind, for instance which acknowledgements are listed
        // as missing.
        EXPECT_EQ(error.value, *c.expected) << error.what();
    }
}

// 136 characters of base64, long enough for one case to break it after 76 characters, as MIME
// encoders do, and expect a refusal.
const std::string validPNG = base64(pngOfSize(100));
// Exactly as long as consentSignerNameLimit allows, so one more letter has to be refused.
const std::string name64(64, 'n');
// The count is in units, not bytes or code points. 64 times the three-byte "李" is 192 bytes, and
// 64 times the woman-with-laptop emoji is 704 bytes and 192 code points, yet both are names of 64
// characters and must pass.
std::string repeated(const std::string& unit, std::size_t count) {
    std::string text;
    for (std::size_t index = 0; index < count; ++index) text += unit;
    return text;
}

// The declined case has every other part wrong too, so refusal to consent must be checked first.
// Name cases show that surrounding white space is removed before counting and that a name of
// nothing else is missing. For drawings, an empty text is missing while a single space is invalid.
// 204800 bytes pass and 204801 do not, but 204801 bytes without the PNG signature are reported as
// invalid, so the signature must be checked before the size.
INSTANTIATE_TEST_SUITE_P(
    Rules, RequireAcceptance,
    testing::Values(
        AcceptanceCase{"DeclinedBeforeAnythingElse", policyWith(both),
                       [] { return ConsentDecision(false, "", {}, "", ""); }, ConsentError::Declined{}},
        AcceptanceCase{"RetentionIdDiffersInCase", policyWith(std::nullopt),
                       [] { return decision("", "", true, "KEEP_1Y"); },
                       ConsentError::UnknownRetentionOption{"KEEP_1Y"}},
        AcceptanceCase{"MissingAcknowledgementsInPolicyOrder", policyWith(std::nullopt),
                       [] { return decision("", "", true, "keep_1y", {"c", "x"}); },
                       ConsentError::MissingAcknowledgements{{"a", "b"}}},
        AcceptanceCase{"NoRequiredAcknowledgements", policyWith(std::nullopt, {}),
                       [] { return decision("", "", true, "keep_3y", {}); }, std::nullopt},
        AcceptanceCase{"RepeatedAndExtraTicksAreFine", policyWith(std::nullopt),
                       [] { return decision("", "", true, "keep_1y", {"a", "a", "z", "c", "b"}); }, std::nullopt},
        AcceptanceCase{"NoSignatureDemand", policyWith(std::nullopt), [] { return decision("", ""); }, std::nullopt},
        AcceptanceCase{"NameOnlyAcceptsEmptyDrawing", policyWith(nameOnly),
                       [] { return decision("李雷", ""); }, std::nullopt},
        AcceptanceCase{"NameOnlyRefusesEmptyName", policyWith(nameOnly), [] { return decision("", validPNG); },
                       ConsentError::MissingSignerName{}},
        AcceptanceCase{"DrawingOnlyAcceptsEmptyName", policyWith(drawingOnly),
                       [] { return decision("", validPNG); }, std::nullopt},
        AcceptanceCase{"RequiredDemandsTheName", policyWith(both), [] { return decision("", validPNG); },
                       ConsentError::MissingSignerName{}},
        AcceptanceCase{"RequiredDemandsTheDrawing", policyWith(both), [] { return decision("Li", ""); },
                       ConsentError::MissingDrawnSignature{}},
        AcceptanceCase{"NameOfSpacesAndLineBreaks", policyWith(nameOnly),
                       [] { return decision(" \n\t\u3000\u2028 ", ""); },
                       ConsentError::MissingSignerName{}},
        AcceptanceCase{"SixtyFourCharactersInsideSpaces", policyWith(nameOnly),
                       [] { return decision("  " + name64 + " \n", ""); }, std::nullopt},
        AcceptanceCase{"SixtyFiveCharacters", policyWith(nameOnly), [] { return decision(name64 + "n", ""); },
                       ConsentError::MissingSignerName{}},
        AcceptanceCase{"SixtyFourIdeographs", policyWith(nameOnly),
                       [] { return decision(repeated("李", 64), ""); }, std::nullopt},
        AcceptanceCase{"SixtyFiveIdeographs", policyWith(nameOnly), [] { return decision(repeated("李", 65), ""); },
                       ConsentError::MissingSignerName{}},
        AcceptanceCase{"CombiningMarksCountOnce", policyWith(nameOnly),
                       [] { return decision(repeated("e\u0301", 64), ""); }, std::nullopt},
        AcceptanceCase{"ComposedEmojiCountOnce", policyWith(nameOnly),
                       [] { return decision(repeated("\U0001F469\u200D\U0001F4BB", 64), ""); }, std::nullopt},
        AcceptanceCase{"SignatureOfOneSpace", policyWith(drawingOnly), [] { return decision("", " "); },
                       ConsentError::InvalidDrawnSignature{}},
        AcceptanceCase{"JPEGIsNotAPNG", policyWith(drawingOnly),
                       [] { return decision("", base64("\xFF\xD8\xFF\xE0 jpeg data")); },
                       ConsentError::InvalidDrawnSignature{}},
        AcceptanceCase{"PNGWrappedOverLines", policyWith(drawingOnly),
                       [] { return decision("", validPNG.substr(0, 76) + "\n" + validPNG.substr(76)); },
                       ConsentError::InvalidDrawnSignature{}},
        AcceptanceCase{"ShorterThanThePNGSignature", policyWith(drawingOnly),
                       [] { return decision("", base64("\x89PNG")); },
                       ConsentError::InvalidDrawnSignature{}},
        AcceptanceCase{"UnpaddedBase64", policyWith(drawingOnly), [] { return decision("", "iVBORw0KGgo"); },
                       ConsentError::InvalidDrawnSignature{}},
        AcceptanceCase{"ExactlyTheLimit", policyWith(drawingOnly),
                       [] { return decision("", base64(pngOfSize(204800))); }, std::nullopt},
        AcceptanceCase{"OneByteOverTheLimit", policyWith(drawingOnly),
                       [] { return decision("", base64(pngOfSize(204801))); },
                       ConsentError::DrawnSignatureTooLarge{}},
        AcceptanceCase{"OverTheLimitWithoutPNGSignature", policyWith(drawingOnly),
                       [] { return decision("", base64(std::string(204801, 'x'))); },
                       ConsentError::InvalidDrawnSignature{}}),
    [](const testing::TestParamInfo<AcceptanceCase>& param) { return std::string(param.param.name); });

// Trimming has to cover the no-break space and the next-line character as well as ASCII white
// space, while the space inside the name stays. The other texts must keep their spaces: option and
// acknowledgement ids are matched exactly, and a padded drawing has to fail as base64.
TEST(ConsentDecision, TrimsOnlyTheSignerName) {
    const ConsentDecision value(true, " keep ", {" a "}, "\u00A0 Li Lei \r\n\u0085", " sig ");
    EXPECT_EQ(value.signerName, "Li Lei");
    EXPECT_EQ(value.retentionOptionID, " keep ");
    EXPECT_EQ(value.acknowledgedPoints, std::vector<std::string>{" a "});
    EXPECT_EQ(value.signaturePNGBase64, " sig ");
}

TEST(ConsentGate, IntegrityHoldsOnlyForTheExactDigest) {
    const ConsentPolicy policy = policyWith(both);
    EXPECT_NO_THROW(ConsentGate::verifyPolicyIntegrity(policy));

    // The hash is a stored field, so changing the body afterwards leaves the old one in place,
    // which is the mismatch wanted here.
    ConsentPolicy edited = policy;
    edited.body.purpose += "!";
    ConsentPolicy upper = policy;
    // The same digest in capitals must fail too, because the comparison is of exact text. The cast
    // to unsigned char is needed since toupper is undefined for negative values.
    for (char& c : upper.hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const auto& bad : {edited, upper}) {
        try {
            ConsentGate::verifyPolicyIntegrity(bad);
            FAIL() << "intact";
        } catch (const ConsentError& error) {
            // The error has to carry the stated hash first and the computed one second; swapping
            // them would make the message misleading.
            EXPECT_EQ(error.value, ConsentError::Case(ConsentError::PolicyHashMismatch{bad.hash, bad.computedHash()}));
        }
    }
}

// A policy whose canonical form is exactly `bytes` long, padded in its
// purpose with short words.
ConsentPolicy policyOfSize(std::size_t bytes) {
    ConsentPolicy policy = policyWith(both);
    // The size without padding. It has to be no larger than the wanted size: the subtraction below
    // is unsigned, so a smaller request would wrap round to a huge number and the loop would
    // hardly end.
    const std::size_t base = ConsentPolicy::canonicalData(policy.body).size();
    // Each added character is plain ASCII and takes one byte in the canonical form, so the total
    // comes out exact. Seven letters and then a space keep the runs short, so the byte limit is
    // met before the limit on unbroken text.
    std::string padding;
    while (padding.size() < bytes - base) padding += padding.size() % 8 == 7 ? ' ' : 'a';
    policy.body.purpose += padding;
    // Built again from the body so that the stated hash fits the padded text.
    return ConsentPolicy(policy.body);
}

// Puts one text into an otherwise small policy, so that a case can reach a single limit through
// the purpose alone.
ConsentPolicy policyWithPurpose(const std::string& purpose) {
    ConsentPolicy policy = policyWith(both);
    policy.body.purpose = purpose;
    return ConsentPolicy(policy.body);
}

// The ids are distinct, ack_0, ack_1 and so on, so the count cannot depend on how repeated ids are
// treated.
std::vector<std::string> acknowledgementIDs(std::size_t count) {
    std::vector<std::string> ids;
    for (std::size_t id = 0; id < count; ++id) ids.push_back("ack_" + std::to_string(id));
    return ids;
}

// Each line ends in a break, the last one too, so the number of lines equals the number of breaks:
// three lines are 21 bytes with three breaks.
std::string textOfLines(std::size_t count) {
    std::string text;
    for (std::size_t line = 0; line < count; ++line) text += "a line\n";
    return text;
}

struct ShowableCase {
    std::string name;
    // A function rather than a policy, so that the document of five megabytes is built only by the
    // test that needs it.
    std::function<ConsentPolicy()> policy;
    // Names the measure that was exceeded, then the value found and the limit. Empty means that
    // the policy may be shown.
    std::optional<ConsentError::PolicyTooLong> refused;
};

void PrintTo(const ShowableCase& c, std::ostream* out) { *out << c.name; }

class PolicyShowable : public testing::TestWithParam<ShowableCase> {};

// The page lays out a document in time that grows with these three
// measures, so bounding them bounds the window's work.
TEST_P(PolicyShowable, BeyondALimitIsRefusedBeforeItIsLaidOut) {
    const ConsentPolicy policy = GetParam().policy();
    if (!GetParam().refused) {
        EXPECT_NO_THROW(ConsentGate::verifyPolicyShowable(policy));
        return;
    }
    try {
        ConsentGate::verifyPolicyShowable(policy);
        ADD_FAILURE() << "shown";
    } catch (const ConsentError& error) {
        // The expected value is wrapped in the variant type so that the measure, the value and the
        // limit are all compared.
        EXPECT_EQ(error.value, ConsentError::Case(*GetParam().refused));
    }
}

const std::size_t limit = consentPolicyMaxBytes;
// Holds no spaces, so a check that split text at spaces alone would see one long word in it.
const std::string chinese = "同意书的内容在这里，每一个汉字之间都可以换行。";

// The limits are inclusive: each is tried at its exact value, which must pass, and one above,
// which must be refused. The expected errors also show which measure is named when a document goes
// over.
INSTANTIATE_TEST_SUITE_P(
    ConsentGate, PolicyShowable,
    testing::Values(
        ShowableCase{"ARealPolicy", [] { return policyWith(both); }, std::nullopt},
        ShowableCase{"BytesAtTheLimit", [] { return policyOfSize(limit); }, std::nullopt},
        ShowableCase{"BytesOneOver", [] { return policyOfSize(limit + 1); },
                     ConsentError::PolicyTooLong{"bytes", limit + 1, limit}},
        // A 5 MB document took 24 s to lay out.
        ShowableCase{"FiveMegabytes", [] { return policyOfSize(5 * 1024 * 1024); },
                     ConsentError::PolicyTooLong{"bytes", 5 * 1024 * 1024, limit}},
        ShowableCase{"ControlCharactersCountAsTheirEscapes",
                     [] {
                         // The control character is written as a six-byte escape in the canonical
                         // form, so limit - 5 + 6 gives limit + 1. Counting the raw text would
                         // give limit - 4 and let it through.
                         ConsentPolicy policy = policyOfSize(limit - 5);
                         policy.body.purpose += "\x01";
                         return ConsentPolicy(policy.body);
                     },
                     ConsentError::PolicyTooLong{"bytes", limit + 1, limit}},
        ShowableCase{"AcknowledgementsAtTheLimit",
                     [] { return policyWith(both, acknowledgementIDs(consentPolicyMaxAcknowledgements)); },
                     std::nullopt},
        ShowableCase{"AcknowledgementsOneOver",
                     [] { return policyWith(both, acknowledgementIDs(consentPolicyMaxAcknowledgements + 1)); },
                     ConsentError::PolicyTooLong{"acknowledgements", consentPolicyMaxAcknowledgements + 1,
                                                 consentPolicyMaxAcknowledgements}},
        ShowableCase{"LineBreaksAtTheLimit", [] { return policyWithPurpose(textOfLines(consentPolicyMaxLineBreaks)); },
                     std::nullopt},
        ShowableCase{"LineBreaksAcrossTextsOneOver",
                     [] {
                         // Breaks are added up over the texts of the policy. One below the limit
                         // here and a CR LF pair in an acknowledgement must give one above it, so
                         // CR and LF count separately, though a reader sees a single break.
                         ConsentPolicy policy = policyWithPurpose(textOfLines(consentPolicyMaxLineBreaks - 1));
                         policy.body.requiredAcknowledgements[1].text = "one\r\ntwo";
                         return ConsentPolicy(policy.body);
                     },
                     ConsentError::PolicyTooLong{"line breaks", consentPolicyMaxLineBreaks + 1,
                                                 consentPolicyMaxLineBreaks}},
        ShowableCase{"ALineSeparatorIsALineBreak",
                     [] { return policyWithPurpose(textOfLines(consentPolicyMaxLineBreaks) + "\u2028"); },
                     ConsentError::PolicyTooLong{"line breaks", consentPolicyMaxLineBreaks + 1,
                                                 consentPolicyMaxLineBreaks}},
        ShowableCase{"EveryArtifactIsALine",
                     [] {
                         ConsentPolicy policy = policyWithPurpose(textOfLines(consentPolicyMaxLineBreaks));
                         // The name holds no line break. The artifact itself has to add one to the
                         // count, which the purpose has already brought to the limit.
                         policy.body.uploadedArtifacts = {"video.mp4"};
                         return ConsentPolicy(policy.body);
                     },
                     ConsentError::PolicyTooLong{"line breaks", consentPolicyMaxLineBreaks + 1,
                                                 consentPolicyMaxLineBreaks}},
        ShowableCase{"AWordAtTheLimit",
                     [] { return policyWithPurpose("before " + std::string(consentPolicyMaxUnbrokenBytes, 'a')); },
                     std::nullopt},
        // One word of 250,000 letters took 14 s: wrapping it anywhere costs
        // more the longer it is.
        ShowableCase{"AWordOneOver",
                     [] {
                         ConsentPolicy policy = policyWith(both);
                         // Placed in another member than the purpose, so the longest run has to be
                         // looked for there too.
                         policy.body.compensation = std::string(consentPolicyMaxUnbrokenBytes + 1, 'a');
                         return ConsentPolicy(policy.body);
                     },
                     ConsentError::PolicyTooLong{"unbroken bytes", consentPolicyMaxUnbrokenBytes + 1,
                                                 consentPolicyMaxUnbrokenBytes}},
        ShowableCase{"ChineseWrapsBetweenAnyCharacters",
                     [] {
                         // Grows to at least eight times the limit for one word without a space,
                         // and must still pass because lines can break between the characters.
                         std::string text;
                         while (text.size() < 8 * consentPolicyMaxUnbrokenBytes) text += chinese;
                         return policyWithPurpose(text);
                     },
                     std::nullopt},
        ShowableCase{"AnAddressWrapsAtItsSlashes",
                     [] {
                         // The whole address is at least twice the limit, but each piece between
                         // slashes is short, so what counts is the longest stretch without a place
                         // to break.
                         std::string address = "https://example.org";
                         while (address.size() < 2 * consentPolicyMaxUnbrokenBytes) address += "/consent-2026";
                         return policyWithPurpose("See " + address + " for the policy.");
                     },
                     std::nullopt}),
    [](const testing::TestParamInfo<ShowableCase>& c) { return c.param.name; });

// One case has both an older version and another hash and must report the version, which fixes the
// order of those two checks. The retention option "x" and the time "t" fit no policy and still
// pass, so authorization does not look at them. A record id of two spaces counts as present, since
// only an empty one means that there is no record.
TEST(ConsentGate, AuthorizeUploadChecksRecordVersionThenStatedHash) {
    const ConsentPolicy policy = policyWith(both);
    const ConsentReference good{"rec_1", "v2", policy.hash, "keep_1y", "2026-01-01T00:00:00Z"};
    const struct {
        const char* name;
        std::optional<ConsentReference> consent;
        std::optional<ConsentError::Case> expected;
    } cases[] = {
        {"no record", std::nullopt, ConsentError::NoConsentRecord{}},
        {"empty record id", ConsentReference{"", "v2", policy.hash, "x", "t"}, ConsentError::NoConsentRecord{}},
        {"record id of spaces", ConsentReference{"  ", "v2", policy.hash, "x", "t"}, std::nullopt},
        {"older version and other hash", ConsentReference{"rec", "v1", "other", "x", "t"},
         ConsentError::PolicyVersionMismatch{"v1", "v2"}},
        {"other hash", ConsentReference{"rec", "v2", "other", "x", "t"},
         ConsentError::PolicyHashMismatch{"other", policy.hash}},
        {"matching", good, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.expected) {
            EXPECT_NO_THROW(ConsentGate::authorizeUpload(c.consent, policy));
            continue;
        }
        try {
            ConsentGate::authorizeUpload(c.consent, policy);
            ADD_FAILURE() << "authorized";
        } catch (const ConsentError& error) {
            EXPECT_EQ(error.value, *c.expected);
        }
    }
}

TEST(ConsentError, DescriptionsAreTheFixedTexts) {
    // The two hashes differ from their first character, so a message that swapped them would be
    // noticed. Each is cut to 12 characters and an ellipsis; a shorter one is shown whole, and the
    // ellipsis follows even an empty one.
    const std::string hashA = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    const std::string hashB = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
    const struct {
        ConsentError::Case value;
        const char* description;
    } cases[] = {
        {ConsentError::PolicyHashMismatch{hashA, hashB},
         "同意书内容与其校验值不符（stated 0123456789ab…, computed fedcba987654…），已停止。"},
        {ConsentError::PolicyHashMismatch{"short", ""}, "同意书内容与其校验值不符（stated short…, computed …），已停止。"},
        {ConsentError::MissingAcknowledgements{{"a", "b"}}, "还有未勾选的确认项：a, b"},
        {ConsentError::UnknownRetentionOption{"KEEP"}, "保留期选项 KEEP 不在同意书提供的选项中。"},
        {ConsentError::PolicyVersionMismatch{"v1", "v2"}, "同意记录的政策版本 v1 与当前政策 v2 不一致，需要重新同意。"},
        {ConsentError::Declined{}, "未同意，无法开始采集。"},
        {ConsentError::NoConsentRecord{}, "后端没有签发同意记录，无法上传。"},
        {ConsentError::MissingSignerName{}, "本版同意书需要填写真实姓名。"},
        {ConsentError::MissingDrawnSignature{}, "本版同意书需要手写签名。"},
        {ConsentError::InvalidDrawnSignature{}, "手写签名不是有效的 PNG 图片。"},
        {ConsentError::DrawnSignatureTooLarge{}, "手写签名图片超过 200 KB。"},
        {ConsentError::PolicyTooLong{"bytes", 5242880, 131072}, "同意书过长（bytes 5242880，上限 131072），不予显示。"},
    };
    // The temporary error lives until the end of this statement, so the pointer from what() is
    // still valid during the comparison, which is of the characters and not of the addresses.
    for (const auto& c : cases) EXPECT_STREQ(ConsentError(c.value).what(), c.description);
    // Fixes the numbers behind the texts and cases above: 204800 is 200 * 1024, the "200 KB" of
    // the message.
    EXPECT_EQ(consentSignerNameLimit, 64U);
    EXPECT_EQ(consentSignatureMaxBytes, 204800U);
}

TEST(ConsentReference, RoundTripsAndRefusesMissingOrNonTextMembers) {
    const ConsentReference reference{"rec", "v", "h", "keep", "2026-01-02T03:04:05Z"};
    EXPECT_EQ(ConsentReference::fromJSON(reference.toJSON()), reference);
    // Members that the client does not know must be ignored, so a server can add some without
    // breaking it.
    auto withExtra = reference.toJSON();
    withExtra["extra"] = 1;
    EXPECT_EQ(ConsentReference::fromJSON(withExtra), reference);
    for (const char* key : {"consent_record_id", "policy_version", "policy_hash", "retention_option_id", "recorded_at"}) {
        SCOPED_TRACE(key);
        // Starts from a complete object for each key, so a refusal can come only from the one
        // member that is missing or changed.
        auto missing = reference.toJSON();
        missing.erase(key);
        EXPECT_THROW(ConsentReference::fromJSON(missing), WireDecodingError);
        auto number = reference.toJSON();
        // A number must not be turned into text.
        number[key] = 5;
        EXPECT_THROW(ConsentReference::fromJSON(number), WireDecodingError);
    }
}

TEST(Base64, StrictAlphabetAndPadding) {
    // Empty input is a valid encoding of nothing, which differs from the empty optional that marks
    // a refusal.
    EXPECT_EQ(ConsentGate::decodeBase64(""), "");
    EXPECT_EQ(ConsentGate::decodeBase64("TWE="), "Ma");
    EXPECT_EQ(ConsentGate::decodeBase64("TQ=="), "M");
    EXPECT_EQ(ConsentGate::decodeBase64("TWFu"), "Man");
    // Covers the last two letters of the alphabet, 62 and 63: the bits 111110 111111 111110 111111
    // regroup into the bytes fb ff bf.
    EXPECT_EQ(ConsentGate::decodeBase64("+/+/"), std::string("\xfb\xff\xbf", 3));
    // Refused are missing padding, padding in the wrong place or in excess, white space at either
    // end, the URL-safe alphabet, and more data after a padded group.
    for (const char* bad : {"TWE", "TW=u", "T===", "====", "TWFu\n", " TWFu", "TW-_", "TQ==TWFu"}) {
        EXPECT_FALSE(ConsentGate::decodeBase64(bad).has_value()) << bad;
    }
}

TEST(UserPerceivedText, CountsAndCutsGraphemeClusters) {
    EXPECT_EQ(UserPerceivedText::characterCount(""), 0U);
    // Four characters: an e with its combining accent, an emoji joined from two others, one
    // ideograph, and CR LF as a pair.
    EXPECT_EQ(UserPerceivedText::characterCount("e\u0301\U0001F469\u200D\U0001F4BB李\r\n"), 4U);
    // The accent belongs to the b, so cutting after two characters has to keep it. A limit beyond
    // the end gives back the whole text.
    EXPECT_EQ(UserPerceivedText::prefix("ab\u0301cd", 2), "ab\u0301");
    EXPECT_EQ(UserPerceivedText::prefix("ab", 12), "ab");
}

}  // namespace
