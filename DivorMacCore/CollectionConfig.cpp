/*
 * Keeps the caller's random seed, zero included, or draws one when none is given.
 */
#include "DivorMacCore/CollectionConfig.h"

#include "DivorMacCore/SystemRandom.h"

CollectionConfig::CollectionConfig(std::optional<std::uint64_t> seed)
    : randomSeed(seed ? *seed : SystemRandom::uniformBelow(UINT64_MAX) + 1) {}
