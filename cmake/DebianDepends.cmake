# Run by CPack between staging and packing. Splits the shared-library
# dependencies of the staged files: the programs in bin/ give Depends, the
# window module gives Recommends (minus what Depends already holds).

find_program(DRISK_SHLIBDEPS dpkg-shlibdeps)
if(NOT DRISK_SHLIBDEPS)
  message(FATAL_ERROR "dpkg-shlibdeps not found (package dpkg-dev): cannot work out the package's dependencies")
endif()

set(_stage "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
file(GLOB _programs LIST_DIRECTORIES false "${_stage}/bin/*")
file(GLOB _modules LIST_DIRECTORIES false "${_stage}/${CPACK_DRISK_MODULEDIR}/*.so")
if(NOT _programs)
  message(FATAL_ERROR "no programs staged in ${_stage}/bin")
endif()

# dpkg-shlibdeps insists on a debian/control in its working folder.
set(_work "${CPACK_TEMPORARY_DIRECTORY}/../shlibdeps")
file(REMOVE_RECURSE "${_work}")
file(WRITE "${_work}/debian/control" "")
set(_args -dDepends ${_programs})
if(_modules)
  list(APPEND _args -dRecommends ${_modules})
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C ${DRISK_SHLIBDEPS} -O ${_args}
  WORKING_DIRECTORY "${_work}"
  OUTPUT_VARIABLE _out
  ERROR_VARIABLE _err
  RESULT_VARIABLE _rc)
file(REMOVE_RECURSE "${_work}")
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "dpkg-shlibdeps failed (${_rc}): ${_err}")
endif()

set(_depends "")
set(_recommends "")
if(_out MATCHES "shlibs:Depends=([^\n]*)")
  set(_depends "${CMAKE_MATCH_1}")
endif()
if(_out MATCHES "shlibs:Recommends=([^\n]*)")
  set(_recommends "${CMAKE_MATCH_1}")
endif()
if(_depends STREQUAL "")
  message(FATAL_ERROR "dpkg-shlibdeps named no dependencies for ${_programs}: ${_out}")
endif()
if(_modules)
  foreach(_extra IN LISTS CPACK_DRISK_WINDOW_RECOMMENDS)
    if(_recommends STREQUAL "")
      set(_recommends "${_extra}")
    else()
      string(APPEND _recommends ", ${_extra}")
    endif()
  endforeach()
endif()

set(CPACK_DEBIAN_PACKAGE_DEPENDS "${_depends}")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "${_recommends}")
message(STATUS "Depends: ${_depends}")
message(STATUS "Recommends: ${_recommends}")
