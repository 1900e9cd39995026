# velmo_add_test(<name> SOURCES a.cpp b.cpp LIBS velmo_x ...)
# One GoogleTest binary per library; every test runs with its own temporary data root (see tests/support).
function(velmo_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} velmo_test_support GTest::gmock GTest::gtest_main)
  velmo_use_test_pch(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# velmo_folder_tests(<folder> LIBS ...): one test binary from every *_test.cpp of tests/<folder>.
function(velmo_folder_tests folder)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${folder}/*_test.cpp)
  if(_srcs)
    velmo_add_test(velmo_${folder}_tests SOURCES ${_srcs} LIBS ${T_LIBS})
  endif()
endfunction()
