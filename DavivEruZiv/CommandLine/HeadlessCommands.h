#pragma once
// Terminal commands that need no window: write a fixture session, claim an
// identity, simulate the launch decision and resume the newest unfinished
// upload, upload a recorded session folder, list displays or cameras, print
// the plan. Each runs to its end on the main thread; its lines ("[onboard] ",
// "[launch] ", "[upload] " and key=value pairs) are meant for scripts. A
// failure is thrown to the entry point after the lines already printed.
#include <functional>
#include <optional>
#include <string>

#include "DavivEruZiv/CommandLine/Arguments.h"
#include "DavivEruZiv/Services/CollectionServices.h"
#include "DavivEruZiv/Services/RequiredLibraries.h"
#include "DivorMacCore/Protocol/CollectionPlan.h"

namespace HeadlessCommands {

// One whole output line, without its newline.
using PrintLine = std::function<void(const std::string&)>;

// The libraries the requested command will open; none without a command.
RequiredLibraries::Needs librariesNeeded(const Arguments& arguments);

// The option of the requested command when it writes what the participant
// application keeps (the collection token, the campaign, upload records):
// "--onboard", "--upload-session", or "--simulate-launch" with a control
// plane (without one it only reads). None for any other run.
std::optional<std::string> userFilesWriter(const Arguments& arguments);

// Runs the one requested command, if any, in its fixed precedence, and ends
// the process with its exit code; returns when none is requested. A library
// the command needs that cannot be opened throws RuntimeError before it runs.
void runIfRequested(const Arguments& arguments);

// The same with the services and the output handed in: the exit code of the
// command that ran (0; 2 for an upload that did not end "training_ready"),
// or none when no command was requested.
std::optional<int> run(const Arguments& arguments, const CollectionServices& services, const PrintLine& print);

// Prints the plan as one pretty-printed JSON object with sorted keys and a
// newline. Throws JSONEncodingError when a figure is not a finite number.
void describe(const CollectionPlan& plan);

}  // namespace HeadlessCommands
