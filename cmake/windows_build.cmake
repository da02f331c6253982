# The Windows cross build: the whole application over the platform layer's Win32 side, the
# setup program carrying it, and the checks run under Wine. The compiled libraries
# (OpenSSL, libcurl, expat, libpng, libqrencode, libidn2, simdjson) are static mingw-w64 builds of Debian's
# sources made by scripts/build-windows-deps.sh; zlib is Debian's libz-mingw-w64-dev; the
# header-only ones (Boost.Beast and Asio, nlohmann-json) are Debian's own headers.
set(KELVANE_WINDOWS_DEPS "" CACHE PATH
    "prefix of the cross-built libraries (empty: made or found by scripts/build-windows-deps.sh)")
set(deps ${KELVANE_WINDOWS_DEPS})
if(NOT deps)
  # Quick when the prefix for these sources is already built.
  execute_process(COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/build-windows-deps.sh
                  OUTPUT_VARIABLE deps OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE deps_result)
  if(NOT deps_result EQUAL 0)
    message(FATAL_ERROR "scripts/build-windows-deps.sh failed")
  endif()
endif()
message(STATUS "Windows libraries: ${deps}")

configure_file(cmake/build_config.h.in ${CMAKE_BINARY_DIR}/generated/build_config.h @ONLY)
# Windows 10 and later: Asio's and the web view's interfaces need no older fallbacks.
add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE _WIN32_WINNT=0x0A00
                        CURL_STATICLIB XML_STATIC)
# Self-contained executables: no mingw runtime DLLs beside them.
add_link_options(-static)
# GCC 12 reports false -Wrestrict hits inside libstdc++ string concatenation at -O3
# (GCC bug 105329).
add_compile_options(-Wno-restrict)

# Debian's header-only libraries, seen through a folder of their own so that the host's
# other headers stay out of the cross build.
set(hosted ${CMAKE_BINARY_DIR}/hosted-include)
foreach(dir boost nlohmann)
  find_path(${dir}_root ${dir} PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  file(MAKE_DIRECTORY ${hosted})
  file(CREATE_LINK ${${dir}_root}/${dir} ${hosted}/${dir} SYMBOLIC)
endforeach()

add_library(kelvane_windows_libraries INTERFACE)
target_include_directories(kelvane_windows_libraries SYSTEM INTERFACE ${deps}/include ${hosted})
target_link_libraries(kelvane_windows_libraries INTERFACE
  ${deps}/lib/libcurl.a ${deps}/lib/libssl.a ${deps}/lib/libcrypto.a ${deps}/lib/libexpat.a
  ${deps}/lib/libqrencode.a ${deps}/lib/libpng16.a z
  crypt32 bcrypt ws2_32 mswsock iphlpapi secur32 advapi32 user32 ole32 shell32)

# Icon group 1 (seven 32-bit images, 16 to 256 pixels) made from the pages' logo, carried
# by the application (its window, the Start-menu shortcut and the uninstall entry show it)
# and by the setup program. Made when configuring, so both directories can use it.
find_program(KELVANE_CONVERT convert)
if(KELVANE_CONVERT)
  enable_language(RC)
  set(logo ${CMAKE_SOURCE_DIR}/app/ui/logo.png)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${logo})
  # Replaced only when it changed, so a new configure run relinks nothing.
  execute_process(COMMAND ${KELVANE_CONVERT} ${logo} -background none
                          -define icon:auto-resize=256,128,64,48,32,24,16 ICO:${CMAKE_BINARY_DIR}/kelvane.ico.new
                  COMMAND_ERROR_IS_FATAL ANY)
  file(COPY_FILE ${CMAKE_BINARY_DIR}/kelvane.ico.new ${CMAKE_BINARY_DIR}/kelvane.ico ONLY_IF_DIFFERENT)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/icon.rc CONTENT "1 ICON \"kelvane.ico\"\n")
  set(KELVANE_ICON_RC ${CMAKE_BINARY_DIR}/icon.rc)
endif()

# The prefix is searched like the cross compiler's own folder.
list(APPEND CMAKE_FIND_ROOT_PATH ${deps})
# libidn2 through pkg-config, as on Linux, from a description of the static build.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/pkgconfig/libidn2.pc CONTENT
     "Name: libidn2\nDescription: libidn2 (static, mingw-w64)\nVersion: 2\nLibs: -L${deps}/lib -lidn2 -lidn2-unistring\nCflags: -I${deps}/include -DIDN2_STATIC\n")
set(ENV{PKG_CONFIG_LIBDIR} ${CMAKE_BINARY_DIR}/pkgconfig)
find_package(PkgConfig REQUIRED)
# simdjson through its CMake package in the prefix.
set(simdjson_DIR ${deps}/lib/cmake/simdjson)
find_package(simdjson REQUIRED)

add_library(kelvane_core STATIC)
target_include_directories(kelvane_core PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
target_link_libraries(kelvane_core PUBLIC kelvane_windows_libraries simdjson::simdjson)
add_subdirectory(app)
add_subdirectory(platform)
add_subdirectory(setup)
# No console windows: the setup program speaks only through message boxes, the application
# through its window (standard output and error still reach a caller that redirects them).
target_link_options(kelvane-podcasts-setup PRIVATE -mwindows)
target_link_options(kelvane-podcasts PRIVATE -mwindows)
if(KELVANE_ICON_RC)
  target_sources(kelvane-podcasts PRIVATE ${KELVANE_ICON_RC})
endif()

# Checks of the Win32 code on real files, processes and registry; scripts/test-windows.sh
# runs them when Wine is installed.
add_executable(kelvane-windows-checks tests/windows/windows_check.cpp)
target_link_libraries(kelvane-windows-checks PRIVATE kelvane_core)
# The fetcher against the TLS test doubles, cross-built with them.
add_library(kelvane_testing STATIC testing/fake_media.cpp testing/fake_services.cpp
            testing/test_ca.cpp testing/tls_server.cpp)
target_link_libraries(kelvane_testing PUBLIC kelvane_core)
add_executable(kelvane-windows-fetch-check tests/windows/fetch_check.cpp)
target_link_libraries(kelvane-windows-fetch-check PRIVATE kelvane_testing)
# The window beside a stand-in WebView2 loader, which the window finds in its own folder.
add_library(kelvane-fake-webview2-loader SHARED tests/windows/fake_webview2_loader.cpp)
target_include_directories(kelvane-fake-webview2-loader PRIVATE ${CMAKE_SOURCE_DIR})
set_target_properties(kelvane-fake-webview2-loader PROPERTIES OUTPUT_NAME WebView2Loader PREFIX ""
                      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/window-check)
add_executable(kelvane-windows-window-check tests/windows/window_check.cpp)
target_link_libraries(kelvane-windows-window-check PRIVATE kelvane_core)
set_target_properties(kelvane-windows-window-check PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/window-check)
add_dependencies(kelvane-windows-window-check kelvane-fake-webview2-loader)
if(KELVANE_ICON_RC)
  target_sources(kelvane-windows-window-check PRIVATE ${KELVANE_ICON_RC})
endif()
