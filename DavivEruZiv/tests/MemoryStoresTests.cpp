/*
 * Runs one set of typed tests over two in-memory stores, one holding a campaign and one holding a
 * token, so that both must behave alike. Each kind struct supplies an empty store, two differing
 * records and a change to make to a copy, and the typed tests reach them through TypeParam alone.
 * The last test stands apart because it passes a record to the campaign store's constructor, where
 * the kind struct passes nothing.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <type_traits>

#include "DivorMacCore/tests/CampaignFixtures.h"
#include "DivorMacCore/tests/CollectionTokenFixtures.h"
#include "DavivEruZiv/Preview/MemoryStores.h"

namespace {

// Two distinct records of a store's kind, and how to change a copy of one.
struct CampaignStoreKind {
    using Store = MemoryCampaignStore;
    static Store empty() { return Store(std::nullopt); }
    static CollectionCampaign first() { return CampaignFixtures::campaign(); }
    static CollectionCampaign second() { return CampaignFixtures::campaign(CampaignFixtures::task("S1", 1)); }
    // The copy tests rest on this making a record unequal to first(); without a visible change, a
    // store that shared its record with the caller would still pass.
    static void alter(CollectionCampaign& campaign) { campaign.recordCompleted("col_altered"); }
};

struct TokenStoreKind {
    using Store = MemoryTokenStore;
    static Store empty() { return Store(); }
    static CollectionToken first() { return CollectionTokenFixtures::bare(); }
    static CollectionToken second() { return CollectionTokenFixtures::full(); }
    static void alter(CollectionToken& token) { token.maskedLabel = "altered"; }
};

template <typename Kind>
class MemoryStore : public testing::Test {};

class KindNames {
public:
    // GoogleTest puts the result in the suite name, giving MemoryStore/Campaign and
    // MemoryStore/Token instead of /0 and /1. Whatever is not the campaign kind is named Token, so
    // a third kind needs a branch here.
    template <typename Kind>
    static std::string GetName(int) {
        return std::is_same_v<Kind, CampaignStoreKind> ? "Campaign" : "Token";
    }
};

using Kinds = testing::Types<CampaignStoreKind, TokenStoreKind>;
TYPED_TEST_SUITE(MemoryStore, Kinds, KindNames);

}  // namespace

TYPED_TEST(MemoryStore, KeepsTheLastSavedRecordUntilCleared) {
    auto store = TypeParam::empty();
    EXPECT_EQ(store.load(), std::nullopt);
    // Clearing a store that holds nothing must leave it empty.
    store.clear();
    EXPECT_EQ(store.load(), std::nullopt);

    store.save(TypeParam::first());
    store.save(TypeParam::second());
    EXPECT_EQ(store.load(), TypeParam::second());
    // Saving an equal record again must keep it.
    store.save(TypeParam::second());
    EXPECT_EQ(store.value, TypeParam::second());

    store.clear();
    EXPECT_EQ(store.load(), std::nullopt);
    EXPECT_EQ(store.value, std::nullopt);
}

TYPED_TEST(MemoryStore, HandsOutAndTakesInCopies) {
    auto store = TypeParam::empty();
    auto record = TypeParam::first();
    store.save(record);
    TypeParam::alter(record);
    EXPECT_EQ(store.load(), TypeParam::first());

    auto loaded = *store.load();
    TypeParam::alter(loaded);
    EXPECT_EQ(store.load(), TypeParam::first());
    // The changed copy reaches the store only through this save.
    store.save(loaded);
    EXPECT_EQ(store.load(), loaded);
}

TYPED_TEST(MemoryStore, TheOwnerSetsTheValueDirectly) {
    auto store = TypeParam::empty();
    store.value = TypeParam::first();
    EXPECT_EQ(store.load(), TypeParam::first());
    store.value.reset();
    EXPECT_EQ(store.load(), std::nullopt);
}

TYPED_TEST(MemoryStore, DescribesItselfAsMemoryOnlyFullOrEmpty) {
    auto store = TypeParam::empty();
    EXPECT_EQ(store.describesLocation(), "memory-only");
    store.save(TypeParam::first());
    EXPECT_EQ(store.describesLocation(), "memory-only");
}

TEST(MemoryCampaignStore, StartsWithTheRecordItWasGiven) {
    MemoryCampaignStore store(CampaignFixtures::campaign());
    EXPECT_EQ(store.load(), CampaignFixtures::campaign());
}
