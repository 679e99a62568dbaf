#pragma once
// Names of collection-protocol values for the recorder's status and detail
// lines. In English the raw value is the name.
#include <string>
#include <string_view>

#include "DivorMacCore/Protocol/SessionStatus.h"

namespace Copy::Collection {

std::string modeName(std::string_view mode);
// Replaces each of the four protocol words wherever it stands in the phase.
std::string phaseName(std::string_view phase);
std::string headBucketName(std::string_view headBucket);
std::string extentName(std::string_view extent);
std::string paceName(std::string_view pace);

std::string modeLine(std::string_view mode);
std::string roundLine(std::string_view mode, long long round, long long total);
std::string resultStatus(SessionStatus status);

}  // namespace Copy::Collection
