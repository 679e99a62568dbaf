// The main of every test program. A skip reaches ctest as this program's exit
// code and nothing else: ctest reads "[  SKIPPED ]" in the output as a skip
// even when the program failed, and a test that runs a child copies the
// child's skip into its own output. So the exit code says "skipped" only when
// every selected test skipped and none failed; a failure anywhere, including
// in set-up or tear-down outside the tests, is 1 whatever the output holds.
//
// Every test program, and every program a test starts, gets a home and XDG
// folders of its own, made here before anything reads the environment: no
// test reads or writes the settings, data, keyring files or session bus
// address files of whoever runs the tests, and two test programs running at
// once share none either. A test that needs a home of its own still sets one.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

// The code the test programs' ctest entries take as a skip (SKIP_RETURN_CODE).
constexpr int skippedExitCode = 77;

class PrivateHome {
public:
    PrivateHome() {
        std::error_code error;
        std::string pattern = (std::filesystem::temp_directory_path(error) / "divor-test-home-XXXXXX").string();
        if (error || ::mkdtemp(pattern.data()) == nullptr) {
            std::fprintf(stderr, "cannot make a private home for the tests in %s\n", pattern.c_str());
            std::exit(1);
        }
        root_ = pattern;
        const std::filesystem::path home = root_ / "home";
        const std::filesystem::path runtime = root_ / "runtime";
        std::filesystem::create_directories(home, error);
        std::filesystem::create_directory(runtime, error);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all, error);
        if (error) {
            std::fprintf(stderr, "cannot make a private home for the tests in %s\n", root_.c_str());
            std::exit(1);
        }
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (home / ".local/state").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    }
    ~PrivateHome() {
        std::error_code error;
        std::filesystem::remove_all(root_, error);
    }
    PrivateHome(const PrivateHome&) = delete;
    PrivateHome& operator=(const PrivateHome&) = delete;

private:
    std::filesystem::path root_;
};

}  // namespace

int main(int argc, char** argv) {
    const PrivateHome home;
    testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    if (result != 0) return 1;
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    // Listing the tests selects some and runs none; so does a filter that
    // matches nothing: neither is a skip.
    const bool everySelectedSkipped =
        unit.test_to_run_count() > 0 && unit.skipped_test_count() == unit.test_to_run_count();
    return everySelectedSkipped && unit.failed_test_count() == 0 ? skippedExitCode : 0;
}
