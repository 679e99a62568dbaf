#pragma once
// The campaign record's stored text, shared by the keychain and file stores.
#include <string>
#include <string_view>

#include "DivorMacCore/Campaign/CollectionCampaign.h"

namespace CampaignRecordText {

// Compact JSON.
std::string encode(const CollectionCampaign& campaign);

// Throws CollectionTokenStoreError unreadable for text that is not JSON or not
// a campaign record. The detail names the fault, never a stored value: the
// record is full of personal data.
CollectionCampaign decode(std::string_view text);

}  // namespace CampaignRecordText
