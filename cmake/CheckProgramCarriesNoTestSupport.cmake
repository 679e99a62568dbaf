# Installs the program into WORK and fails when the installed executable holds
# a symbol of a type or namespace that test support declares (the loopback
# test server, its transport, the fixtures). A scan that finds nothing because
# it cannot read a binary must never pass: CONTROL, a test program that does
# link test support, must show those symbols, and the installed program must
# show symbols of the types and namespaces its own headers under PROGRAM
# declare (a stripped program shows none: nm says "no symbols" and succeeds).
# Run as `cmake -DBUILD=<build dir> -DSUPPORT=<DivorTestSupport source dir>
#  -DPROGRAM=<DavivEruZiv source dir> -DCONTROL=<test program> -DWORK=<scratch dir>
#  -P CheckProgramCarriesNoTestSupport.cmake`.
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE "${WORK}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD}" --prefix "${WORK}"
  RESULT_VARIABLE installed OUTPUT_QUIET ERROR_VARIABLE install_errors)
if(NOT installed EQUAL 0 OR NOT EXISTS "${WORK}/bin/DavivEruZiv")
  message(FATAL_ERROR "the program could not be installed into ${WORK}: ${install_errors}")
endif()

# Every type and namespace the headers under `dir` (tests left out) declare
# at the top level.
function(declared_names dir out)
  # Relative, so that a tests folder above `dir` leaves it whole.
  file(GLOB_RECURSE headers RELATIVE "${dir}" "${dir}/*.h")
  list(FILTER headers EXCLUDE REGEX "(^|/)tests/")
  set(found "")
  foreach(header ${headers})
    file(STRINGS "${dir}/${header}" declarations REGEX "^(class|struct|namespace) [A-Za-z_][A-Za-z0-9_]*")
    foreach(declaration ${declarations})
      string(REGEX MATCH "^(class|struct|namespace) ([A-Za-z_][A-Za-z0-9_]*)" _ "${declaration}")
      list(APPEND found "${CMAKE_MATCH_2}")
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES found)
  if(NOT found)
    message(FATAL_ERROR "no type or namespace found in the headers under ${dir}")
  endif()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

declared_names("${SUPPORT}" names)
list(LENGTH names name_count)
declared_names("${PROGRAM}" own_names)
list(LENGTH own_names own_count)

function(symbols_of binary out)
  execute_process(COMMAND nm -C --defined-only "${binary}" RESULT_VARIABLE status
    OUTPUT_VARIABLE listing ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "nm could not read ${binary}: ${errors}")
  endif()
  set(${out} "${listing}" PARENT_SCOPE)
  set(${out}_errors "${errors}" PARENT_SCOPE)
endfunction()

# The names of `candidates` whose members appear among `listing`'s symbols.
function(names_found listing candidates out)
  set(found "")
  foreach(name ${candidates})
    if(listing MATCHES "(^|[^A-Za-z0-9_])${name}::")
      list(APPEND found ${name})
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

symbols_of("${CONTROL}" control_listing)
names_found("${control_listing}" "${names}" in_control)
if(NOT in_control)
  message(FATAL_ERROR "the scan found none of ${names} in ${CONTROL}, which links test support: it proves nothing")
endif()

symbols_of("${WORK}/bin/DavivEruZiv" program_listing)
names_found("${program_listing}" "${own_names}" own_in_program)
if(NOT own_in_program)
  string(STRIP "${program_listing_errors}" nm_said)
  message(FATAL_ERROR "the scan found none of the program's own ${own_count} type and namespace names in "
    "${WORK}/bin/DavivEruZiv (nm said: \"${nm_said}\"): it reads no symbols of the program itself, "
    "a stripped program perhaps, so finding no test support there proves nothing")
endif()
names_found("${program_listing}" "${names}" in_program)
if(in_program)
  list(JOIN in_program ", " carried)
  message(FATAL_ERROR "the installed program carries test support: ${carried}")
endif()
list(JOIN in_control ", " control_text)
list(LENGTH own_in_program own_found)
message(STATUS "the installed program carries none of ${name_count} test-support names (the control shows "
  "${control_text}; the program shows ${own_found} of its own ${own_count} names)")
