#pragma once
// Keeps a campaign write from dropping what another writer saved: before a
// record replaces the stored one, the recordings the stored one holds and
// the writer never read are added to it, and the completions the other
// writer archived stay archived. What the writer removed on purpose (a legacy
// repair) was in what it read and stays removed; an archive only ever grows.
// A record found gone after the writer read one was removed on purpose too
// (a sign-out elsewhere), and is never written back.
#include <optional>
#include <stdexcept>
#include <string>

#include "DivorMacCore/Campaign/CollectionCampaign.h"

// The store that held the record a writer read holds none any more.
struct CampaignRemovedElsewhereError : std::runtime_error {
    // `location` as the store describes itself.
    explicit CampaignRemovedElsewhereError(const std::string& location);
};

namespace CampaignWriteMerge {

// What a write took over from the stored record.
struct Kept {
    // Card completions, captured and completed collections added.
    int recordings = 0;
    // Completions archived in the stored record and now in `writing`'s archive.
    int archived = 0;

    bool any() const { return recordings + archived > 0; }
};

// Adds to `writing` the card completions, captured and completed collections
// of `stored` that `read` (the record the writer last loaded or saved; none
// when it had none) does not hold, and archives in `writing` every
// completion `stored` archived, taking it out of the current ones. A
// completion whose collection `writing` archived stays archived. A record of
// another participant adds nothing: the write replaces it as a sign-in here
// always has.
Kept addRecordedElsewhere(CollectionCampaign& writing, const CollectionCampaign& stored,
                          const std::optional<CollectionCampaign>& read);

// The same for what the store holds now, `stored`, of the store described as
// `location`: nothing stored while the writer read a record throws
// CampaignRemovedElsewhereError and leaves `writing` as it was.
Kept keepSavedElsewhere(CollectionCampaign& writing, const std::optional<CollectionCampaign>& stored,
                        const std::optional<CollectionCampaign>& read, const std::string& location);

}  // namespace CampaignWriteMerge
