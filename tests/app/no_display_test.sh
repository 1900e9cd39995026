#!/usr/bin/env bash
# Without a display the window application cannot be built: the message box text goes to standard
# error and the process ends with code 1.
set -u
velmo=$1
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/run" && chmod 700 "$tmp/run"
export HOME=$tmp/home XDG_DATA_HOME=$tmp/xdg XDG_STATE_HOME=$tmp/state XDG_CACHE_HOME=$tmp/cache \
  XDG_RUNTIME_DIR=$tmp/run VELMO_DATA_DIR=$tmp/data LOCALAPPDATA=$tmp/local
unset DISPLAY WAYLAND_DISPLAY
"$velmo" >"$tmp/out" 2>"$tmp/err"; code=$?
fail=0
[ "$code" = 1 ] || { echo "FAIL: exit code $code, want 1"; fail=1; }
grep -qF "Velmo 启动失败，没能打开窗口。" "$tmp/err" || { echo "FAIL: stderr lacks the message box text"; fail=1; }
grep -qF "（技术细节）" "$tmp/err" || { echo "FAIL: stderr lacks the technical detail"; fail=1; }
[ $fail -ne 0 ] && cat "$tmp/err"
exit $fail
