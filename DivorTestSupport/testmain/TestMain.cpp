// The main of every test program. A skip reaches ctest as this program's exit
// code and nothing else: ctest reads "[  SKIPPED ]" in the output as a skip
// even when the program failed, and a test that runs a child copies the
// child's skip into its own output. So the exit code says "skipped" only when
// every selected test skipped and none failed; a failure anywhere, including
// in set-up or tear-down outside the tests, is 1 whatever the output holds.
#include <gtest/gtest.h>

namespace {

// The code the test programs' ctest entries take as a skip (SKIP_RETURN_CODE).
constexpr int skippedExitCode = 77;

}  // namespace

int main(int argc, char** argv) {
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
