#!/usr/bin/env bash
# Ten session logs of 100 MB each: one snapshot against `grep -F` counting the failed results of
# the same files. Prints both times, their ratio and the snapshot's peak memory growth (goal: under
# 32 MiB). Usage: bench/diag/snapshot_vs_grep.sh <build-dir>
set -euo pipefail
build=${1:?build dir}
snap="$build/bench/diag/velmo_diag_snapshot"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export VELMO_DATA_DIR="$work/data" HOME="$work/home" XDG_CONFIG_HOME="$work/config"
logs="$VELMO_DATA_DIR/logs"
mkdir -p "$logs"
python3 - "$logs" <<'PY'
import os, sys
logs = sys.argv[1]
ok = '{"kind":"assistant","key":"k","t_ms":1,"raw":{"text":"' + "x" * 200 + '"}}\n'
bad = '{"kind":"result","key":"k","t_ms":2,"raw":{"is_error":true,"result":"boom"}}\n'
block = (ok * 99 + bad).encode()
for i in range(10):
    with open(os.path.join(logs, f"session-{i}.jsonl"), "wb") as f:
        for _ in range(100 * 1000 * 1000 // len(block)):
            f.write(block)
PY
cat "$logs"/*.jsonl > /dev/null

t0=$(date +%s.%N)
for f in "$logs"/*.jsonl; do grep -F '"is_error":true' "$f" | grep -cF '"kind":"result"' > /dev/null; done
t1=$(date +%s.%N)
out=$("$snap"); t2=$(date +%s.%N)
grep_s=$(echo "$t1 - $t0" | bc -l); snap_s=$(echo "$t2 - $t1" | bc -l)
echo "grep     ${grep_s}s"
echo "snapshot ${snap_s}s ($out)"
echo "ratio $(echo "$snap_s / $grep_s" | bc -l | cut -c1-5)"
