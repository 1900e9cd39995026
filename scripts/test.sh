#!/usr/bin/env bash
# Installs what is missing, builds everything (tests and benchmarks included) and runs every test:
# the unit suites under ASan+UBSan, then all suites (window, browser and Xvfb tests included) on the plain build.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$here/scripts/deps.sh"
jobs=$(nproc)

echo "== plain build"
bash "$here/scripts/build.sh" "$here/build"
echo "== sanitizer build"
bash "$here/scripts/build.sh" "$here/build-asan" -DVELMO_SANITIZE=ON -DVELMO_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug \
  -DVELMO_UI_DIST="$here/build/ui-dist"

status=0
echo "== unit suites under ASan+UBSan"
(cd "$here/build-asan" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$jobs" -LE 'window|browser') || status=1
echo "== all suites on the plain build"
(cd "$here/build" && ctest --output-on-failure -j "$jobs") || status=1
exit $status
