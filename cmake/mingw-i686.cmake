# Cross-compiles Morva for 32-bit Windows (i686) with Debian's MinGW-w64:
#   cmake --preset windows      (or -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake)
#
# The posix thread model, because the win32 one has no std::thread or
# std::mutex, which GoogleTest needs. The C++ runtime, libgcc and winpthread
# are linked in statically, so the programs import only the platform's own
# DLLs (msvcrt.dll among them: it is MinGW's C runtime and part of Windows).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(MORVA_MINGW_TRIPLET i686-w64-mingw32)
set(CMAKE_C_COMPILER ${MORVA_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MORVA_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${MORVA_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${MORVA_MINGW_TRIPLET}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${MORVA_MINGW_TRIPLET}-gcc-ranlib-posix CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${MORVA_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
