#!/usr/bin/env bash
# Exit codes and usage lines of the headless modes, run through the real executable.
set -u
velmo=$1
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
export HOME=$tmp/home XDG_DATA_HOME=$tmp/xdg XDG_STATE_HOME=$tmp/state XDG_RUNTIME_DIR=$tmp/run VELMO_DATA_DIR=$tmp/data
fail=0
check() {  # expected-code expected-stderr args...
  local want=$1 want_err=$2; shift 2
  "$velmo" "$@" >"$tmp/out" 2>"$tmp/err"; local code=$?
  if [ "$code" != "$want" ]; then echo "FAIL: velmo $* exited $code, want $want"; fail=1; fi
  if [ -n "$want_err" ] && ! grep -qF -- "$want_err" "$tmp/err"; then echo "FAIL: velmo $*: stderr lacks '$want_err'"; cat "$tmp/err"; fail=1; fi
}
check 2 "" --rollback
check 2 "" --apply-update --state
check 2 "" --apply-update state.json
check 2 "用法：velmo --eval-run <沙箱目录> <日志路径> <提示词>" --eval-run a b
check 2 "不是合法的 UTF-8" --eval-run a b $'\xff'
exit $fail
