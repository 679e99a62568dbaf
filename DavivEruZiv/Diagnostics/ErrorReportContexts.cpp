/*
 * Gathers operating system and hardware facts from os-release, uname and two DMI files into two
 * string maps. The values pass through put, so a fact that came back empty leaves no key behind.
 */
#include "DavivEruZiv/Diagnostics/ErrorReportContexts.h"

#include <sys/utsname.h>

#include <fstream>

#include "DivorMacCore/Foundation/HostFacts.h"

namespace ErrorReportContexts {
namespace {

// A file that cannot be opened leaves the line empty, and so does a line of blanks only; otherwise
// just the trailing blanks are cut.
std::string firstLine(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    const auto end = line.find_last_not_of(" \t\r");
    return end == std::string::npos ? std::string() : line.substr(0, end + 1);
}

void put(std::map<std::string, std::string>& context, const char* key, const std::string& value) {
    if (!value.empty()) context[key] = value;
}

std::string withUnderscores(std::string text) {
    for (char& c : text) {
        if (c == ' ') c = '_';
    }
    return text;
}

}  // namespace

Contexts currentMachine(const std::filesystem::path& root) {
    std::map<std::string, std::string> os;
    std::map<std::string, std::string> device;
    const auto release = HostFacts::osReleaseFields(root);
    const auto field = [&release](const char* key) {
        const auto found = release.find(key);
        return found == release.end() ? std::string() : found->second;
    };
    // The fallback keeps "name" present even without an os-release ID.
    put(os, "name", field("ID").empty() ? std::string("linux") : field("ID"));
    put(os, "version", field("VERSION_ID"));
    utsname names{};
    // When uname fails, "build" and "arch" are both left out.
    if (::uname(&names) == 0) {
        put(os, "build", names.release);
        put(device, "arch", names.machine);
    }
    put(device, "model", withUnderscores(firstLine(root / "sys/class/dmi/id/product_name")));
    put(device, "family", withUnderscores(firstLine(root / "sys/class/dmi/id/product_family")));
    return Contexts{{"os", os}, {"device", device}};
}

}  // namespace ErrorReportContexts
