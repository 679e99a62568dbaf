/*
 * Compares SplitMix64's raw words, bounded integers, reals and shuffles with fixed reference
 * values. Each test seeds its own generators and draws in a set order, because a value depends on
 * the seed and on the number of words consumed before it. The state is inspected directly where
 * the number of draws matters.
 */
#include <gtest/gtest.h>

#include <vector>

#include "DivorMacCore/Protocol/SplitMix64.h"

// Reference draws come from an independent implementation of the same
// algorithms; a plan is only reproducible if every one of them matches.

TEST(SplitMix64, PublishedSequences) {
    struct Case {
        std::uint64_t seed;
        std::vector<std::uint64_t> expected;
    };
    const std::vector<Case> cases = {
        {0, {0xE220A8397B1DCDAFULL, 0x6E789E6AA1B965F4ULL, 0x06C45D188009454FULL}},
        {1234567, {6457827717110365317ULL, 3203168211198807973ULL, 9817491932198370423ULL}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seed);
        SplitMix64 random(c.seed);
        // One generator serves the whole list, so an error in advancing the state shows from the
        // second value on.
        for (const std::uint64_t value : c.expected) EXPECT_EQ(random.next(), value);
    }
}

TEST(SplitMix64, BoundedDraws) {
    struct Case {
        const char* name;
        std::uint64_t seed;
        std::uint64_t bound;
        std::vector<std::uint64_t> expected;
    };
    const std::vector<Case> cases = {
        {"ten", 1, 10, {5, 7, 9, 4, 4, 7, 8, 5}},
        {"three", 7, 3, {1, 0, 2, 1, 1, 0, 1, 0}},
        {"one is always zero", 99, 1, {0, 0, 0}},
        // The first two products of seed 0 fall in the biased zone and are drawn again.
        {"rejected first draw", 0, (std::uint64_t{1} << 63) + 1, {243808509735772839ULL}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SplitMix64 random(c.seed);
        // The third word of seed 0, 487617019471545679, times 2^63 + 1 and divided by 2^64 gives
        // 243808509735772839, the expected draw.
        for (const std::uint64_t value : c.expected) EXPECT_EQ(random.below(c.bound), value);
    }
    SplitMix64 rejecting(0);
    rejecting.below((std::uint64_t{1} << 63) + 1);
    // Two rejections and one accepted word advance the state three times; the product wraps modulo
    // 2^64, as the state does.
    EXPECT_EQ(rejecting.state, 3 * 0x9E3779B97F4A7C15ULL) << "every rejected draw consumes a word";
}

TEST(SplitMix64, UniformRealsAreBitExact) {
    SplitMix64 random(0);
    // Hexadecimal literals state the exact bits, so plain equality is intended.
    EXPECT_EQ(random.uniform(0.05, 0.95), 0x1.b0a12ecddd9c1p-1);
    EXPECT_EQ(random.uniform(0.05, 0.95), 0x1.c0e56d7fdfceap-2);
    SplitMix64 degenerate(3);
    EXPECT_EQ(degenerate.uniform(0.25, 0.25), 0.25);
}

TEST(SplitMix64, ShuffleIsForwardFisherYates) {
    std::vector<int> list{0, 1, 2, 3, 4, 5};
    SplitMix64 random(5);
    random.shuffle(list);
    EXPECT_EQ(list, (std::vector<int>{2, 4, 0, 3, 1, 5}));

    // Lists of zero or one element have nothing to swap, and an extra draw would shift later
    // values.
    for (std::vector<int> tiny : {std::vector<int>{}, std::vector<int>{7}}) {
        SplitMix64 untouched(5);
        untouched.shuffle(tiny);
        EXPECT_EQ(untouched.state, 5u) << "short lists draw nothing";
    }
}
