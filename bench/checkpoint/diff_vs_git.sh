#!/usr/bin/env bash
# `checkpoint_diff` of a 150,000-line file whose every line changed (under 1 MiB a side), against
# `git diff --no-index --minimal` of the same two files; both write their whole answer to a pipe.
# Prints both times, the ratio and the answer's peak memory growth (goals: 1 s, 1.5x git, 64 MiB).
# Usage: bench/checkpoint/diff_vs_git.sh BUILD_DIR
set -euo pipefail
build=${1:-build}
cli="$build/bench/checkpoint/velmo_checkpoint_diff"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/root/s/files/1" "$work/ws"
python3 - "$work" <<'PY'
import sys
w = sys.argv[1]
before = "".join(f"b{i:x}\n" for i in range(150000))
after = "".join(f"a{i:x}\n" for i in range(150000))
assert len(before) <= 1048576 and len(after) <= 1048576
open(f"{w}/before.txt", "w").write(before)
open(f"{w}/after.txt", "w").write(after)
open(f"{w}/root/s/files/1/f.txt", "w").write(before)
open(f"{w}/ws/f.txt", "w").write(after)
open(f"{w}/root/s/index.jsonl", "w").write(
    '{"n":1,"t_ms":1,"tool":"bash","label":"bash x（改了 1 个文件）","files":[{"rel":"f.txt","state":"backed","after":"changed"}],"kind":"wide","note":""}\n')
PY
"$cli" "$work/root" "$work/ws" f.txt 2>"$work/mem" >/dev/null
hyperfine --warmup 2 --runs 10 -N -i --export-json "$work/t.json" \
  "$cli $work/root $work/ws f.txt" \
  "git diff --no-index --minimal $work/before.txt $work/after.txt" >/dev/null
python3 - "$work/t.json" "$(cat "$work/mem")" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
ours, git = r[0]["median"], r[1]["median"]
print(f"checkpoint_diff {ours*1000:.1f} ms, git diff --minimal {git*1000:.1f} ms, ratio {ours/git:.2f}x; {sys.argv[2]}")
PY
