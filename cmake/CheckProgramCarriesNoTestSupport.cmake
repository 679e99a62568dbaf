# Installs the program into WORK and fails when the installed executable holds
# a symbol of a type or namespace that test support declares (the loopback
# test server, its transport, the fixtures). CONTROL, a test program that does
# link test support, must show those symbols, so that a scan that finds
# nothing because it cannot read a binary never passes. Run as
# `cmake -DBUILD=<build dir> -DSUPPORT=<DivorTestSupport source dir>
#  -DCONTROL=<test program> -DWORK=<scratch dir> -P CheckProgramCarriesNoTestSupport.cmake`.
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE "${WORK}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD}" --prefix "${WORK}"
  RESULT_VARIABLE installed OUTPUT_QUIET ERROR_VARIABLE install_errors)
if(NOT installed EQUAL 0 OR NOT EXISTS "${WORK}/bin/DavivEruZiv")
  message(FATAL_ERROR "the program could not be installed into ${WORK}: ${install_errors}")
endif()

# Every type and namespace a test-support header declares at the top level.
file(GLOB_RECURSE headers "${SUPPORT}/*.h")
list(FILTER headers EXCLUDE REGEX "/tests/")
set(names "")
foreach(header ${headers})
  file(STRINGS "${header}" declarations REGEX "^(class|struct|namespace) [A-Za-z_][A-Za-z0-9_]*")
  foreach(declaration ${declarations})
    string(REGEX MATCH "^(class|struct|namespace) ([A-Za-z_][A-Za-z0-9_]*)" _ "${declaration}")
    list(APPEND names "${CMAKE_MATCH_2}")
  endforeach()
endforeach()
list(REMOVE_DUPLICATES names)
list(LENGTH names name_count)
if(name_count EQUAL 0)
  message(FATAL_ERROR "no type or namespace found in the headers under ${SUPPORT}")
endif()

function(symbols_of binary out)
  execute_process(COMMAND nm -C --defined-only "${binary}" RESULT_VARIABLE status
    OUTPUT_VARIABLE listing ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "nm could not read ${binary}: ${errors}")
  endif()
  set(${out} "${listing}" PARENT_SCOPE)
endfunction()

# The names whose members appear among `listing`'s symbols.
function(names_found listing out)
  set(found "")
  foreach(name ${names})
    if(listing MATCHES "(^|[^A-Za-z0-9_])${name}::")
      list(APPEND found ${name})
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

symbols_of("${CONTROL}" control_listing)
names_found("${control_listing}" in_control)
if(NOT in_control)
  message(FATAL_ERROR "the scan found none of ${names} in ${CONTROL}, which links test support: it proves nothing")
endif()

symbols_of("${WORK}/bin/DavivEruZiv" program_listing)
names_found("${program_listing}" in_program)
if(in_program)
  list(JOIN in_program ", " carried)
  message(FATAL_ERROR "the installed program carries test support: ${carried}")
endif()
list(JOIN in_control ", " control_text)
message(STATUS "the installed program carries none of ${name_count} test-support names (the control shows ${control_text})")
