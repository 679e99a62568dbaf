#pragma once
// Turns a collection configuration into the session's target plan. The plan is
// fully determined by the configuration and its seed, so a session's targets
// can be rebuilt later from what was stored with it.
#include <optional>
#include <string>

#include "DivorMacCore/Protocol/CollectionConfig.h"
#include "DivorMacCore/Protocol/CollectionPlan.h"

class TargetGenerator final {
public:
    explicit TargetGenerator(CollectionConfig config) : config_(std::move(config)) {}

    const CollectionConfig& config() const { return config_; }

    // Plans `mode`, or the configuration's mode when none is given: "full",
    // "grid", "pursuit" or "random", compared exactly. Any other text gives a
    // plan without frames, which callers treat as an error of their own.
    CollectionPlan buildPlan(const std::optional<std::string>& mode = std::nullopt) const;

private:
    CollectionConfig config_;
};
