#!/usr/bin/env bash
# A long fuzz run of the command policy under ASan+UBSan: the reader, the policy, the remembered
# approval key and the honour check over random and grammar-shaped shell text.
#   scripts/policy_fuzz.sh SEED SECONDS [BUILD_DIR]
# BUILD_DIR is a sanitizer build folder (default build-asan, configured as scripts/test.sh does);
# the tools test binary is built there if needed. A fault stops the run and shows the text; texts
# that take long are listed as "slow text" lines.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seed=${1:?seed}
seconds=${2:?seconds}
build=${3:-$here/build-asan}
cmake --build "$build" --target velmo_tools_tests -j "${JOBS:-3}"
VELMO_FUZZ_SEED=$seed VELMO_FUZZ_SECONDS=$seconds \
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$build/tests/tools/velmo_tools_tests" --gtest_filter='ApprovalFuzz.*'
