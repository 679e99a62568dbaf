# Writes the ctest entries of a GoogleTest program from the tests it lists:
# with PER_SUITE one entry for each suite, named by GoogleTest's own suite
# name and running that suite's tests in one process, otherwise one entry for
# each test, named by its full name and running it alone. A test program
# costs a fifth of a second to start whatever it runs, more than most suites
# take, so only tests that need their own entry (a timeout of their own, a
# lock) get one. With SUITES_PER_ENTRY n as well, n suites in a row (in the
# order the program lists them) share one entry and one process: even a
# suite's own process cost more than most suites' tests in all. Such an entry
# is named <program>.<number> and labelled with the names of its suites, so
# that `ctest -L <suite>` runs the entry that holds a suite; with
# SUITE_TIMEOUT t it has t seconds for each suite it holds. With LABEL every
# entry carries that label too.
# A skip reaches ctest only as the exit code SKIP_CODE, which
# the test programs' main returns when every selected test skipped and none
# failed. No entry has a skip pattern: ctest takes a matching pattern over the
# exit code, so a failed test whose output holds a child's "[  SKIPPED ]"
# would pass as skipped.
# With RESULTS_DIRECTORY each entry writes GoogleTest's XML report into it as
# <entry name, '/' made '-'>.xml, so that the tests that skipped inside an
# entry that passed can be listed with their reasons. The file is named on the
# command line: GoogleTest's own unique names in a folder are chosen when a
# program starts and the file is written when it ends, so programs running at
# once take one name; and a child that a test starts from this program
# (ChildTestRun.h) would inherit GTEST_OUTPUT and write over its parent's.
# Run after each build of the program as
#   cmake -DEXECUTABLE=<program> -DOUTPUT=<file.cmake> -DWORKING_DIRECTORY=<dir>
#         [-DFILTER=<gtest filter>] [-DSKIP_CODE=77] [-DPER_SUITE=ON]
#         [-DSUITES_PER_ENTRY=<n>] [-DSUITE_TIMEOUT=<seconds>] [-DLABEL=<label>]
#         [-DRESULTS_DIRECTORY=<dir>] -P DivorDiscoverTests.cmake
# Included by ctest, OUTPUT adds the tests and leaves their names in
# divor_discovered_tests.
cmake_minimum_required(VERSION 3.25)

foreach(required EXECUTABLE OUTPUT WORKING_DIRECTORY)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "DivorDiscoverTests.cmake needs -D${required}=...")
  endif()
endforeach()
if(NOT DEFINED SKIP_CODE)
  set(SKIP_CODE 77)
endif()
if(NOT SUITES_PER_ENTRY)
  set(SUITES_PER_ENTRY 1)
endif()
if(NOT SUITES_PER_ENTRY MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "DivorDiscoverTests.cmake takes a whole number of suites per entry, not ${SUITES_PER_ENTRY}")
endif()
get_filename_component(program_name "${EXECUTABLE}" NAME)
set(filter_argument "")
if(FILTER)
  set(filter_argument "--gtest_filter=${FILTER}")
endif()
# A suite's entry selects "<suite>.*" less what FILTER leaves out; GoogleTest
# has no way to say "and" of two selections, so FILTER may only leave out.
set(suite_exclusions "")
if(PER_SUITE AND FILTER)
  if(NOT FILTER MATCHES "^-")
    message(FATAL_ERROR "DivorDiscoverTests.cmake with PER_SUITE takes only a FILTER that leaves tests out")
  endif()
  set(suite_exclusions "${FILTER}")
endif()

execute_process(
  COMMAND "${EXECUTABLE}" --gtest_list_tests ${filter_argument}
  WORKING_DIRECTORY "${WORKING_DIRECTORY}"
  TIMEOUT 60
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${EXECUTABLE} could not list its tests (${result}):\n${listing}${errors}")
endif()

# A suite line is "<suite>." and a test line "  <test>", either perhaps with
# "  # GetParam() = <value>" after it. The printed values are dropped first:
# they may hold anything, even a line break, while a GoogleTest name holds only
# letters, digits, '_' and the '/' of a prefix or parameter name, so a line
# that is not one of the two forms is part of a value.
string(REGEX REPLACE "  +#[^\n]*" "" listing "${listing}")
string(REGEX REPLACE "[][;\\]" "," listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")

set(script "set(divor_discovered_tests \"\")\n")
set(names "")

# Adds one entry running the tests that FILTER_TEXT selects, labelled LABELS.
macro(divor_add_entry name filter_text labels)
  set(output_argument "")
  if(RESULTS_DIRECTORY)
    string(REPLACE "/" "-" file_name "${name}")
    set(output_argument " [==[--gtest_output=xml:${RESULTS_DIRECTORY}/${file_name}.xml]==]")
  endif()
  string(APPEND script
    "add_test(\"${name}\" [==[${EXECUTABLE}]==] \"--gtest_filter=${filter_text}\"${output_argument})\n"
    "list(APPEND divor_discovered_tests \"${name}\")\n")
  if(NOT "${labels}" STREQUAL "")
    string(APPEND script "set_tests_properties(\"${name}\" PROPERTIES LABELS [==[${labels}]==])\n")
  endif()
  list(APPEND names "${name}")
endmacro()

# Adds the entry of the suites gathered in `batch` and empties it: the suite's
# own entry when it holds one suite, otherwise one numbered for the program.
macro(divor_add_batch)
  list(LENGTH batch batch_size)
  if(batch_size EQUAL 1 AND SUITES_PER_ENTRY EQUAL 1)
    divor_add_entry("${batch}" "${batch}.*${suite_exclusions}" "${LABEL}")
  elseif(batch_size GREATER 0)
    math(EXPR batch_number "${batch_number} + 1")
    set(batch_name "${batch_number}")
    if(batch_number LESS 10)
      set(batch_name "0${batch_number}")
    endif()
    set(batch_name "${program_name}.${batch_name}")
    list(JOIN batch ".*:" batch_filter)
    set(batch_labels ${LABEL} ${batch})
    divor_add_entry("${batch_name}" "${batch_filter}.*${suite_exclusions}" "${batch_labels}")
    if(SUITE_TIMEOUT)
      math(EXPR batch_timeout "${SUITE_TIMEOUT} * ${batch_size}")
      string(APPEND script "set_tests_properties(\"${batch_name}\" PROPERTIES TIMEOUT ${batch_timeout})\n")
    endif()
  endif()
  set(batch "")
endmacro()

# GoogleTest runs no disabled test unless told to, so a run of one would pass
# having run nothing; ctest shows each as a disabled entry of its own instead,
# and a suite's entry runs its other tests.
macro(divor_add_disabled name)
  string(APPEND script
    "add_test(\"${name}\" [==[${EXECUTABLE}]==] \"--gtest_filter=${name}\")\n"
    "list(APPEND divor_discovered_tests \"${name}\")\n"
    "set_tests_properties(\"${name}\" PROPERTIES DISABLED TRUE)\n")
  if(LABEL)
    string(APPEND script "set_tests_properties(\"${name}\" PROPERTIES LABELS [==[${LABEL}]==])\n")
  endif()
  list(APPEND names "${name}")
endmacro()

set(suite "")
set(suite_runs FALSE)
set(batch "")
set(batch_number 0)
foreach(line IN LISTS lines)
  if(line MATCHES "^([A-Za-z0-9_/]+)\\.$")
    set(suite "${CMAKE_MATCH_1}")
    set(suite_runs FALSE)
  elseif(line MATCHES "^  ([A-Za-z0-9_/]+)$" AND suite)
    set(name "${suite}.${CMAKE_MATCH_1}")
    if(name MATCHES "(^|/)DISABLED_|\\.DISABLED_")
      divor_add_disabled("${name}")
    elseif(NOT PER_SUITE)
      divor_add_entry("${name}" "${name}" "${LABEL}")
    elseif(NOT suite_runs)
      # GoogleTest lists a suite's tests together, so its first test that
      # runs stands for them all.
      list(APPEND batch "${suite}")
      set(suite_runs TRUE)
      list(LENGTH batch batch_size)
      if(batch_size EQUAL SUITES_PER_ENTRY)
        divor_add_batch()
      endif()
    endif()
  endif()
endforeach()
divor_add_batch()
if(names)
  string(APPEND script
    "set_tests_properties(\${divor_discovered_tests} PROPERTIES\n"
    "  WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==] SKIP_RETURN_CODE ${SKIP_CODE})\n")
endif()

# A build stopped half-way leaves the last complete list, never half of one.
file(WRITE "${OUTPUT}.new" "${script}")
file(RENAME "${OUTPUT}.new" "${OUTPUT}")
