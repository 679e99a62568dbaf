# Checks that a test reaches ctest as it ended, through the test programs' own
# main and registration: a pass passes, a skip skips, and a failure fails even
# when it skipped after failing or its output holds a child's "[  SKIPPED ]".
# Run as `cmake -DPROGRAM=<divor-test-skip-fixture> -DWORK=<empty folder to use> -P CheckTestDiscovery.cmake`.
cmake_minimum_required(VERSION 3.25)

set(failures "")

# A case is written "<what>=<expected>".
function(read_case entry)
  string(REGEX MATCH "^(.*)=([^=]*)$" ignored "${entry}")
  set(case_what "${CMAKE_MATCH_1}" PARENT_SCOPE)
  set(case_expected "${CMAKE_MATCH_2}" PARENT_SCOPE)
endfunction()

# The main's exit code for each selection: 77 only when all selected skipped.
set(exit_cases
  "SkipFixture.Passes=0"
  "SkipFixture.Skips=77"
  "SkipFixture.Skips:SkipFixture.Passes=0"
  "SkipFixture.SkipsAfterAFailure=1"
  "SkipFixture.FailsAfterItsChildSkipped=1"
  "NoSuchTest=0")
foreach(entry ${exit_cases})
  read_case("${entry}")
  execute_process(COMMAND "${PROGRAM}" "--gtest_filter=${case_what}"
    OUTPUT_QUIET ERROR_QUIET RESULT_VARIABLE code TIMEOUT 60)
  if(NOT code STREQUAL case_expected)
    string(APPEND failures "--gtest_filter=${case_what} exited ${code}, not ${case_expected}\n")
  endif()
endforeach()
execute_process(COMMAND "${PROGRAM}" --gtest_list_tests OUTPUT_QUIET RESULT_VARIABLE code TIMEOUT 60)
if(NOT code EQUAL 0)
  string(APPEND failures "--gtest_list_tests exited ${code}, not 0\n")
endif()

# ctest's verdict on each test, registered as the build registers every test.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" "-DEXECUTABLE=${PROGRAM}" "-DOUTPUT=${WORK}/fixture_tests.cmake"
    "-DWORKING_DIRECTORY=${WORK}" -P "${CMAKE_CURRENT_LIST_DIR}/DivorDiscoverTests.cmake"
  RESULT_VARIABLE code)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "the fixture's tests could not be registered")
endif()
file(WRITE "${WORK}/CTestTestfile.cmake" "include(\"${WORK}/fixture_tests.cmake\")\n")
execute_process(COMMAND "${CMAKE_CTEST_COMMAND}" --test-dir "${WORK}"
  OUTPUT_VARIABLE report ERROR_VARIABLE report RESULT_VARIABLE code TIMEOUT 120)
set(verdicts
  "SkipFixture.Passes=Passed"
  "SkipFixture.Skips=Skipped"
  "SkipFixture.SkipsAfterAFailure=Failed"
  "SkipFixture.FailsAfterItsChildSkipped=Failed")
foreach(entry ${verdicts})
  read_case("${entry}")
  string(REPLACE "." "\\." pattern "${case_what}")
  if(NOT report MATCHES "Test +#[0-9]+: ${pattern} \\.+ *(\\*\\*\\*)?([A-Za-z]+)")
    string(APPEND failures "ctest did not report ${case_what}\n")
  elseif(NOT CMAKE_MATCH_2 STREQUAL case_expected)
    string(APPEND failures "ctest reported ${case_what} ${CMAKE_MATCH_2}, not ${case_expected}\n")
  endif()
endforeach()

if(failures)
  message(NOTICE "ctest's report:\n${report}")
  message(FATAL_ERROR "tests do not reach ctest as they ended:\n${failures}")
endif()
message(STATUS "every fixture test reached ctest as it ended")
