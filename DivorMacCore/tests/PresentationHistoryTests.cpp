/*
 * Exercises PresentationHistory as a bounded store of timed values: appending past the capacity
 * drops the oldest entry, and latestAtOrBefore gives the most recently appended entry whose
 * effective time is not after the time asked for. The helpers shown and valueAt reduce entries and
 * lookups to a time and a short string. The last test appends from a second thread while the main
 * thread looks up, with values that can be recomputed from their own time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "DivorMacCore/Protocol/PresentationHistory.h"

namespace {

using History = PresentationHistory<std::string>;

// The three times differ, so a lookup that compared the wrong one would show: an entry effective
// at 10 has a callback time of 9.99, yet a lookup at 9.999 must still give the entry before it.
TimedPresentation<std::string> shown(double effective, std::string value) {
    return {effective - 0.001, effective, effective - 0.01, std::move(value)};
}

std::string valueAt(const History& history, double hostTime) {
    const auto found = history.latestAtOrBefore(hostTime);
    // "-" means no entry qualified, so no test may append it as a value.
    return found ? found->value : "-";
}

}  // namespace

TEST(PresentationHistory, CountBelowTwoStillKeepsTwoEntries) {
    for (const int requested : {-5, 0, 1, 2}) {
        SCOPED_TRACE(requested);
        History history(requested);
        EXPECT_EQ(history.maximumCount(), 2);
        history.append(shown(1, "a"));
        history.append(shown(2, "b"));
        history.append(shown(3, "c"));
        EXPECT_EQ(history.count(), 2);
        // "a" would answer 1.5 if it were still held; appending "c" pushed it out.
        EXPECT_EQ(valueAt(history, 1.5), "-");
        EXPECT_EQ(valueAt(history, 2.5), "b");
        EXPECT_EQ(valueAt(history, 9), "c");
    }
}

TEST(PresentationHistory, LookupsAcrossTheRingAfterItWrapsSeveralTimes) {
    History history(4);
    // Eleven appends into four places leave 7 to 10, so 6.9 finds nothing.
    for (int i = 0; i < 11; ++i) history.append(shown(i, std::to_string(i)));
    EXPECT_EQ(history.count(), 4);
    const struct {
        double at;
        const char* expected;
    } cases[] = {{6.9, "-"}, {7, "7"}, {7.5, "7"}, {8, "8"}, {9.999, "9"}, {10, "10"}, {1e9, "10"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        EXPECT_EQ(valueAt(history, c.at), c.expected);
    }
}

TEST(PresentationHistory, NewestQualifyingEntryWinsOverTheGreatestTime) {
    History history(8);
    history.append(shown(5, "late"));
    history.append(shown(3, "early-but-newer"));
    // Both entries qualify at 6, and the later append wins although its time is smaller.
    EXPECT_EQ(valueAt(history, 6), "early-but-newer");
    EXPECT_EQ(valueAt(history, 4), "early-but-newer");
    EXPECT_EQ(valueAt(history, 2.9), "-");
}

TEST(PresentationHistory, LookupReturnsACopyWithAllTimesAndLeavesTheHistoryAlone) {
    History history(3);
    history.append({1.0, 1.25, 0.5, "a"});
    const auto found = history.latestAtOrBefore(1.25);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->scheduledHostTime, 1.0);
    EXPECT_EQ(found->effectiveHostTime, 1.25);
    EXPECT_EQ(found->callbackHostTime, 0.5);
    EXPECT_EQ(history.count(), 1);
    EXPECT_FALSE(History(3).latestAtOrBefore(100));
}

TEST(PresentationHistory, RemoveAllEmptiesAndTheHistoryFillsAgain) {
    History history(2);
    // Wraps the ring before clearing, so the refill does not start from a fresh history.
    for (int i = 0; i < 5; ++i) history.append(shown(i, std::to_string(i)));
    history.removeAll();
    EXPECT_EQ(history.count(), 0);
    EXPECT_EQ(valueAt(history, 100), "-");
    history.append(shown(20, "x"));
    history.append(shown(21, "y"));
    history.append(shown(22, "z"));
    EXPECT_EQ(valueAt(history, 21.5), "y");
    EXPECT_EQ(valueAt(history, 20.5), "-");
}

// The camera queue looks up while the display tick appends; every answer must
// be one whole entry that was appended, never a mix of two.
TEST(PresentationHistory, ConcurrentAppendsAndLookupsSeeWholeEntries) {
    PresentationHistory<std::vector<int>> history(16);
    constexpr int appends = 20000;
    std::atomic<bool> done = false;
    std::thread display([&] {
        for (int i = 0; i < appends; ++i) {
            // The length and the numbers both follow from i, so a mix of two entries shows: 9
            // gives three elements, all 9.
            history.append({static_cast<double>(i), static_cast<double>(i), static_cast<double>(i),
                            std::vector<int>(static_cast<std::size_t>(i % 7 + 1), i)});
        }
        done = true;
    });
    int torn = 0;
    while (!done) {
        // 1e9 asks for the newest entry. The other two times find nothing once the entries at or
        // before them have been overwritten, hence the check for an empty answer.
        for (const double at : {1e9, 100.0, 5000.5}) {
            const auto found = history.latestAtOrBefore(at);
            if (!found) continue;
            const int i = static_cast<int>(found->effectiveHostTime);
            if (found->value != std::vector<int>(static_cast<std::size_t>(i % 7 + 1), i) || found->effectiveHostTime > at) {
                ++torn;
            }
        }
    }
    display.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(history.count(), 16);
    EXPECT_EQ(history.latestAtOrBefore(1e9)->effectiveHostTime, appends - 1);
}
