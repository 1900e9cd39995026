#!/usr/bin/env bash
# Times one checkpointed bash step against a shadow git commit of the same tree and change, and
# prints the step at 8,000 files (the full copy) beside them.
# Usage: bench/checkpoint/checkpoint_vs_git.sh BUILD_DIR
set -euo pipefail
build=${1:-build}
base=$(mktemp -d)
trap 'rm -rf "$base"' EXIT
export VELMO_BENCH_TREE=$base
"$build/bench/checkpoint/checkpoint_bench" --benchmark_filter='BM_BashStep' --benchmark_format=json >"$base/ours.json"
median() {
  python3 -c 'import json,sys; r=[b for b in json.load(open(sys.argv[1]))["benchmarks"]
    if b["run_name"].startswith(sys.argv[2] + "/") and b.get("aggregate_name")=="median"]; print(r[0]["real_time"])' "$base/ours.json" "$1"
}
ours=$(median BM_BashStep/10000)
full=$(median BM_BashStep/8000)

tree=$base/velmo-cp-bench-10000
g="git --git-dir=$base/shadow.git --work-tree=$tree -c user.email=b@b -c user.name=b"
$g init -q
$g add -A
$g commit -q -m first
hyperfine --warmup 2 --runs 15 --export-json "$base/git.json" \
  --prepare "echo x >> $tree/d0/f0.txt" \
  "cd $tree && $g add -A && $g commit -q -m step" >/dev/null
peer=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["median"]*1000)' "$base/git.json")
python3 -c "import sys; o,p,f=map(float,sys.argv[1:]); print(f'checkpoint step {o:.2f} ms, shadow git {p:.2f} ms, ratio {o/p:.3f}x; full copy at 8,000 files {f:.2f} ms')" \
  "$ours" "$peer" "$full"
