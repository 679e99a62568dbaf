/*
 * Puts the consent policies that tests use through four shared checks, with one table row for each
 * way of making a policy, then tests on their own how the digest reacts to a changed version or
 * purpose. A row holds a maker and not a finished policy, so a check can build the policy afresh
 * and compare two builds. The other columns are the expected answers, and the gate check reads one
 * of them to decide whether to add a signature.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "DivorMacCore/ControlPlane/ConsentGate.h"
#include "DivorTestSupport/ConsentPolicyFixture.h"
#include "DivorTestSupport/ConsentPolicyFixtures.h"

namespace {

struct FixtureCase {
    std::string name;
    std::function<ConsentPolicy()> make;
    std::string version;
    bool demandsSignature;
    std::size_t acknowledgements;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name when a check fails;
// without it the row would appear as raw bytes.
void PrintTo(const FixtureCase& value, std::ostream* out) { *out << value.name; }

// The last row pads its version with spaces and expects them back, so a version must be kept as
// given and not trimmed.
std::vector<FixtureCase> fixtureCases() {
    return {
        {"v3", [] { return ConsentPolicyFixtures::v3(); }, "2026-07-31.v3", false, 3},
        {"v4", [] { return ConsentPolicyFixtures::v4(); }, "2026-08-22.v4", true, 5},
        {"longOneYear", [] { return ConsentPolicyFixture::fixtureForTesting("t.v3"); }, "t.v3", false, 3},
        {"longFiveYear", [] { return ConsentPolicyFixture::v4FixtureForTesting(" t.v4 "); }, " t.v4 ", true, 5},
    };
}

class ConsentPolicyFixturesTest : public testing::TestWithParam<FixtureCase> {};

TEST_P(ConsentPolicyFixturesTest, IsStableAndStatesItsOwnDigest) {
    const ConsentPolicy policy = GetParam().make();
    EXPECT_EQ(policy, GetParam().make());
    EXPECT_EQ(policy.hash, ConsentPolicy::hashOf(policy.body));
    EXPECT_EQ(policy.hash.size(), 64u);
    EXPECT_EQ(policy.version(), GetParam().version);
}

TEST_P(ConsentPolicyFixturesTest, SignatureDemandFollowsTheGeneration) {
    const ConsentPolicy policy = GetParam().make();
    EXPECT_EQ(policy.requiresSignerName(), GetParam().demandsSignature);
    EXPECT_EQ(policy.requiresDrawnSignature(), GetParam().demandsSignature);
    EXPECT_EQ(policy.requiredAcknowledgements().size(), GetParam().acknowledgements);
}

TEST_P(ConsentPolicyFixturesTest, DefaultRetentionIsOffered) {
    const ConsentPolicy policy = GetParam().make();
    EXPECT_TRUE(policy.retentionOption(policy.retentionDefaultID()).has_value());
}

TEST_P(ConsentPolicyFixturesTest, PassesTheGateWhenFullyAccepted) {
    const ConsentPolicy policy = GetParam().make();
    // Starts with no points and no signer. The ids come from the policy itself, so a "v3" row
    // passes with three points and empty signature fields, while a "v4" row needs five and both
    // fields set.
    ConsentDecision decision(true, policy.retentionDefaultID(), {}, "", "");
    for (const auto& acknowledgement : policy.requiredAcknowledgements()) {
        decision.acknowledgedPoints.push_back(acknowledgement.id);
    }
    if (GetParam().demandsSignature) {
        decision.signerName = "Li Lei";
        // The smallest PNG signature the gate accepts: the eight signature bytes.
        decision.signaturePNGBase64 = "iVBORw0KGgo=";
    }
    EXPECT_NO_THROW(ConsentGate::requireAcceptance(decision, policy));
}

// The row's name ends the test's name, as in "/v3", so names must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(All, ConsentPolicyFixturesTest, testing::ValuesIn(fixtureCases()),
                         [](const testing::TestParamInfo<FixtureCase>& caseInfo) { return caseInfo.param.name; });

TEST(ConsentPolicyFixtureTest, VersionIsPartOfTheDigest) {
    EXPECT_NE(ConsentPolicyFixture::fixtureForTesting("a").hash, ConsentPolicyFixture::fixtureForTesting("b").hash);
    EXPECT_NE(ConsentPolicyFixture::v4FixtureForTesting("a").hash,
              ConsentPolicyFixture::v4FixtureForTesting("b").hash);
}

TEST(ConsentPolicyFixtureTest, ReplacingThePurposeKeepsTheOldHash) {
    const ConsentPolicy original = ConsentPolicyFixtures::v4();
    EXPECT_EQ(ConsentPolicyFixture::replacingPurposeForTesting(original, original.purpose()), original);

    // Only the body changes here. The stated hash stays behind, which gives a policy whose
    // computedHash() no longer matches its hash.
    const ConsentPolicy changed = ConsentPolicyFixture::replacingPurposeForTesting(original, "另一个目的。");
    EXPECT_EQ(changed.purpose(), "另一个目的。");
    EXPECT_EQ(changed.hash, original.hash);
    EXPECT_NE(changed.computedHash(), changed.hash);
    EXPECT_EQ(changed.body.requiredAcknowledgements, original.body.requiredAcknowledgements);
}

}  // namespace
