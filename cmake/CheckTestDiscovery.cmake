# Checks that a test reaches ctest as it ended, through the test programs' own
# main and registration: a pass passes, a skip skips, and a failure fails even
# when it skipped after failing or its output holds a child's "[  SKIPPED ]";
# a suite's entry where only some tests skip passes and its report names them,
# and suites that share an entry are run, named and failed together.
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

# Suites in a row sharing an entry, as the short tests are registered: the
# entry runs every suite it holds, named in its labels and its report, with a
# timeout for each; a failing test in any of them fails it.
check_verdicts("${WORK}/shared" "divor-test-skip-fixture.01=Passed"
  -DPER_SUITE=ON -DSUITES_PER_ENTRY=2 -DSUITE_TIMEOUT=300 -DLABEL=short
  "-DFILTER=-SkipFixture.*:PartlySkippedFixture.IsLeftOut" "-DRESULTS_DIRECTORY=${WORK}/shared/reports")
set(shared_report "${WORK}/shared/reports/divor-test-skip-fixture.01.xml")
if(NOT EXISTS "${shared_report}")
  string(APPEND failures "the shared entry wrote no report at ${shared_report}\n")
else()
  file(READ "${shared_report}" content)
  foreach(suite PartlySkippedFixture WhollySkippedFixture)
    if(NOT content MATCHES "<testcase name=\"Skips\"[^>]* result=\"skipped\"[^>]* classname=\"${suite}\"")
      string(APPEND failures "the shared entry's report does not show the skipped test of ${suite}:\n${content}\n")
    endif()
  endforeach()
endif()
execute_process(COMMAND "${CMAKE_CTEST_COMMAND}" --test-dir "${WORK}/shared" --show-only=json-v1
  OUTPUT_VARIABLE listing RESULT_VARIABLE code TIMEOUT 60)
string(JSON shared_properties ERROR_VARIABLE json_error GET "${listing}" tests 0 properties)
if(NOT code EQUAL 0 OR json_error)
  string(APPEND failures "ctest could not list the shared entry: ${json_error}\n")
else()
  set(labels "")
  set(timeout "")
  string(JSON count LENGTH "${shared_properties}")
  math(EXPR last "${count} - 1")
  foreach(index RANGE ${last})
    string(JSON property GET "${shared_properties}" ${index} name)
    string(JSON value GET "${shared_properties}" ${index} value)
    if(property STREQUAL "LABELS")
      string(JSON label_count LENGTH "${value}")
      math(EXPR last_label "${label_count} - 1")
      foreach(label_index RANGE ${last_label})
        string(JSON label GET "${value}" ${label_index})
        list(APPEND labels "${label}")
      endforeach()
    elseif(property STREQUAL "TIMEOUT")
      set(timeout "${value}")
    endif()
  endforeach()
  # ctest lists labels sorted.
  if(NOT labels STREQUAL "PartlySkippedFixture;WhollySkippedFixture;short")
    string(APPEND failures "the shared entry is labelled ${labels}, not with its label and its suites\n")
  endif()
  if(NOT timeout EQUAL 600)
    string(APPEND failures "the shared entry has ${timeout} s, not 300 s for each of its two suites\n")
  endif()
endif()
check_verdicts("${WORK}/failing" "divor-test-skip-fixture.01=Failed"
  -DPER_SUITE=ON -DSUITES_PER_ENTRY=3 "-DFILTER=-PartlySkippedFixture.IsLeftOut")

if(failures)
  message(NOTICE "ctest's report:\n${report}")
  message(FATAL_ERROR "tests do not reach ctest as they ended:\n${failures}")
endif()
message(STATUS "every fixture test reached ctest as it ended")
