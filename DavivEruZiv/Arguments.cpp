/*
 * Accepts no option but the two for help: the first argument either prints the usage and ends the
 * process or throws, so only an empty list returns the defaults.
 */
#include "DavivEruZiv/Arguments.h"

#include <cstdio>
#include <cstdlib>

#include "DavivEruZiv/RuntimeError.h"
#include "DavivEruZiv/Usage.h"

Arguments Arguments::parse(const std::vector<std::string>& arguments) {
    Arguments parsed;
    for (const std::string& argument : arguments) {
        if (argument == "--help" || argument == "-h") {
            const std::string text = Usage::text() + "\n";
            std::fwrite(text.data(), 1, text.size(), stdout);
            std::fflush(stdout);
            std::exit(0);
        }
        throw RuntimeError("Unknown argument: " + argument);
    }
    return parsed;
}
