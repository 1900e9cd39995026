#!/usr/bin/env bash
# velmo-testhost as outside scripts use it: the refusals without a data root or with a feed off the
# loopback, the exact first line,
# a call, and the three ways it ends (SIGTERM, SIGINT, end of stdin), each with exit code 0.
# Usage: testhost_cli_test.sh <velmo-testhost>
set -u
host=$1
tmp=$(mktemp -d "${TMPDIR:-/tmp}/velmo-testhost-XXXXXX")
pids=()
cleanup() { for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done; rm -rf "$tmp"; }
trap cleanup EXIT
fail=0
note_fail() { echo "FAIL: $*"; fail=1; }

env -u VELMO_DATA_DIR "$host" --port 0 </dev/null >"$tmp/none.out" 2>"$tmp/none.err"
code=$?
[ "$code" -ne 0 ] || note_fail "started without VELMO_DATA_DIR"
[ ! -s "$tmp/none.out" ] || note_fail "printed without VELMO_DATA_DIR: $(cat "$tmp/none.out")"
VELMO_DATA_DIR="  " "$host" </dev/null >/dev/null 2>&1 && note_fail "started with a blank VELMO_DATA_DIR"
# The feed may only be a loopback fake.
VELMO_DATA_DIR=$tmp/feed-data "$host" --update-feed https://example.com </dev/null >/dev/null 2>&1
[ "$?" = 2 ] || note_fail "took a feed that is not on 127.0.0.1"

# start <name>: the host with its stdin on a pipe we hold open; sets pid and port.
start() {
  local name=$1
  mkfifo "$tmp/$name.in"
  VELMO_DATA_DIR=$tmp/$name-data "$host" --port 0 <"$tmp/$name.in" >"$tmp/$name.out" 2>"$tmp/$name.err" &
  pid=$!
  pids+=("$pid")
  exec {feed}>"$tmp/$name.in"
  local end=$((SECONDS + 20))
  until [ -s "$tmp/$name.out" ] || ((SECONDS >= end)); do sleep 0.05; done
  line=$(head -n1 "$tmp/$name.out")
  [[ "$line" =~ ^listening\ on\ http://127\.0\.0\.1:([0-9]+)/$ ]] || { note_fail "$name: first line '$line'"; return 1; }
  port=${BASH_REMATCH[1]}
}

# ended <pid>: waits up to 20 s for the process and checks its code is 0.
ended() {
  local end=$((SECONDS + 20))
  while kill -0 "$1" 2>/dev/null && ((SECONDS < end)); do sleep 0.05; done
  kill -0 "$1" 2>/dev/null && { note_fail "$2: still running"; return; }
  wait "$1"
  local code=$?
  [ "$code" = 0 ] || note_fail "$2: exit code $code"
}

if start term; then
  [ -d "$tmp/term-data/workspace" ] || note_fail "the set-up folders are missing"
  answer=$(python3 - "$port" <<'PY'
import json, sys, urllib.request
req = urllib.request.Request(f"http://127.0.0.1:{sys.argv[1]}/__ipc", data=b'{"cmd":"nope"}',
                             headers={"Content-Type": "application/json"})
print(urllib.request.urlopen(req, timeout=10).read().decode())
PY
)
  [ "$answer" = '{"ok":false,"error":"Command nope not found"}' ] || note_fail "answer: $answer"
  kill -TERM "$pid"
  ended "$pid" SIGTERM
  exec {feed}>&-
fi
if start int; then
  kill -INT "$pid"
  ended "$pid" SIGINT
  exec {feed}>&-
fi
if start eof; then
  exec {feed}>&-
  ended "$pid" "end of stdin"
fi

[ $fail -eq 0 ] && echo "test host command line passed"
exit $fail
