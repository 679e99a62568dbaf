# Checks that a test reaches ctest as it ended, through the test programs' own
# main and registration: a pass passes, a skip skips, and a failure fails even
# when it skipped after failing or its output holds a child's "[  SKIPPED ]";
# a suite's entry where only some tests skip passes and its report names them.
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

# ctest's verdict on each entry, registered into FOLDER by DivorDiscoverTests.cmake
# with the further -D arguments; "<entry>=<verdict>" in VERDICTS.
function(check_verdicts folder verdicts)
  file(REMOVE_RECURSE "${folder}")
  file(MAKE_DIRECTORY "${folder}")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" "-DEXECUTABLE=${PROGRAM}" "-DOUTPUT=${folder}/fixture_tests.cmake"
      "-DWORKING_DIRECTORY=${folder}" ${ARGN} -P "${CMAKE_CURRENT_LIST_DIR}/DivorDiscoverTests.cmake"
    RESULT_VARIABLE code)
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "the fixture's tests could not be registered")
  endif()
  file(WRITE "${folder}/CTestTestfile.cmake" "include(\"${folder}/fixture_tests.cmake\")\n")
  execute_process(COMMAND "${CMAKE_CTEST_COMMAND}" --test-dir "${folder}"
    OUTPUT_VARIABLE report ERROR_VARIABLE report RESULT_VARIABLE code TIMEOUT 120)
  foreach(entry ${verdicts})
    read_case("${entry}")
    string(REPLACE "." "\\." pattern "${case_what}")
    if(NOT report MATCHES "Test +#[0-9]+: ${pattern} \\.+ *(\\*\\*\\*)?([A-Za-z]+)")
      string(APPEND failures "ctest did not report ${case_what}\n")
    elseif(NOT CMAKE_MATCH_2 STREQUAL case_expected)
      string(APPEND failures "ctest reported ${case_what} ${CMAKE_MATCH_2}, not ${case_expected}\n")
    endif()
  endforeach()
  set(report "${report}" PARENT_SCOPE)
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${WORK}")
# Each test an entry, as the whole recordings are registered.
check_verdicts("${WORK}/tests"
  "SkipFixture.Passes=Passed;SkipFixture.Skips=Skipped;SkipFixture.SkipsAfterAFailure=Failed;SkipFixture.FailsAfterItsChildSkipped=Failed")
# Each suite an entry, as the short tests are registered: it passes when only
# some of its tests skip, so its GoogleTest report must name them; the tests
# the filter leaves out stay out.
check_verdicts("${WORK}/suites" "PartlySkippedFixture=Passed;WhollySkippedFixture=Skipped"
  -DPER_SUITE=ON "-DFILTER=-SkipFixture.*:PartlySkippedFixture.IsLeftOut" "-DRESULTS_DIRECTORY=${WORK}/suites/reports")
set(suite_report "${WORK}/suites/reports/PartlySkippedFixture.xml")
if(NOT EXISTS "${suite_report}")
  string(APPEND failures "the entry PartlySkippedFixture wrote no report at ${suite_report}\n")
else()
  file(READ "${suite_report}" content)
  if(NOT content MATCHES "<testcase name=\"Skips\"[^>]* result=\"skipped\"[^>]*>[^<]*<skipped message=\"[^\"]*stands for a machine")
    string(APPEND failures "the report of PartlySkippedFixture does not show its skipped test with its reason:\n${content}\n")
  endif()
  if(content MATCHES "IsLeftOut\"[^>]* status=\"run\"")
    string(APPEND failures "the entry PartlySkippedFixture ran the test its filter leaves out\n")
  endif()
endif()
if(NOT EXISTS "${WORK}/suites/reports/WhollySkippedFixture.xml")
  string(APPEND failures "the entry WhollySkippedFixture wrote no report\n")
endif()

if(failures)
  message(NOTICE "ctest's report:\n${report}")
  message(FATAL_ERROR "tests do not reach ctest as they ended:\n${failures}")
endif()
message(STATUS "every fixture test reached ctest as it ended")
