#pragma once
// Keeps a campaign write from dropping what another writer saved: before a
// record replaces the stored one, the recordings the stored one holds and
// the writer never read are added to it. Only additions travel: what the
// writer removed on purpose (an older attempt archived, a legacy repair) was
// in what it read and stays removed.
#include <optional>

#include "DivorMacCore/Campaign/CollectionCampaign.h"

namespace CampaignWriteMerge {

// Adds to `writing` the card completions, captured and completed collections
// of `stored` that `read` (the record the writer last loaded or saved; none
// when it had none) does not hold. A completion whose collection `writing`
// archived stays archived. A record of another participant adds nothing:
// the write replaces it as a sign-in here always has. The number of card
// completions and collections added.
int addRecordedElsewhere(CollectionCampaign& writing, const CollectionCampaign& stored,
                         const std::optional<CollectionCampaign>& read);

}  // namespace CampaignWriteMerge
