/*
 * Checks the conversions between time points, ISO 8601 text and seconds counted from the start of
 * 2001 in UTC.
 */
#include <gtest/gtest.h>

#include "DivorMacCore/Foundation/DateText.h"

using namespace std::chrono;

TEST(DateText, FormatsUTCToTheSecond) {
    // The 999 milliseconds are cut off, not rounded: the text ends in :15, not :16.
    const auto t = DateText::Clock::time_point{seconds{1797226455}} + milliseconds{999};
    EXPECT_EQ(DateText::iso8601(t), "2026-12-14T05:34:15Z");
}

TEST(DateText, ParsesZonesAndFractionsAndRefusesTheRest) {
    const auto base = DateText::parseISO8601("2026-12-14T05:34:15Z");
    ASSERT_TRUE(base);
    // 13:34:15 at +08:00 is 05:34:15 in UTC, the same instant as base.
    EXPECT_EQ(DateText::parseISO8601("2026-12-14T13:34:15+08:00"), base);
    EXPECT_EQ(DateText::parseISO8601("2026-12-14T05:34:15.250Z"), *base + milliseconds{250});
    // A zone is required, and the date must exist: 30 February fails although its digits are well
    // formed.
    for (const char* bad : {"", "2026-12-14", "2026-12-14T05:34:15", "2026-13-14T05:34:15Z", "2026-12-14 05:34:15Z",
                            "2026-12-14T05:34:15Zjunk", "2026-02-30T00:00:00Z"}) {
        EXPECT_FALSE(DateText::parseISO8601(bad)) << bad;
    }
}

TEST(DateText, ReferenceDateSecondsRoundTrip) {
    const auto reference = DateText::parseISO8601("2001-01-01T00:00:00Z");
    ASSERT_TRUE(reference);
    EXPECT_DOUBLE_EQ(DateText::secondsSinceReferenceDate(*reference), 0.0);
    const auto later = *reference + seconds{86400};
    EXPECT_DOUBLE_EQ(DateText::secondsSinceReferenceDate(later), 86400.0);
    EXPECT_EQ(DateText::fromSecondsSinceReferenceDate(86400.0), later);
}
