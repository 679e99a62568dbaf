#pragma once
// Terminal commands that need no window: each runs to its end on the main
// thread and ends the process itself; a failure is thrown to the entry point.
#include "DavivEruZiv/CommandLine/Arguments.h"
#include "DivorMacCore/Protocol/CollectionPlan.h"

namespace HeadlessCommands {

// Runs the one requested command, if any, in its fixed precedence; returns when
// none is requested.
void runIfRequested(const Arguments& arguments);

// Prints the plan as one pretty-printed JSON object with sorted keys and a
// newline. Throws JSONEncodingError when a figure is not a finite number.
void describe(const CollectionPlan& plan);

}  // namespace HeadlessCommands
