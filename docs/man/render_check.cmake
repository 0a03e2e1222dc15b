# Renders each manual page in PAGES with `man -l` and fails on any warning
# or on a page without its NAME section.
find_program(MAN man REQUIRED)
foreach(page ${PAGES})
  if(NOT EXISTS ${page})
    message(FATAL_ERROR "${page}: not built")
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env MANWIDTH=80 MAN_KEEP_FORMATTING=
      ${MAN} --warnings -l ${page}
    RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT code EQUAL 0 OR NOT err STREQUAL "")
    message(FATAL_ERROR "${page}: man exited ${code}:\n${err}")
  endif()
  if(NOT out MATCHES "\nNAME\n")
    message(FATAL_ERROR "${page}: no NAME section in\n${out}")
  endif()
endforeach()
message(STATUS "rendered without warnings: ${PAGES}")
