# Debian's hardening of the programs, for every target of an ELF build: the
# packaged and run builds ship with it, and the test builds test what ships.
#
#   stack protector (strong), stack-clash protection, control-flow protection
#   (CET on x86, branch protection on arm64), format-string errors,
#   _FORTIFY_SOURCE=2, full RELRO and BIND_NOW.
#
# Position-independent executables need nothing here: Debian's compilers make
# them by default, and Qt's targets ask for -fPIC themselves.
#
# _FORTIFY_SOURCE needs the optimiser (glibc warns without it, which the test
# presets' -Werror turns into an error) and stays out of sanitized builds,
# whose run-time intercepts the same functions and checks more. Windows
# programs are PE files, which have no RELRO or BIND_NOW; the MinGW-w64 linker
# marks them for ASLR and DEP by itself.
option(MORVA_HARDENING "Build with Debian's hardening flags (ELF targets)" ON)
if(NOT MORVA_HARDENING OR WIN32)
  return()
endif()

include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)

# Control-flow protection is CET on x86 and branch protection on arm64, as
# Debian has it (clang takes the other's flag and only warns that it is unused).
set(control_flow "")
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i.86)$")
  set(control_flow -fcf-protection)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(control_flow -mbranch-protection=standard)
endif()
# Only what this compiler takes. -Wformat, which the format check needs,
# comes with -Wall.
set(CMAKE_REQUIRED_FLAGS -Wformat)
foreach(flag -fstack-protector-strong -fstack-clash-protection ${control_flow} -Werror=format-security)
  string(MAKE_C_IDENTIFIER "MORVA_HAS${flag}" known)
  check_cxx_compiler_flag(${flag} ${known})
  if(${known})
    add_compile_options(${flag})
  endif()
endforeach()
unset(CMAKE_REQUIRED_FLAGS)

if(NOT MORVA_SANITIZE OR MORVA_SANITIZE STREQUAL "OFF")
  # A definition from the compiler's defaults or the environment would
  # clash with ours.
  add_compile_options($<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE> $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
endif()

check_linker_flag(CXX "LINKER:-z,relro,-z,now" MORVA_HAS_RELRO_NOW)
if(MORVA_HAS_RELRO_NOW)
  add_link_options("LINKER:-z,relro,-z,now")
endif()
