#pragma once
// Terminal commands that need no window: write a fixture session, claim an
// identity, simulate the launch decision (only reading) and, with a control
// plane, resume the newest unfinished upload, upload a recorded session
// folder, list displays or cameras, print the plan. Each runs to its end on
// the main thread; its lines ("[onboard] ", "[launch] ", "[upload] " and
// key=value pairs) are meant for scripts. A failure is thrown to the entry
// point after the lines already printed.
#include <functional>
#include <optional>
#include <string>

#include "DavivEruZiv/CommandLine/Arguments.h"
#include "DavivEruZiv/CommandLine/StartUp.h"
#include "DavivEruZiv/Services/CollectionServices.h"
#include "DavivEruZiv/Services/RequiredLibraries.h"
#include "DivorMacCore/Protocol/CollectionPlan.h"

namespace HeadlessCommands {

// One whole output line, without its newline.
using PrintLine = std::function<void(const std::string&)>;

// The libraries the command `run` will open; none for a run that is not one
// of these commands.
RequiredLibraries::Needs librariesNeeded(StartUp::Run run);

// Runs the command StartUp::requestedRun names, after requiring the libraries
// it needs (RuntimeError when one cannot be opened), and answers its exit
// code; none when the arguments ask for no command of these.
std::optional<int> runRequested(const Arguments& arguments);

// The same with the services and the output handed in: the exit code of the
// command that ran (0; 2 for an upload that did not end "training_ready"),
// or none when no command was requested.
std::optional<int> run(const Arguments& arguments, const CollectionServices& services, const PrintLine& print);

// Prints the plan as one pretty-printed JSON object with sorted keys and a
// newline; false when it could not be written whole (Log::result), which
// fails the command. Throws JSONEncodingError when a figure is not a finite
// number.
[[nodiscard]] bool describe(const CollectionPlan& plan);

}  // namespace HeadlessCommands
