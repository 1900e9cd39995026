#!/usr/bin/env bash
# An update end to end under Xvfb: the real runner (a copy of the application in "--apply-update"
# mode) backs up an installation of 1.52.0, swaps in the signed 1.53.0 package and starts it; the
# 1.53.0 window's page marks it healthy, so the runner ends with 0. A rollback runner then brings
# 1.52.0 back, leaving the 1.53.0 tree in a ".failed-" folder and holding 1.53.0.
# Usage: update_e2e_test.sh <velmo_update_e2e> <velmo_xtool> <velmo_update_e2e_tool>
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/window_harness.sh"
harness_init "$1" "$2" || exit 1
tool=$3
fail=0
note_fail() { echo "FAIL: $*"; fail=1; }
page_wait=${VELMO_WINDOW_PAGE_WAIT:-180}
dir=$HARNESS_TMP/e2e

mapfile -t prepared < <("$tool" prepare "$HARNESS_VELMO" "$dir") || { echo "FAIL: prepare"; exit 1; }
state=${prepared[0]} install=${prepared[1]} backup=${prepared[2]}
# The versions the runners start run in sessions of their own; whatever of them is left goes too.
trap 'for p in $(pgrep -f -x "$install/velmo"); do kill -9 "$p"; done; harness_cleanup' EXIT
before=$(cd "$install" && find . -type f -exec sha256sum {} + | sort)

# Every program started below (the new and the restored version included) runs from these folders.
HARNESS_VELMO=$dir/runner/velmo-runner
harness_start runner --apply-update --state "$state"
harness_wait_exit "$HARNESS_PID_runner" "$page_wait" || note_fail "the runner did not end"
[ "${HARNESS_CODE:-}" = 0 ] || { note_fail "runner exit ${HARNESS_CODE:-none}"; cat "$(dirname "$state")/update.log"; }
[ "$("$tool" version "$install/velmo")" = 1.53.0 ] || note_fail "INSTALL is not 1.53.0"
[ "$(cd "$backup" && find . -type f ! -name .velmo-backup.json -exec sha256sum {} + | sort)" = "$before" ] ||
  note_fail "BACKUP is not the old tree"
[ -e "$state" ] && note_fail "active.json is still there"
win=$(harness_wait_window "Velmo Diza" 60) || note_fail "no 1.53.0 window"

# The rollback waits for the installed program to be released: close its window first.
[ -n "${win:-}" ] && harness_close "$win"
wait_until 60 bash -c "! pgrep -f -x '$install/velmo' >/dev/null" || note_fail "1.53.0 did not end after close"
mapfile -t rolled < <("$tool" rollback "$dir") || note_fail "rollback state"
HARNESS_VELMO=$dir/runner2/velmo-runner
harness_start rollback --rollback --state "${rolled[0]}"
harness_wait_exit "$HARNESS_PID_rollback" 120 || note_fail "the rollback runner did not end"
[ "${HARNESS_CODE:-}" = 0 ] || { note_fail "rollback exit ${HARNESS_CODE:-none}"; cat "$(dirname "$state")/update.log"; }
[ "$("$tool" version "$install/velmo")" = 1.52.0 ] || note_fail "INSTALL is not 1.52.0 after the rollback"
[ "$(cd "$install" && find . -type f -exec sha256sum {} + | sort)" = "$before" ] || note_fail "INSTALL is not the old tree"
ls -d "$install".failed-* >/dev/null 2>&1 || note_fail "no .failed- folder"
grep -q '"1.53.0"' "$(dirname "$state")/rollback-hold.json" 2>/dev/null || note_fail "1.53.0 is not held"
win=$(harness_wait_window "Velmo Diza" 60) || note_fail "no 1.52.0 window"
[ -n "${win:-}" ] && harness_close "$win"
wait_until 60 bash -c "! pgrep -f -x '$install/velmo' >/dev/null" || note_fail "1.52.0 did not end after close"
[ $fail -eq 0 ] && echo "update end-to-end test passed"
exit $fail
