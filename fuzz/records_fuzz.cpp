// The records kept on this machine that another process or user could have
// changed: the collection token, the campaign record and the outbox's client
// events. Each decoder may fail only with its documented errors.
#include <cstddef>
#include <cstdint>

#include "DivorMacCore/Campaign/CampaignRecordText.h"
#include "DivorMacCore/ControlPlane/CollectionClientEvent.h"
#include "DivorMacCore/ControlPlane/CollectionToken.h"
#include "DivorMacCore/ControlPlane/CollectionTokenStoreError.h"
#include "DivorMacCore/Foundation/JSONText.h"
#include "DivorMacCore/Foundation/WireJSON.h"
#include "DivorMacCore/Protocol/SessionTaskSnapshot.h"
#include "FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    const std::size_t record = input.choice(3);
    const std::string bytes = input.rest();
    try {
        switch (record) {
            case 0: (void)CollectionToken::decode(bytes); break;
            case 1: (void)CampaignRecordText::decode(bytes); break;
            default:
                if (const auto json = JSONText::parse(bytes)) (void)CollectionClientEvent::fromJSON(*json);
        }
    } catch (const WireDecodingError&) {
    } catch (const SessionTaskSnapshotDecodingError&) {
    } catch (const CollectionTokenStoreError&) {
    } catch (const CollectionClientEventError&) {
    }
    return 0;
}
