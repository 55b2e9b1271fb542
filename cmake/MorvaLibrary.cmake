# morva_add_library(<name> SOURCES <file>... [TEST_SOURCES <file>...]
#                   [MORVA_DEPS <morva library>...] [DEPS <target>...])
#
# Adds the static library <name>, which the shipped programs link, and, when
# the tests are built, <name>_testing: the same sources built with
# MORVA_FAULT_HOOKS, plus TEST_SOURCES, over the _testing variants of
# MORVA_DEPS. Only the test programs link the _testing variants, and they link
# nothing else of Morva, so that no link mixes the two.
#
# On Windows the platform's own calls stand where the POSIX layer and its
# hooks would be, so only <name> is built and the Windows suites link it.
function(morva_add_library name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "SOURCES;TEST_SOURCES;MORVA_DEPS;DEPS")
  set(variants ${name})
  set(with_hooks OFF)
  if(MORVA_BUILD_TESTS AND NOT WIN32)
    set(with_hooks ON)
    list(APPEND variants ${name}_testing)
  endif()
  foreach(target IN LISTS variants)
    if(target STREQUAL name)
      set(suffix "")
      set(sources ${ARG_SOURCES})
    else()
      set(suffix _testing)
      set(sources ${ARG_SOURCES} ${ARG_TEST_SOURCES})
    endif()
    add_library(${target} STATIC ${sources})
    # One include root for the whole tree: "platform/platform.h", "cipher/cipher.h".
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    foreach(dep IN LISTS ARG_MORVA_DEPS)
      target_link_libraries(${target} PUBLIC ${dep}${suffix})
    endforeach()
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  endforeach()
  if(with_hooks)
    target_compile_definitions(${name}_testing PUBLIC MORVA_FAULT_HOOKS)
  endif()
endfunction()
