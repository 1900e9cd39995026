#!/usr/bin/env bash
# The preview host in the real shell under Xvfb: a workspace picture loads with its size, a page in a
# sandboxed frame runs in an opaque origin without the bridge, paths outside the roots fail to load,
# and a PDF frame is shown (screenshot preview-pdf.png).
# Usage: preview_probe_test.sh <velmo_preview_probe> <velmo_xtool>
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/window_harness.sh"
harness_init "$1" "$2" || exit 1
fail=0
note_fail() { echo "FAIL: $*"; fail=1; }

harness_start probe
wait_until 90 grep -q '^{' "$HARNESS_TMP/probe.out" ||
  { note_fail "no report"; cat "$HARNESS_TMP/probe.err"; exit 1; }
python3 - "$HARNESS_TMP/probe.out" <<'PY' || fail=1
import json, sys
lines = open(sys.argv[1], encoding="utf-8").read().splitlines()
r = json.loads(next(l for l in lines if l.startswith("{")))
want = {
    "png": {"loaded": True, "w": 2, "h": 3},
    "outside": {"loaded": False},
    "missing": {"loaded": False},
    "frame": {"origin": "null", "bridge": "undefined", "from": "null"},
}
bad = {k: (r.get(k), v) for k, v in want.items() if r.get(k) != v}
for k, (got, exp) in bad.items():
    print(f"FAIL: {k}: got {got!r}, want {exp!r}")
sys.exit(1 if bad else 0)
PY
win=$(harness_wait_window "预览探针" 10) || note_fail "no window"
if [ -n "$win" ]; then
  shot=$(harness_shot "$win" preview-pdf) && echo "screenshot: $shot"
  [ -n "${VELMO_WINDOW_SHOTS:-}" ] && mkdir -p "$VELMO_WINDOW_SHOTS" && cp "$shot" "$VELMO_WINDOW_SHOTS/" 2>/dev/null
  harness_close "$win"
fi
harness_wait_exit "$HARNESS_PID_probe" 30 || note_fail "the probe did not end after close"
[ $fail -eq 0 ] && echo "preview window test passed"
exit $fail
