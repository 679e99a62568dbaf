#pragma once
// The steps of start-up that decide what the program will do, before any
// window exists: taking in the bundle configuration and printing the plan
// summary. Main thread.
#include <optional>
#include <string>
#include <vector>

#include "DavivEruZiv/CommandLine/Arguments.h"
#include "DavivEruZiv/Services/BundleRuntimeConfig.h"
#include "DivorMacCore/Protocol/CollectionPlan.h"

namespace StartUp {

struct BundleFacts {
    // As the program bundle read it; none without a readable one.
    std::optional<BundleRuntimeConfig> configuration;
    bool runsInstalled = false;
    std::string defaultDataDirectory;
};

// Fills in what the command line left out: the control plane and the part
// size when it gave none; the mode, head bucket and data directory when their
// option's token appears nowhere in `argumentVector` (program path included).
// A configured head bucket that cannot be a label column throws RuntimeError.
void applyBundleConfiguration(Arguments& arguments, const std::vector<std::string>& argumentVector,
                              const BundleFacts& bundle);

// The five (or four, without pursuit) "[DavivEruZiv] " lines that tell what
// is about to be recorded.
void printPlanSummary(const CollectionConfig& config, const CollectionPlan& plan);

}  // namespace StartUp
