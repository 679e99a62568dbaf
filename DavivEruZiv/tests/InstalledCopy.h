#pragma once
// The built program installed under a prefix of the test's own, as a package
// lays it out: <prefix>/bin/DavivEruZiv with <prefix>/share/DavivEruZiv/
// divor_config.json beside it. The program is a hard link where the file
// system allows one (it sees its own path as the link's), else a copy.
#include <filesystem>
#include <fstream>
#include <string>

#include "DivorMacCore/tests/TestFolder.h"

struct InstalledCopy {
    explicit InstalledCopy(const std::string& configuration)
        : program(prefix.path / "bin" / "DavivEruZiv") {
        namespace fs = std::filesystem;
        fs::create_directories(program.parent_path());
        std::error_code linked;
        fs::create_hard_link(DIVOR_PROGRAM, program, linked);
        if (linked) fs::copy_file(DIVOR_PROGRAM, program);
        const fs::path resources = prefix.path / "share" / "DavivEruZiv";
        fs::create_directories(resources);
        std::ofstream(resources / "divor_config.json") << configuration;
    }

    TestFolder prefix;
    std::filesystem::path program;
};
