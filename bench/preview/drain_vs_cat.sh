#!/usr/bin/env bash
# Reads a 1 GiB workspace file through the preview handler's body stream and with `cat`, and prints
# the time ratio (goal: within 1.5x) and the handler's peak memory growth (goal: under 16 MiB).
# Usage: bench/preview/drain_vs_cat.sh <build-dir>
set -euo pipefail
build=${1:?build dir}
drain="$build/bench/preview/velmo_preview_drain"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export VELMO_DATA_DIR="$work/data" HOME="$work/home"
mkdir -p "$VELMO_DATA_DIR/workspace"
file="$VELMO_DATA_DIR/workspace/big.bin"
head -c $((1 << 30)) /dev/urandom > "$file"
cat "$file" > /dev/null  # both runs read from the page cache

t0=$(date +%s.%N); cat "$file" > /dev/null; t1=$(date +%s.%N)
out=$("$drain" big.bin); t2=$(date +%s.%N)
cat_s=$(echo "$t1 - $t0" | bc -l); drain_s=$(echo "$t2 - $t1" | bc -l)
echo "cat   ${cat_s}s"
echo "drain ${drain_s}s ($out)"
echo "ratio $(echo "$drain_s / $cat_s" | bc -l | cut -c1-5)"
