/*
 * Settles the capture's seed; adding one keeps a drawn seed from being zero.
 */
#include "DivorMacCore/Protocol/CollectionConfig.h"

#include "DivorMacCore/Foundation/SystemRandom.h"

CollectionConfig::CollectionConfig(std::optional<std::uint64_t> seed)
    : randomSeed(seed ? *seed : SystemRandom::uniformBelow(UINT64_MAX) + 1) {}
