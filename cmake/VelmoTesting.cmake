# velmo_add_test(<name> SOURCES a.cpp b.cpp LIBS velmo_x ...)
# One GoogleTest binary per library; every test runs with its own temporary data root (see tests/support).

# Test code is compiled without optimisation in every build: the libraries under test keep the build
# type's flags, and -O2/-O3 code generation of the test files themselves was a large share of the
# build while buying nothing (the start command builds no tests). It also keeps g++ 12's false
# flow warnings at -O1 and above (-Warray-bounds, -Wrestrict on string building) out of test files.
option(VELMO_TEST_LIGHT_OPT "Compile test sources with -O0 in optimised builds" ON)

# Unity builds: the test files of a folder listed here are compiled a few at a time as one unit, so
# GoogleTest, JSON and the fixtures are parsed and instantiated once per batch instead of once per
# file. Every file of a listed folder joins its batch automatically; helpers in anonymous namespaces
# then share one scope with the other files of the batch, so two files of one folder must not define
# the same helper name (the build fails with "redefinition of ..." naming both files: rename one, or
# take the folder out of this list; an overload with other parameters does not fail, but a call may
# then quietly take the other file's). Helpers several files share go into a small header of the
# folder (tests/agent/message_literals.h). VELMO_UNITY_TESTS=OFF builds every file on its own.
option(VELMO_UNITY_TESTS "Build the test binaries of the folders in VELMO_UNITY_TEST_FOLDERS as unity builds" ON)
set(VELMO_UNITY_TEST_FOLDERS agent app checkpoint cli core history http mcp platform providers remote skills
    tools ui update webassets
    CACHE STRING "Test folders built as unity builds")
set(VELMO_UNITY_TEST_BATCH 8 CACHE STRING "Most test files in one unity unit")

# velmo_test_compile_options(<target>): flags every target compiled from test sources takes (the
# test precompiled header and all its users must agree on them).
function(velmo_test_compile_options target)
  if(VELMO_TEST_LIGHT_OPT)
    target_compile_options(${target} PRIVATE $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-O0>)
  endif()
endfunction()

# velmo_unity_test(<target> <number of sources>): unity batches of even size, at most
# VELMO_UNITY_TEST_BATCH files each.
function(velmo_unity_test target count)
  if(VELMO_UNITY_TESTS)
    velmo_unity_batches(${target} ${count} ${VELMO_UNITY_TEST_BATCH})
  endif()
endfunction()

function(velmo_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} velmo_test_support GTest::gmock GTest::gtest_main)
  velmo_use_test_pch(${name})
  foreach(folder IN LISTS VELMO_UNITY_TEST_FOLDERS)
    if(name STREQUAL "velmo_${folder}_tests")
      list(LENGTH T_SOURCES count)
      velmo_unity_test(${name} ${count})
    endif()
  endforeach()
  # The programs are asked for their tests when ctest runs, not at build time: a busy machine can then
  # only make the run slower, never fail the build. A listing gets as long as one test may take.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 300 PROPERTIES TIMEOUT 300)
endfunction()

# velmo_folder_tests(<folder> LIBS ...): one test binary from every *_test.cpp of tests/<folder>.
function(velmo_folder_tests folder)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${folder}/*_test.cpp)
  if(_srcs)
    velmo_add_test(velmo_${folder}_tests SOURCES ${_srcs} LIBS ${T_LIBS})
  endif()
endfunction()
