#pragma once
// The error service's address this build reports to, with its client key:
// the build setting DIVOR_ERROR_REPORT_ENDPOINT, compiled into this one file
// only. Empty in builds without it. Never logged, shown or written out.
#include <string>

namespace ErrorReportEndpoint {

std::string configured();

}  // namespace ErrorReportEndpoint
