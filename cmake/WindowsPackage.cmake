# The Windows zip, Morva-<version>-win32.zip in the build folder, made by
# CPack (bash scripts/build-windows.sh): Morva.exe, morva-cli.exe, a short
# README.txt and the licence beside it, in one folder of the same name.
# The README with the line ends of the platform's own text files, so that
# any editor there shows its lines.
configure_file(${PROJECT_SOURCE_DIR}/res/README-windows.txt.in ${CMAKE_BINARY_DIR}/README.txt @ONLY
               NEWLINE_STYLE CRLF)
install(FILES ${CMAKE_BINARY_DIR}/README.txt DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME Morva)
set(CPACK_PACKAGE_VENDOR Morva)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME Morva-${PROJECT_VERSION}-win32)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
# The programs without their symbols: a third of the size.
set(CPACK_STRIP_FILES ON)
include(CPack)
