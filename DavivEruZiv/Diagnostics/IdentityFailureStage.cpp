/*
 * Turns a failure stage into its text and back; the way back compares with rawValue(), so both
 * directions share one set of spellings.
 */
#include "DavivEruZiv/Diagnostics/IdentityFailureStage.h"

std::string_view rawValue(IdentityFailureStage stage) {
    switch (stage) {
    case IdentityFailureStage::identity: return "identity";
    case IdentityFailureStage::session: return "session";
    case IdentityFailureStage::consent: return "consent";
    case IdentityFailureStage::persistence: return "persistence";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "session";
}

std::optional<IdentityFailureStage> identityFailureStageFromRawValue(std::string_view text) {
    for (const IdentityFailureStage stage : allIdentityFailureStages) {
        if (rawValue(stage) == text) return stage;
    }
    return std::nullopt;
}
