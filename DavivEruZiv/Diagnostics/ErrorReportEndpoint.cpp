/*
 * Hands out the endpoint text that was fixed when this file was compiled.
 */
#include "DavivEruZiv/Diagnostics/ErrorReportEndpoint.h"

#ifndef DIVOR_ERROR_REPORT_ENDPOINT
#define DIVOR_ERROR_REPORT_ENDPOINT ""
#endif

namespace ErrorReportEndpoint {

std::string configured() { return DIVOR_ERROR_REPORT_ENDPOINT; }

}  // namespace ErrorReportEndpoint
