# How the jobs' keeper program is compiled: one static program against the C library, by hand, so
# that no project-wide flag (the sanitizers, -pthread) reaches it. Used by its build and by the test
# that builds it for arm64.
set(VELMO_KEEPER_FLAGS -std=c++20 -O2 -static -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables
  -ffunction-sections -fdata-sections -Wall -Wextra -Werror -Wl,--gc-sections -Wl,--build-id=none -s)
set(VELMO_KEEPER_SOURCE ${CMAKE_CURRENT_LIST_DIR}/keeper_main.cpp)
set(VELMO_KEEPER_HEADERS ${CMAKE_CURRENT_LIST_DIR}/keeper_protocol.h)
