# The `docs` test: writes the pages with GENERATOR into OUTPUT and compares each with its
# checked-in copy in SOURCE. A page that differs is shown as a diff, and the failure names the
# command that writes it anew in the build at BUILD.
execute_process(COMMAND ${GENERATOR} ${SOURCE} ${OUTPUT}
                RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "pallax_docs could not write the pages (${status}):\n${errors}")
endif()

find_program(DIFF diff)
set(stale "")
foreach(page tools.md calls.md)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${SOURCE}/${page} ${OUTPUT}/${page}
                  RESULT_VARIABLE differs OUTPUT_QUIET ERROR_QUIET)
  if(NOT differs EQUAL 0)
    list(APPEND stale docs/${page})
    if(DIFF)
      execute_process(COMMAND ${DIFF} -u ${SOURCE}/${page} ${OUTPUT}/${page}
                      OUTPUT_VARIABLE changes)
      message("${changes}")
    endif()
  endif()
endforeach()

if(stale)
  list(JOIN stale " and " pages)
  message(FATAL_ERROR
    "What the code says now differs from ${pages} (the diff above goes from the checked-in "
    "page to what the code gives). Write the pages anew with\n"
    "  cmake --build ${BUILD} --target update_docs\n"
    "then review and commit the change. A change of the prose of calls.md goes to\n"
    "docs/calls.md.in, which the page is written from.")
endif()
