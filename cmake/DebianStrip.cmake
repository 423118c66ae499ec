# Run by CPack between staging and packing, after its own strip: removes the
# .comment section (the compilers' version strings) from the staged programs
# and modules, as Debian's own packaging does.

if(NOT CPACK_DRISK_OBJCOPY)
  message(STATUS "objcopy not found: .comment sections are left in")
  return()
endif()
set(_stage "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
file(GLOB _files LIST_DIRECTORIES false "${_stage}/bin/*" "${_stage}/${CPACK_DRISK_MODULEDIR}/*.so")
foreach(_file IN LISTS _files)
  execute_process(
    COMMAND ${CPACK_DRISK_OBJCOPY} --remove-section=.comment "${_file}"
    RESULT_VARIABLE _rc
    ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "objcopy --remove-section=.comment ${_file} failed: ${_err}")
  endif()
endforeach()
