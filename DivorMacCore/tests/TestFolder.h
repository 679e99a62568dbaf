#pragma once
// A fresh folder under the system's temporary folder, removed at the end.
#include <filesystem>
#include <string>

#include "DivorMacCore/Foundation/SystemRandom.h"

struct TestFolder {
    TestFolder() : path(std::filesystem::temp_directory_path() / ("divor-test-" + SystemRandom::hexString(8))) {
        std::filesystem::create_directories(path);
    }
    ~TestFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    TestFolder(const TestFolder&) = delete;
    TestFolder& operator=(const TestFolder&) = delete;
    std::filesystem::path path;
};
