#!/usr/bin/env bash
# Installs what is missing, builds everything (tests and benchmarks included) and runs every test:
# the unit suites under ASan+UBSan, then all suites (window, browser and Xvfb tests included) on the plain build.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$here/scripts/deps.sh"
jobs=$(nproc)

# The plain build is the start command's Release build (same build type and warning flags) with the
# tests and benchmarks added, so a start command that does not build fails here.
echo "== plain build (Release)"
bash "$here/scripts/build.sh" "$here/build" -DCMAKE_BUILD_TYPE=Release
# The sanitizer build reuses the page built above and leaves out what its run never starts (the
# benchmarks and the window tests' programs); line tables are all its stack traces need. The
# libraries whose files share no private names build as unity batches there (the plain build above
# compiles every file on its own, as the start command does), and it links with lld.
echo "== sanitizer build"
bash "$here/scripts/build.sh" "$here/build-asan" -DVELMO_SANITIZE=ON -DVELMO_BUILD_BENCH=OFF -DVELMO_BUILD_WINDOW_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DVELMO_UI_DIST="$here/build/ui-dist" \
  "-DVELMO_UNITY_LIBRARIES=agent;app;checkpoint;cli;diag;history;http;preview" -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld

status=0
echo "== unit suites under ASan+UBSan"
(cd "$here/build-asan" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$jobs" -LE 'window|browser') || status=1
echo "== all suites on the plain build"
(cd "$here/build" && ctest --output-on-failure -j "$jobs") || status=1
exit $status
