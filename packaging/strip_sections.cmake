# Run by CPack once it has installed and stripped the packages' files, before
# it packs them: takes the .comment and .note sections, the compilers' and
# the linker's notes to themselves, out of the programs as well, as dh_strip
# does for Debian's own packages.
# One folder per package, each with the packaging prefix inside.
file(GLOB programs LIST_DIRECTORIES false
     "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*${CPACK_PACKAGING_INSTALL_PREFIX}/bin/*")
foreach(program IN LISTS programs)
  execute_process(COMMAND "${CPACK_MORVA_STRIP}" --remove-section=.comment --remove-section=.note "${program}"
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "strip failed on ${program}")
  endif()
endforeach()
if(NOT programs)
  message(FATAL_ERROR "no program under ${CPACK_TEMPORARY_INSTALL_DIRECTORY} to strip")
endif()
