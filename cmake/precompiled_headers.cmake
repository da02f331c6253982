# Precompiled headers. Most of a test source's parse time goes to the standard library,
# nlohmann/json and GoogleTest; with one PCH for the tests' family they are parsed once per
# build instead of once per source. A PCH is only valid for the flags it was built with, so
# every target of the family shares KELVANE_TEST_OPTIMIZATION. The product library has one
# only when KELVANE_PRODUCT_PCH is on (the asan and fuzz builds): GCC 12 loses the
# system-header status of code read from a PCH, and at -O2 its false -Warray-bounds hits
# inside libstdc++'s string concatenation then become errors.

set(KELVANE_PCH_HEADERS
  <algorithm> <atomic> <chrono> <cstdint> <filesystem> <fstream> <functional> <map>
  <memory> <mutex> <optional> <set> <sstream> <string> <string_view> <thread>
  <utility> <vector> <nlohmann/json.hpp>)

# The tests' family: the test executables and the test doubles. An object library holds
# the PCH so that no test owns it.
function(kelvane_test_pch_target)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/test_pch.cpp
       CONTENT "// Holder of the tests' precompiled header.\n")
  add_library(kelvane_test_pch OBJECT ${CMAKE_BINARY_DIR}/generated/test_pch.cpp)
  target_link_libraries(kelvane_test_pch PRIVATE kelvane_core GTest::gtest GTest::gmock)
  target_precompile_headers(kelvane_test_pch PRIVATE ${KELVANE_PCH_HEADERS}
                            <gtest/gtest.h> <gmock/gmock.h>)
  kelvane_test_flags(kelvane_test_pch)
endfunction()

# Test code is compiled with its own optimisation level (the product's code keeps the
# preset's): it only drives the product, and at the product's level it is most of the
# build's time.
function(kelvane_test_flags target)
  if(KELVANE_TEST_OPTIMIZATION)
    target_compile_options(${target} PRIVATE ${KELVANE_TEST_OPTIMIZATION})
  endif()
endfunction()

# Targets of the tests' family, called where they are defined. The test doubles do not link
# GoogleTest but compile with its flags, which the PCH was built with.
function(kelvane_test_family target)
  kelvane_test_flags(${target})
  foreach(gtest GTest::gtest GTest::gmock)
    target_compile_options(${target} PRIVATE $<TARGET_PROPERTY:${gtest},INTERFACE_COMPILE_OPTIONS>)
    target_include_directories(${target} SYSTEM PRIVATE
                               $<TARGET_PROPERTY:${gtest},INTERFACE_INCLUDE_DIRECTORIES>)
  endforeach()
  target_precompile_headers(${target} REUSE_FROM kelvane_test_pch)
endfunction()
