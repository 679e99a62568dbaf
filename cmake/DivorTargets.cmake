# Warnings are errors for our own code only; system headers stay quiet.
# A unity build includes each .cpp file into a larger one, where GCC takes it
# for a header and warns that a class defined there holds a type of its
# anonymous namespace: true of every file-local helper, so that warning is off.
# Xlib's macros (None, Bool, Status) would rewrite the Qt headers of the files
# after it, so a file that includes Xlib is compiled on its own.
function(divor_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
    -Wold-style-cast -Wcast-align -Woverloaded-virtual -Wconversion -Wsign-conversion -Werror
    $<$<AND:$<CXX_COMPILER_ID:GNU>,$<BOOL:$<TARGET_PROPERTY:UNITY_BUILD>>>:-Wno-subobject-linkage>)
  get_target_property(sources ${target} SOURCES)
  foreach(source ${sources})
    get_filename_component(file "${source}" ABSOLUTE)
    if(file MATCHES "\\.cpp$" AND EXISTS "${file}")
      file(STRINGS "${file}" xlib REGEX "^#include <X11/")
      if(xlib)
        set_source_files_properties("${file}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endif()
  endforeach()
endfunction()

# Sources of a module are the .cpp files of the area folders it names (and of
# the module's own folder), so adding a type is adding its file pair to the
# folder of its area.
function(divor_module_sources out dir)
  set(sources "")
  foreach(area "." ${ARGN})
    file(GLOB area_sources CONFIGURE_DEPENDS "${dir}/${area}/*.cpp")
    list(APPEND sources ${area_sources})
  endforeach()
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# The environment every test runs in: no window system, no session bus, so
# nothing can wait on a display or a keyring prompt.
set(DIVOR_TEST_ENVIRONMENT
  "QT_QPA_PLATFORM=offscreen"
  "DBUS_SESSION_BUS_ADDRESS=disabled:"
  "TZ=UTC")

# Suites of whole real-time recordings: minutes long, and longer on a busy
# machine, so they get a longer timeout. A test's own waits end well before
# its timeout (StandaloneProgram.h), so that one that hangs still says why.
#
# The standalone program's recordings keep its own 1920x1080 and limits, so
# each runs alone: beside the suite's other tests on two busy processors
# (camera emulations streaming MJPEG, screenshots) one was starved past its
# quality gate now and then, which no participant's computer does to one.
# That held even with every other test at a niceness of 5 beside one
# recording at a time: such a recording dropped 1.3% of its frames on two
# processors that two other programs also kept busy. Other programs on the
# computer still load them (and the benchmarks measure them so).
set(DIVOR_RECORDING_SUITES StandaloneRecorderProgram StandaloneRecorderProgramCut StuckOutputRecording)
# Recordings and walks that record small frames and let labels and frame
# intervals be up to a second late before their gate objects: made to record
# complete on a machine whose every processor is busy, they run beside the
# other tests, one at a time. Alone, keeping about a third of one processor
# busy, they kept the rest of the suite waiting for 90 s on two processors.
set(DIVOR_SMALL_RECORDING_SUITES RecordingTest ParticipantApplicationEndToEnd)
# The tests of those suites that record nothing and start no recording, so
# that nothing of them judges real time: a preflight only waits until the
# camera is ready, however long a busy machine takes. They run beside the
# other tests, with no turn to wait for. A new test of a recording suite
# waits for its turn until it is named here.
set(DIVOR_RECORDING_SUITES_UNTIMED
  StandaloneRecorderProgram.QDuringThePreflightEndsTheRunWithoutASession
  StandaloneRecorderProgram.DevicesThatCannotBeHadEndWithTheFailurePageAndStatusOne
  StandaloneRecorderProgram.ItsAutolaunchedSessionBusStartsWithNoSignalBlockedAndEndsOnSigterm
  ParticipantApplicationEndToEnd.ACardCollectedLaterReportsItsEventAndTheWorkspaceShowsNoProblem
  ParticipantApplicationEndToEnd.ASignOutOverAnUnlistableFolderChangesNothingAndTheNextStartSaysSo
  ParticipantApplicationEndToEnd.AFolderOfAnotherCollectionStopsItsUploadNamingTheMismatch)
# The short tests of ten suites in a row share one entry and one process:
# a test program's start, its window system's and ctest's own cost for each
# entry came to more than most suites' tests take, a fifth of the suite's
# processor time when each suite had an entry of its own.
set(DIVOR_SUITES_PER_ENTRY 10)
# Uploads of about 10,000 parts each (a set-aside record of a finer cut than
# their own, an output nobody reads): as long, and as costly, as a recording,
# but they record nothing, so they run beside the other tests, as a
# participant's upload runs beside the next recording. One at a time: each
# keeps the program and its loopback server busy for a minute or more, and
# three at once on two processors would crowd the upload's own bounded wait.
set(DIVOR_LONG_UPLOAD_SUITES StuckOutputUpload UndecodableRecordOfAFinerCut)

# Parsing GoogleTest, Qt and JSON again in every file was most of a clean
# build: the test programs parse them once, as a precompiled header (Qt only
# into programs that link it), made once for all the programs of one set of
# headers by a target of its own. GCC takes a precompiled header only where
# every macro it was made with is defined alike, so the maker has the flags
# of a test program and only the definitions that all of them share, and each
# program's own (the paths of the programs it runs) no header reads. The
# libraries keep plain includes: with GCC 12 a precompiled standard library
# turns its inlined code at -O2 into -Warray-bounds errors.
set(DIVOR_STANDARD_PCH <algorithm> <chrono> <filesystem> <fstream> <functional> <map>
  <memory> <optional> <set> <string> <vector> <nlohmann/json.hpp>)
set(DIVOR_QT_PCH <QtCore/QtCore> <QtGui/QtGui> <QtWidgets/QtWidgets>)
function(divor_precompile target)
  set(headers ${DIVOR_STANDARD_PCH})
  set(links "")
  set(maker DivorPrecompiled)
  if("Qt" IN_LIST ARGN)
    list(APPEND headers ${DIVOR_QT_PCH})
    list(APPEND links Qt6::Widgets)
    string(APPEND maker Qt)
  endif()
  if("GTest" IN_LIST ARGN)
    list(APPEND headers <gtest/gtest.h>)
    list(APPEND links GTest::gtest)
    string(APPEND maker GTest)
  endif()
  if(NOT TARGET ${maker})
    set(source "${PROJECT_BINARY_DIR}/${maker}.cpp")
    file(CONFIGURE OUTPUT "${source}" CONTENT "// Makes the precompiled header the test programs share.\n")
    add_library(${maker} OBJECT "${source}")
    target_link_libraries(${maker} PRIVATE ${links})
    target_compile_options(${maker} PRIVATE ${DIVOR_TEST_COMPILE_OPTIONS})
    divor_warnings(${maker})
    target_precompile_headers(${maker} PRIVATE ${headers})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${maker})
endfunction()

# Registers the tests of a GoogleTest program with ctest, one entry a test or
# with PER_SUITE one a suite, as listed by the program after each build
# (DivorDiscoverTests.cmake):
#   divor_discover_tests(<target> <label> [PER_SUITE [SUITES_PER_ENTRY <n>]
#     [SUITE_TIMEOUT <seconds>]] [FILTER <gtest filter>] [PART <name>]
#     [ENVIRONMENT <VAR=value>...] [PROPERTIES <name> <value>...])
# The entries carry <label> (ctest -L <label>); PART tells apart two sets of
# one label that differ in their properties; SUITES_PER_ENTRY and
# SUITE_TIMEOUT let n suites share an entry, with that timeout for each. Each
# writes GoogleTest's XML report into DIVOR_TEST_RESULTS, where scripts/test
# finds the tests that skipped inside an entry that passed.
# The entries' properties are set as ctest reads them, so a list such as the
# environment stays one value. CMake's own gtest_discover_tests gives every
# test a skip pattern that ctest takes over a failing exit code, and cannot be
# told otherwise.
set(DIVOR_DISCOVER_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/DivorDiscoverTests.cmake")
set(DIVOR_TEST_RESULTS "${PROJECT_BINARY_DIR}/Testing/googletest")
function(divor_discover_tests target label)
  cmake_parse_arguments(PARSE_ARGV 2 arg "PER_SUITE" "FILTER;PART;SUITES_PER_ENTRY;SUITE_TIMEOUT"
    "ENVIRONMENT;PROPERTIES")
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}-${label}")
  if(arg_PART)
    string(APPEND base "-${arg_PART}")
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    BYPRODUCTS "${base}_tests.cmake"
    COMMAND "${CMAKE_COMMAND}" "-DEXECUTABLE=$<TARGET_FILE:${target}>" "-DOUTPUT=${base}_tests.cmake"
      "-DWORKING_DIRECTORY=${CMAKE_CURRENT_BINARY_DIR}" "-DFILTER=${arg_FILTER}" "-DPER_SUITE=${arg_PER_SUITE}"
      "-DSUITES_PER_ENTRY=${arg_SUITES_PER_ENTRY}" "-DSUITE_TIMEOUT=${arg_SUITE_TIMEOUT}" "-DLABEL=${label}"
      "-DRESULTS_DIRECTORY=${DIVOR_TEST_RESULTS}" -P "${DIVOR_DISCOVER_SCRIPT}"
    VERBATIM)
  # The labels (and a shared entry's timeout) are each entry's own, set as
  # the entries are added.
  set(properties "")
  if(arg_ENVIRONMENT)
    string(APPEND properties " ENVIRONMENT [==[${arg_ENVIRONMENT}]==]")
  endif()
  foreach(word ${arg_PROPERTIES})
    string(APPEND properties " [==[${word}]==]")
  endforeach()
  set(apply "")
  if(properties)
    set(apply "  if(divor_discovered_tests)\n    set_tests_properties(\${divor_discovered_tests} PROPERTIES${properties})\n  endif()\n")
  endif()
  file(WRITE "${base}_include.cmake"
    "if(EXISTS \"${base}_tests.cmake\")\n"
    "  include(\"${base}_tests.cmake\")\n"
    "${apply}"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${base}_include.cmake")
endfunction()

# Test objects are not optimised: the code under test keeps the build's own
# flags, and a test's own code is not where time goes (a tenth of a clean
# build's compile time was optimising it).
set(DIVOR_TEST_COMPILE_OPTIONS -O0 -g1)

# FFmpeg's libraries and libcurl are opened on first use (FFmpegLibraries.h,
# CurlLibrary.h): a program that names one among the libraries it needs loads
# the many behind them at every start.
function(divor_opens_libraries_on_first_use target)
  set(readelf readelf)
  if(CMAKE_READELF)
    set(readelf "${CMAKE_READELF}")
  endif()
  add_test(NAME ${target}.OpensFFmpegOnFirstUse
    COMMAND sh -c "\"$0\" -d \"$1\" >/dev/null && ! \"$0\" -d \"$1\" | grep -E 'NEEDED.*\\[lib(av|sw|postproc)'"
      "${readelf}" $<TARGET_FILE:${target}>)
  add_test(NAME ${target}.OpensCurlOnFirstUse
    COMMAND sh -c "\"$0\" -d \"$1\" >/dev/null && ! \"$0\" -d \"$1\" | grep -E 'NEEDED.*\\[libcurl'"
      "${readelf}" $<TARGET_FILE:${target}>)
endfunction()

# One test program per module from the tests/*.cpp files that are not keychain
# tests; keychain tests (tests/*Keychain*.cpp) get their own program, launched
# under a private session bus with an unlocked keyring.
function(divor_module_tests module)
  file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
  list(FILTER tests EXCLUDE REGEX "Keychain[^/]*\\.cpp$")
  file(GLOB keychain_tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*Keychain*.cpp")
  if(tests)
    add_executable(${module}Tests ${tests})
    target_link_libraries(${module}Tests PRIVATE ${ARGN} DivorTestMain GTest::gtest GTest::gmock)
    target_include_directories(${module}Tests PRIVATE ${PROJECT_SOURCE_DIR})
    target_compile_definitions(${module}Tests PRIVATE
      DIVOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}" DIVOR_BINARY_DIR="${PROJECT_BINARY_DIR}")
    divor_warnings(${module}Tests)
    target_compile_options(${module}Tests PRIVATE ${DIVOR_TEST_COMPILE_OPTIONS})
    # A test file's own code is small beside the GoogleTest, JSON and Qt
    # instantiations each unit compiles again: units of sixteen files take a
    # tenth less compile time in all than units of eight.
    set_target_properties(${module}Tests PROPERTIES UNITY_BUILD_BATCH_SIZE 16)
    if(module STREQUAL "DivorMacCore" OR module STREQUAL "DivorTestSupport")
      divor_precompile(${module}Tests GTest)
    else()
      divor_precompile(${module}Tests GTest Qt)
    endif()
    set(recording_filter "")
    foreach(suite ${DIVOR_RECORDING_SUITES})
      string(APPEND recording_filter "${suite}.*:")
    endforeach()
    set(untimed_filter "")
    foreach(test ${DIVOR_RECORDING_SUITES_UNTIMED})
      string(APPEND untimed_filter "${test}:")
    endforeach()
    set(small_filter "")
    foreach(suite ${DIVOR_SMALL_RECORDING_SUITES})
      string(APPEND small_filter "${suite}.*:")
    endforeach()
    set(upload_filter "")
    foreach(suite ${DIVOR_LONG_UPLOAD_SUITES})
      string(APPEND upload_filter "${suite}.*:")
    endforeach()
    # A whole recording or long upload keeps an entry a test, for its own
    # timeout and its own name when it fails. Only the standalone program's
    # recordings run alone, first, while no other test has yet to end before
    # one can start; the other long entries cost as much as one, so ctest
    # starts them first among the rest.
    divor_discover_tests(${module}Tests short PER_SUITE SUITES_PER_ENTRY ${DIVOR_SUITES_PER_ENTRY} SUITE_TIMEOUT 300
      FILTER "-${recording_filter}${small_filter}${upload_filter}" ENVIRONMENT ${DIVOR_TEST_ENVIRONMENT})
    divor_discover_tests(${module}Tests long FILTER "${recording_filter}-${untimed_filter}"
      ENVIRONMENT ${DIVOR_TEST_ENVIRONMENT} PROPERTIES TIMEOUT 600 RUN_SERIAL TRUE COST 2000)
    divor_discover_tests(${module}Tests long PART small FILTER "${small_filter}-${untimed_filter}"
      ENVIRONMENT ${DIVOR_TEST_ENVIRONMENT} PROPERTIES TIMEOUT 600 COST 1000 RESOURCE_LOCK small_recording)
    divor_discover_tests(${module}Tests long PART untimed FILTER "${untimed_filter}"
      ENVIRONMENT ${DIVOR_TEST_ENVIRONMENT} PROPERTIES TIMEOUT 600 COST 1000)
    divor_discover_tests(${module}Tests long PART uploads FILTER "${upload_filter}"
      ENVIRONMENT ${DIVOR_TEST_ENVIRONMENT} PROPERTIES TIMEOUT 600 COST 1000 RESOURCE_LOCK long_upload)
    # A parameter case without a printer lists and fails as its raw bytes,
    # addresses included, which change from run to run and say nothing.
    add_test(NAME ${module}Tests.ParameterCasesListByName
      COMMAND sh -c "! \"$1\" --gtest_list_tests | grep -- '-byte object'" sh $<TARGET_FILE:${module}Tests>)
    set_tests_properties(${module}Tests.ParameterCasesListByName PROPERTIES ENVIRONMENT "${DIVOR_TEST_ENVIRONMENT}")
    divor_opens_libraries_on_first_use(${module}Tests)
  endif()
  if(keychain_tests)
    add_executable(${module}KeychainTests ${keychain_tests})
    target_link_libraries(${module}KeychainTests PRIVATE ${ARGN} DivorTestMain GTest::gtest GTest::gmock)
    target_include_directories(${module}KeychainTests PRIVATE ${PROJECT_SOURCE_DIR})
    divor_warnings(${module}KeychainTests)
    target_compile_options(${module}KeychainTests PRIVATE ${DIVOR_TEST_COMPILE_OPTIONS})
    add_test(NAME ${module}KeychainTests
      COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-keyring $<TARGET_FILE:${module}KeychainTests>
        --gtest_output=xml:${DIVOR_TEST_RESULTS}/${module}KeychainTests.xml)
    set_tests_properties(${module}KeychainTests PROPERTIES
      ENVIRONMENT "QT_QPA_PLATFORM=offscreen;TZ=UTC" SKIP_RETURN_CODE 77 TIMEOUT 300)
    divor_opens_libraries_on_first_use(${module}KeychainTests)
  endif()
endfunction()
