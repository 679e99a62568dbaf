# Writes one ctest entry for each test a GoogleTest program lists, running
# that test alone, named by GoogleTest's own full name. A skip reaches ctest
# only as the exit code SKIP_CODE, which the test programs' main returns when
# every selected test skipped and none failed. No entry has a skip pattern:
# ctest takes a matching pattern over the exit code, so a failed test whose
# output holds a child's "[  SKIPPED ]" would pass as skipped.
# Run after each build of the program as
#   cmake -DEXECUTABLE=<program> -DOUTPUT=<file.cmake> -DWORKING_DIRECTORY=<dir>
#         [-DFILTER=<gtest filter>] [-DSKIP_CODE=77] -P DivorDiscoverTests.cmake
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
set(filter_argument "")
if(FILTER)
  set(filter_argument "--gtest_filter=${FILTER}")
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
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([A-Za-z0-9_/]+)\\.$")
    set(suite "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^  ([A-Za-z0-9_/]+)$" AND suite)
    set(name "${suite}.${CMAKE_MATCH_1}")
    string(APPEND script
      "add_test(\"${name}\" [==[${EXECUTABLE}]==] \"--gtest_filter=${name}\")\n"
      "list(APPEND divor_discovered_tests \"${name}\")\n")
    # GoogleTest runs no disabled test unless told to, so its run would pass
    # having run nothing; ctest shows it as disabled instead.
    if(name MATCHES "(^|/)DISABLED_|\\.DISABLED_")
      string(APPEND script "set_tests_properties(\"${name}\" PROPERTIES DISABLED TRUE)\n")
    endif()
    list(APPEND names "${name}")
  endif()
endforeach()
if(names)
  string(APPEND script
    "set_tests_properties(\${divor_discovered_tests} PROPERTIES\n"
    "  WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==] SKIP_RETURN_CODE ${SKIP_CODE})\n")
endif()

# A build stopped half-way leaves the last complete list, never half of one.
file(WRITE "${OUTPUT}.new" "${script}")
file(RENAME "${OUTPUT}.new" "${OUTPUT}")
