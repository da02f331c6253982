# The Windows cross build: the platform layer's Win32 side and the setup program (with a
# stand-in application image). The product's own libraries (libcurl, OpenSSL, expat,
# WebView) are not packaged for mingw-w64, so the application itself is not built here.
configure_file(cmake/build_config.h.in ${CMAKE_BINARY_DIR}/generated/build_config.h @ONLY)
add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE)
# Self-contained executables: no mingw runtime DLLs beside them.
add_link_options(-static)
# GCC 12 reports false -Wrestrict hits inside libstdc++ string concatenation at -O3
# (GCC bug 105329).
add_compile_options(-Wno-restrict)

add_library(kelvane_core STATIC app/base/clock.cpp)
target_include_directories(kelvane_core PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
add_subdirectory(platform)
add_subdirectory(setup)
# No console window: the setup program speaks only through message boxes.
target_link_options(kelvane-podcasts-setup PRIVATE -mwindows)

# Checks of the Win32 code on real files, processes and registry; scripts/test-windows.sh
# runs them when Wine is installed.
add_executable(kelvane-windows-checks tests/windows/windows_check.cpp)
target_link_libraries(kelvane-windows-checks PRIVATE kelvane_core advapi32)

