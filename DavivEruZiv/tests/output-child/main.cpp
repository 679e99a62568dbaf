// divor-test-output-child <end-wait-ms> log|library <lines>
//
// Sets up its output as the program does, with the end's wait for a reader
// that stopped given in milliseconds, then "log" logs <lines> lines and
// "library" has libraries write <lines> lines each to fds 1 and 2 themselves:
// GLib's g_printerr and plain write(2), as fontconfig or FFmpeg's last
// words do. Each line is numbered. Once done, it writes "written\n" to
// descriptor 3 when that is open, and returns 0: the end's wait follows.
// Built with the tests only, never installed.
#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

#include "DavivEruZiv/CommandLine/LibraryMessages.h"
#include "DivorMacCore/Foundation/Log.h"

namespace {

void writeWhole(int descriptor, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t count = ::write(descriptor, text.data() + done, text.size() - done);
        if (count <= 0) return;
        done += static_cast<std::size_t>(count);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 64;
    const int lines = std::atoi(argv[3]);
    LibraryMessages::routeToStandardOutput(std::chrono::milliseconds(std::atoi(argv[1])));
    const std::string_view mode = argv[2];
    for (int line = 0; line < lines; ++line) {
        const std::string number = std::to_string(line);
        if (mode == "log") {
            Log::app("log line " + number);
        } else {
            g_printerr("printerr line %d\n", line);
            writeWhole(STDERR_FILENO, "error line " + number + "\n");
            writeWhole(STDOUT_FILENO, "output line " + number + "\n");
        }
    }
    if (::fcntl(3, F_GETFD) != -1) writeWhole(3, "written\n");
    return 0;
}
