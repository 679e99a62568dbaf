// The command line, argument by argument (NUL separates them). Parsing may
// fail only with RuntimeError, or the control-plane address policy's own
// Violation; --help and -h, which end the process with the usage text, are
// left out.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "DavivEruZiv/CommandLine/Arguments.h"
#include "DavivEruZiv/Services/RuntimeError.h"
#include "DivorMacCore/ControlPlane/ControlPlaneURLPolicy.h"
#include "FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> arguments = FuzzInput(data, size).words();
    for (const std::string& argument : arguments) {
        if (argument == "--help" || argument == "-h") return 0;
    }
    try {
        (void)Arguments::parse(arguments);
    } catch (const RuntimeError&) {
    } catch (const ControlPlaneURLPolicy::Violation&) {
    }
    return 0;
}
