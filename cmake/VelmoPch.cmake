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

# velmo_unity_batches(<target> <number of sources> <most per batch>): <target> is built as unity
# batches of even size.
function(velmo_unity_batches target count most)
  if(count LESS 2)
    return()
  endif()
  math(EXPR batches "(${count} + ${most} - 1) / ${most}")
  math(EXPR size "(${count} + ${batches} - 1) / ${batches}")
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${size})
endfunction()

# Libraries built as unity batches, for build folders that only test (CI's sanitizer pass): the start
# command and the plain pass build every source on its own. A listed library's sources share one
# scope per batch, so two of its files must not define the same name in anonymous namespaces.
set(VELMO_UNITY_LIBRARIES "" CACHE STRING "Libraries (folders of src/) built as unity builds")
set(VELMO_UNITY_LIBRARY_BATCH 8 CACHE STRING "Most library sources in one unity unit")

# velmo_unity_libraries(): applies VELMO_UNITY_LIBRARIES once every library is defined.
function(velmo_unity_libraries)
  foreach(lib IN LISTS VELMO_UNITY_LIBRARIES)
    if(NOT TARGET velmo_${lib})
      message(FATAL_ERROR "VELMO_UNITY_LIBRARIES names ${lib}, which is not a library of src/")
    endif()
    get_target_property(sources velmo_${lib} SOURCES)
    list(LENGTH sources count)
    velmo_unity_batches(velmo_${lib} ${count} ${VELMO_UNITY_LIBRARY_BATCH})
  endforeach()
endfunction()

# velmo_use_pch(<target>): <target> compiles with the libraries' precompiled header. It takes the
# header's packages too: their macros (FMT_SHARED, GTEST_HAS_PTHREAD) must match the header's.
function(velmo_use_pch target)
  if(VELMO_PCH)
    target_link_libraries(${target} PRIVATE nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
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
  target_link_libraries(${target} PRIVATE nlohmann_json::nlohmann_json fmt::fmt Threads::Threads GTest::gmock)
  target_precompile_headers(${target} REUSE_FROM velmo_test_pch)
endfunction()

# velmo_folder_test_pch(<dir>): velmo_use_test_pch for every program and library defined in <dir>
# and its subfolders that has no precompiled header yet.
function(velmo_folder_test_pch dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    get_target_property(own ${t} PRECOMPILE_HEADERS)
    get_target_property(reused ${t} PRECOMPILE_HEADERS_REUSE_FROM)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY)$" AND NOT own AND NOT reused)
      velmo_use_test_pch(${t})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    velmo_folder_test_pch(${sub})
  endforeach()
endfunction()
