#!/usr/bin/env bash
# The page's contract with the desktop bridge (window.__velmo), in the real shell under Xvfb.
# Usage: bridge_test.sh <velmo_bridge_probe> <velmo_xtool>
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/window_harness.sh"
harness_init "$1" "$2" || exit 1
fail=0
note_fail() { echo "FAIL: $*"; fail=1; }

harness_start probe
wait_until 60 grep -q '^prefer_dark=' "$HARNESS_TMP/probe.out" ||
  { note_fail "no report"; cat "$HARNESS_TMP/probe.err"; exit 1; }
python3 - "$HARNESS_TMP/probe.out" <<'PY' || fail=1
import json, sys
lines = open(sys.argv[1], encoding="utf-8").read().splitlines()
r = json.loads(next(l for l in lines if l.startswith("{")))
want = {
    "has": "object",
    "version": "1.52.0",
    "flavor": "object",
    "bodyError": ["string", "未知位置：nowhere"],
    "argError": ["string", "invalid args `slot` for command `emoji_set`: command emoji_set missing required key slot"],
    "notFound": ["string", "Command no_such_command not found"],
    "bytesError": ["string", "invalid args `url` for command `open_external`: command open_external expected a value for key url but the IPC call used a bytes payload"],
    "bytesOk": "object",
    "events": [0, 1, 2, 3, 4],
    "eventsAfterUnsubscribe": [0, 1, 2, 3, 4, 0, 1],
    "readOnly": True,
    "keys": ["appVersion", "invoke", "listen", "setTheme", "setTitle", "updaterCheck"],
    "updater": None,
    "noTokenInSight": True,
    "frameBridge": "undefined",
}
bad = {k: (r.get(k), v) for k, v in want.items() if r.get(k) != v}
for k, (got, exp) in bad.items():
    print(f"FAIL: {k}: got {got!r}, want {exp!r}")
if "prefer_dark=0" not in lines:
    print("FAIL: setTheme('light') did not reach the window")
    bad["theme"] = 1
sys.exit(1 if bad else 0)
PY
win=$(harness_wait_window "探针 Velmo" 10) || note_fail "setTitle did not reach the window"
[ -n "$win" ] && harness_close "$win"
harness_wait_exit "$HARNESS_PID_probe" 30 || note_fail "the probe did not end after close"
[ $fail -eq 0 ] && echo "bridge test passed"
exit $fail
