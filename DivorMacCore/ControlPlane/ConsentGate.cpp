/*
 * Each check returns quietly when its rule holds and otherwise throws a ConsentError carrying the
 * case and the values behind its message. The checks share no state and do not call one another,
 * so the caller must run each one it relies on; authorizeUpload, for one, compares stated hashes
 * and leaves the body's digest to verifyPolicyIntegrity. The helpers before them measure how
 * costly a policy would be to lay out, and the base64 decoder serves the signature check.
 */
#include "DivorMacCore/ControlPlane/ConsentGate.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <string_view>

#include "DivorMacCore/Foundation/ICUOwners.h"
#include "DivorMacCore/Foundation/Overloaded.h"
#include "DivorMacCore/Foundation/UserPerceivedText.h"

namespace {

std::string joined(const std::vector<std::string>& ids) {
    std::string text;
    for (std::size_t index = 0; index < ids.size(); ++index) {
        if (index > 0) text += ", ";
        text += ids[index];
    }
    return text;
}

constexpr std::array<unsigned char, 8> pngSignature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// Every text of a body that the consent page may lay out.
std::vector<std::string_view> shownTexts(const ConsentPolicy::Body& body) {
    // The views point into `body`, which must outlive them and stay unchanged while they are used.
    std::vector<std::string_view> texts{body.version, body.purpose, body.deletionDescription, body.sharedModelNotice};
    for (const std::string& artifact : body.uploadedArtifacts) texts.emplace_back(artifact);
    for (const ConsentPolicy::RetentionOption& option : body.retentionOptions) texts.emplace_back(option.detail);
    for (const ConsentPolicy::Acknowledgement& point : body.requiredAcknowledgements) texts.emplace_back(point.text);
    // Pointers to the optionals, so that nothing is copied; an absent one adds no text.
    for (const auto* optional : {&body.collectingParty, &body.dataLocation, &body.licenseGrant, &body.compensation}) {
        if (*optional) texts.emplace_back(**optional);
    }
    if (body.signature) texts.emplace_back(body.signature->statement);
    return texts;
}

// Line feeds, carriage returns and the line and paragraph separators: each
// starts a new line, or a new paragraph, of the laid-out text.
std::size_t lineBreakCount(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t index = 0; index < text.size(); ++index) {
        // A carriage return followed by a line feed counts as two, so "a\r\nb" gives 2: the count
        // may run high but does not miss a break.
        if (text[index] == '\n' || text[index] == '\r') ++count;
        // Each separator takes three bytes in UTF-8. Near the end compare() shortens the range by
        // itself, so no bounds test is needed.
        if (text.compare(index, 3, "\u2028") == 0 || text.compare(index, 3, "\u2029") == 0) ++count;
    }
    return count;
}

// The most bytes between two places where a line may be wrapped, as the
// Unicode line-breaking rules find them (between words, after a hyphen or a
// slash, between two Chinese characters). Text that cannot be examined counts
// as one run.
std::size_t longestUnbrokenRun(std::string_view utf8) {
    if (utf8.empty()) return 0;
    // One status runs through all the ICU calls: after a failure the later ones do nothing, and a
    // single test at the end is enough.
    UErrorCode status = U_ZERO_ERROR;
    const UTextPtr text(
        utext_openUTF8(nullptr, utf8.data(), static_cast<std::int64_t>(utf8.size()), &status));
    const BreakIteratorPtr iterator(ubrk_open(UBRK_LINE, "", nullptr, 0, &status));
    // After a failed open the iterator or the text may be null, so they are joined only on
    // success.
    if (U_SUCCESS(status)) ubrk_setUText(iterator.get(), text.get(), &status);
    // Counting the whole text as one run errs towards refusal: a long text that could not be
    // examined goes over the limit instead of slipping under it.
    if (U_FAILURE(status)) return utf8.size();
    std::size_t longest = 0;
    std::int32_t previous = 0;
    // Over UTF-8 text the boundaries are byte offsets. "ab cd" has them at 3 and 5, since the
    // space stays with the word before it, so the runs are 3 and 2 and the result is 3.
    for (std::int32_t boundary = ubrk_next(iterator.get()); boundary != UBRK_DONE;
         boundary = ubrk_next(iterator.get())) {
        longest = std::max(longest, static_cast<std::size_t>(boundary - previous));
        previous = boundary;
    }
    return longest;
}

}  // namespace

// The base class is initialised first, so the message is built before caseValue is moved into the
// member.
ConsentError::ConsentError(Case caseValue) : std::runtime_error(describe(caseValue)), value(std::move(caseValue)) {}

std::string ConsentError::describe(const Case& caseValue) {
    // The visit compiles only if every case is handled, so a new case in the variant needs its own
    // message here.
    return std::visit(
        Overloaded{
            [](const PolicyHashMismatch& c) {
                return "同意书内容与其校验值不符（stated " + UserPerceivedText::prefix(c.stated, 12) + "…, computed " +
                       UserPerceivedText::prefix(c.computed, 12) + "…），已停止。";
            },
            [](const MissingAcknowledgements& c) { return "还有未勾选的确认项：" + joined(c.ids); },
            [](const UnknownRetentionOption& c) { return "保留期选项 " + c.id + " 不在同意书提供的选项中。"; },
            [](const PolicyVersionMismatch& c) {
                return "同意记录的政策版本 " + c.recorded + " 与当前政策 " + c.current + " 不一致，需要重新同意。";
            },
            [](const Declined&) { return std::string("未同意，无法开始采集。"); },
            [](const NoConsentRecord&) { return std::string("后端没有签发同意记录，无法上传。"); },
            [](const MissingSignerName&) { return std::string("本版同意书需要填写真实姓名。"); },
            [](const MissingDrawnSignature&) { return std::string("本版同意书需要手写签名。"); },
            [](const InvalidDrawnSignature&) { return std::string("手写签名不是有效的 PNG 图片。"); },
            [](const DrawnSignatureTooLarge&) { return std::string("手写签名图片超过 200 KB。"); },
            [](const PolicyTooLong& c) {
                return "同意书过长（" + c.measure + " " + std::to_string(c.value) + "，上限 " +
                       std::to_string(c.limit) + "），不予显示。";
            },
        },
        caseValue);
}

namespace ConsentGate {

std::optional<std::string> decodeBase64(std::string_view text) {
    // Empty text passes and decodes to empty bytes, not to none; callers that need content must
    // test for it.
    if (text.size() % 4 != 0) return std::nullopt;
    auto sextet = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t offset = 0; offset < text.size(); offset += 4) {
        const bool last = offset + 4 == text.size();
        int padding = 0;
        std::uint32_t group = 0;
        for (std::size_t index = 0; index < 4; ++index) {
            const char c = text[offset + index];
            // Padding is accepted only as the third or fourth character of the last group.
            // Anywhere else "=" falls through to sextet, which gives -1, and the text is refused.
            if (c == '=' && last && index >= 2) {
                ++padding;
                // The shift keeps the earlier bits in their places, as if a zero sextet had been
                // read.
                group <<= 6;
                continue;
            }
            const int value = sextet(c);
            // The second test refuses a letter after padding, as in "QQ=A".
            if (value < 0 || padding > 0) return std::nullopt;
            group = (group << 6) | static_cast<std::uint32_t>(value);
        }
        // "QUI=" has the sextets 16, 20 and 8 and one pad, which make the bytes 0x41, 0x42 and 0;
        // the last is dropped and "AB" remains.
        bytes.push_back(static_cast<char>((group >> 16) & 0xFF));
        if (padding < 2) bytes.push_back(static_cast<char>((group >> 8) & 0xFF));
        if (padding < 1) bytes.push_back(static_cast<char>(group & 0xFF));
    }
    return bytes;
}

void verifyPolicyIntegrity(const ConsentPolicy& policy) {
    const std::string computed = policy.computedHash();
    // The error carries both values, so that its message can show them side by side.
    if (computed != policy.hash) throw ConsentError(ConsentError::PolicyHashMismatch{policy.hash, computed});
}

void verifyPolicyShowable(const ConsentPolicy& policy) {
    const auto refuseAbove = [](const char* measure, std::size_t value, std::size_t limit) {
        // A value equal to its limit still passes: 2048 line breaks are shown and 2049 are
        // refused.
        if (value > limit) throw ConsentError(ConsentError::PolicyTooLong{measure, value, limit});
    };
    // The two cheap measures come first, so the texts are scanned character by character only for
    // a body already within its byte limit.
    refuseAbove("bytes", ConsentPolicy::canonicalData(policy.body).size(), consentPolicyMaxBytes);
    refuseAbove("acknowledgements", policy.body.requiredAcknowledgements.size(), consentPolicyMaxAcknowledgements);
    const std::vector<std::string_view> texts = shownTexts(policy.body);
    // Every artifact is a line of its own.
    std::size_t lineBreaks = policy.body.uploadedArtifacts.size();
    std::size_t unbroken = 0;
    for (const std::string_view text : texts) {
        lineBreaks += lineBreakCount(text);
        // Line breaks add up over all the texts, but of the unbroken runs only the longest counts.
        unbroken = std::max(unbroken, longestUnbrokenRun(text));
    }
    refuseAbove("line breaks", lineBreaks, consentPolicyMaxLineBreaks);
    refuseAbove("unbroken bytes", unbroken, consentPolicyMaxUnbrokenBytes);
}

void requireAcceptance(const ConsentDecision& decision, const ConsentPolicy& policy) {
    if (!decision.accepted) throw ConsentError(ConsentError::Declined{});
    if (!policy.retentionOption(decision.retentionOptionID)) {
        throw ConsentError(ConsentError::UnknownRetentionOption{decision.retentionOptionID});
    }
    // As a set, points ticked twice do no harm, and ids the policy does not ask for are simply
    // never looked up.
    const std::set<std::string> ticked(decision.acknowledgedPoints.begin(), decision.acknowledgedPoints.end());
    std::vector<std::string> missing;
    for (const auto& point : policy.requiredAcknowledgements()) {
        if (!ticked.contains(point.id)) missing.push_back(point.id);
    }
    // Every missing point is gathered before throwing, so that one message names them all.
    if (!missing.empty()) throw ConsentError(ConsentError::MissingAcknowledgements{std::move(missing)});

    // A policy without a signature section asks for neither name nor drawing, whatever the
    // decision holds.
    if (!policy.signature()) return;
    if (policy.requiresSignerName()) {
        // The constructor trims the name too, but signerName is a public field that may have been
        // set since.
        const std::string name = UserPerceivedText::trimmingWhitespaceAndNewlines(decision.signerName);
        // A name over the limit is reported as the same case as an empty one; 64 characters pass
        // and 65 do not.
        if (name.empty() || UserPerceivedText::characterCount(name) > consentSignerNameLimit) {
            throw ConsentError(ConsentError::MissingSignerName{});
        }
    }
    if (!policy.requiresDrawnSignature()) return;
    if (decision.signaturePNGBase64.empty()) throw ConsentError(ConsentError::MissingDrawnSignature{});
    const auto png = decodeBase64(decision.signaturePNGBase64);
    // The length test must come before the loop, which indexes the first eight bytes.
    if (!png || png->size() < pngSignature.size()) throw ConsentError(ConsentError::InvalidDrawnSignature{});
    for (std::size_t index = 0; index < pngSignature.size(); ++index) {
        // Without the cast, a signed char holding 0x89 would be negative and never equal the
        // unsigned byte.
        if (static_cast<unsigned char>((*png)[index]) != pngSignature[index]) {
            throw ConsentError(ConsentError::InvalidDrawnSignature{});
        }
    }
    // The limit applies to the decoded image, not to its base64 text: 204800 bytes take 273068
    // characters. Coming last, it is reached only by data that starts as a PNG does.
    if (png->size() > consentSignatureMaxBytes) throw ConsentError(ConsentError::DrawnSignatureTooLarge{});
}

void authorizeUpload(const std::optional<ConsentReference>& consent, const ConsentPolicy& policy) {
    // A reference with an empty record id counts as no record at all.
    if (!consent || consent->consentRecordID.empty()) throw ConsentError(ConsentError::NoConsentRecord{});
    // The version is compared before the hash, so a policy that changed in both is reported as
    // needing consent again rather than as a hash mismatch.
    if (consent->policyVersion != policy.version()) {
        throw ConsentError(ConsentError::PolicyVersionMismatch{consent->policyVersion, policy.version()});
    }
    if (consent->policyHash != policy.hash) {
        // In this use `stated` holds the hash from the consent record and `computed` the policy's
        // stated hash; nothing is digested here.
        throw ConsentError(ConsentError::PolicyHashMismatch{consent->policyHash, policy.hash});
    }
}

}  // namespace ConsentGate
