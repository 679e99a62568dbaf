/*
 * Turns a campaign into compact JSON and back, reporting text that does not parse and JSON that is
 * no campaign as the same Unreadable error.
 */
#include "DivorMacCore/Campaign/CampaignRecordText.h"

#include "DivorMacCore/ControlPlane/CollectionTokenStoreError.h"
#include "DivorMacCore/Foundation/JSONText.h"

namespace CampaignRecordText {

std::string encode(const CollectionCampaign& campaign) { return JSONText::compact(campaign.toJSON()); }

CollectionCampaign decode(std::string_view text) {
    // The parser's own message would quote the text around the fault.
    const auto value = JSONText::parse(text);
    if (!value)
        throw CollectionTokenStoreError(CollectionTokenStoreError::Unreadable{"the stored campaign is not JSON"});
    try {
        return CollectionCampaign::fromJSON(*value);
    } catch (const std::runtime_error& error) {
        // Exceptions that are not a std::runtime_error pass through untranslated.
        throw CollectionTokenStoreError(CollectionTokenStoreError::Unreadable{error.what()});
    }
}

}  // namespace CampaignRecordText
