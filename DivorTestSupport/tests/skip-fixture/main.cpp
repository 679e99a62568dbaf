// divor-test-skip-fixture: tests that pass, skip, skip after a failure, and
// fail after copying a skipped child's output into their own, as a test that
// runs the program does. cmake/CheckTestDiscovery.cmake runs them through
// the tests' ctest registration and checks how each ends.
// Built with the tests only, never installed.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// Runs this program again with the skipping test alone and returns what it
// printed.
std::string skippingChildOutput() {
    std::string output;
    FILE* child = ::popen("/proc/self/exe --gtest_filter=SkipFixture.Skips 2>&1", "r");
    if (child == nullptr) return output;
    char buffer[4096];
    for (std::size_t read = 0; (read = std::fread(buffer, 1, sizeof buffer, child)) > 0;) {
        output.append(buffer, read);
    }
    ::pclose(child);
    return output;
}

}  // namespace

TEST(SkipFixture, Passes) { SUCCEED(); }

TEST(SkipFixture, Skips) { GTEST_SKIP() << "the fixture stands for a machine without the device"; }

TEST(SkipFixture, SkipsAfterAFailure) {
    ADD_FAILURE() << "a check failed before the test skipped";
    GTEST_SKIP() << "a skip after a failure is still a failure";
}

TEST(SkipFixture, FailsAfterItsChildSkipped) {
    const std::string child = skippingChildOutput();
    std::fputs(child.c_str(), stdout);
    ASSERT_NE(child.find("[  SKIPPED ]"), std::string::npos) << "the child did not skip";
    FAIL() << "the parent's own check failed after its child skipped";
}

// A suite run as one entry, where one test skips and the others pass or are
// left out by the registration's filter.
TEST(PartlySkippedFixture, Passes) { SUCCEED(); }

TEST(PartlySkippedFixture, Skips) { GTEST_SKIP() << "one test of the suite stands for a machine without the device"; }

TEST(PartlySkippedFixture, IsLeftOut) { FAIL() << "the registration's filter leaves this test out"; }

TEST(WhollySkippedFixture, Skips) { GTEST_SKIP() << "the whole suite stands for a machine without the device"; }
