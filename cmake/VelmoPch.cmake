# Precompiled headers. Almost every source includes nlohmann/json and fmt through core/json.h, and
# the tests include GoogleTest: parsing them again in every translation unit was most of the build.
# One header is precompiled per build folder for the libraries and one for the tests, and every
# target reuses it (the compile flags of a build folder are the same for all its targets).
option(VELMO_PCH "Precompile the outside headers that nearly every source includes" ON)

# Some packages' flags bring -pthread and some do not; a precompiled header is only taken by a
# source compiled with the same macros, so every source gets it.
add_compile_options(-pthread)

set(VELMO_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstdint> <expected> <filesystem> <functional> <map> <memory>
  <mutex> <optional> <set> <string> <string_view> <system_error> <thread> <utility> <vector>
  <fmt/format.h> <nlohmann/json.hpp>)

if(VELMO_PCH)
  file(WRITE ${CMAKE_BINARY_DIR}/velmo_pch.cpp "// The translation unit that makes the shared precompiled header.\n")
  add_library(velmo_pch OBJECT ${CMAKE_BINARY_DIR}/velmo_pch.cpp)
  target_link_libraries(velmo_pch PRIVATE nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
  target_precompile_headers(velmo_pch PRIVATE ${VELMO_PCH_HEADERS})
endif()

# velmo_use_pch(<target>): <target> compiles with the libraries' precompiled header.
function(velmo_use_pch target)
  if(VELMO_PCH)
    target_precompile_headers(${target} REUSE_FROM velmo_pch)
  endif()
endfunction()

# velmo_use_test_pch(<target>): the same with GoogleTest added (made on first use).
# Every target of test sources calls it, so it also gives them the tests' compile flags.
function(velmo_use_test_pch target)
  velmo_test_compile_options(${target})
  if(NOT VELMO_PCH)
    return()
  endif()
  if(NOT TARGET velmo_test_pch)
    add_library(velmo_test_pch OBJECT ${CMAKE_BINARY_DIR}/velmo_pch.cpp)
    velmo_test_compile_options(velmo_test_pch)
    target_link_libraries(velmo_test_pch PRIVATE nlohmann_json::nlohmann_json fmt::fmt Threads::Threads GTest::gmock)
    target_precompile_headers(velmo_test_pch PRIVATE ${VELMO_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  target_precompile_headers(${target} REUSE_FROM velmo_test_pch)
endfunction()
