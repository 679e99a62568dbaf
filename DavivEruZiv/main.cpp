#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "DavivEruZiv/Arguments.h"
#include "DivorMacCore/Log.h"

int main(int argc, char** argv) {
    // Each line reaches a terminal or a pipe as soon as it is written.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        const Arguments arguments = Arguments::parse(std::vector<std::string>(argv + 1, argv + argc));
        (void)arguments;
        return 0;
    } catch (const std::exception& error) {
        Log::app(error.what());
        return 1;
    }
}
