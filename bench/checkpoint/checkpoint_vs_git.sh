#!/usr/bin/env bash
# Times one checkpointed bash step against a shadow git commit of the same tree and change.
# Usage: bench/checkpoint/checkpoint_vs_git.sh BUILD_DIR
set -euo pipefail
build=${1:-build}
tree=$(mktemp -d)/ws
export VELMO_BENCH_TREE=$tree
ours=$("$build/bench/checkpoint/checkpoint_bench" --benchmark_filter='BM_BashStep/10000' --benchmark_format=json |
  python3 -c 'import json,sys; r=[b for b in json.load(sys.stdin)["benchmarks"] if b.get("aggregate_name")=="median"]; print(r[0]["real_time"])')
gitdir=$(mktemp -d)/shadow.git
git --git-dir="$gitdir" --work-tree="$tree" init -q
git --git-dir="$gitdir" --work-tree="$tree" -c user.email=b@b -c user.name=b add -A
git --git-dir="$gitdir" --work-tree="$tree" -c user.email=b@b -c user.name=b commit -q -m first
json=$(mktemp)
g="git --git-dir=$gitdir --work-tree=$tree -c user.email=b@b -c user.name=b"
hyperfine --warmup 2 --runs 15 --export-json "$json" \
  --prepare "echo x >> $tree/d0/f0.txt" \
  "cd $tree && $g add -A && $g commit -q -m step" >/dev/null
peer=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["median"]*1000)' "$json")
python3 -c "import sys; o,p=float(sys.argv[1]),float(sys.argv[2]); print(f'checkpoint step {o:.2f} ms, shadow git {p:.2f} ms, ratio {o/p:.3f}x')" "$ours" "$peer"
