#!/usr/bin/env bash
# The window against the floor of its toolkit, on a private Xvfb, from the build folder's programs:
#   bench/ui/window_bench.sh <build-folder> [runs]
# For `velmo` and for the minimal WebKitGTK window built beside this script: start to the page's
# first paint of its dark background, resident memory of the process and of its whole process tree
# after 10 s idle (medians over the runs, each with fresh folders); then the command round trip
# through the real desktop bridge (p50/p99 over 1,000 calls). Prints the ratios against the goals.
set -u
build=$(cd "$1" && pwd)
runs=${2:-5}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../../tests/app/window_harness.sh"
harness_init "$build/velmo" "$build/tests/app/velmo_xtool" >/dev/null 2>&1 || { echo "no Xvfb"; exit 1; }
probe=$build/bench/ui/velmo_paint_probe

# measure <program> [args...]: one run with fresh folders; prints "ms rss tree".
measure() {
  local run=$HARNESS_TMP/run-$RANDOM$RANDOM
  mkdir -p "$run"/{data,runtime,home,cache}
  chmod 700 "$run/runtime"
  local out
  out=$(VELMO_DATA_DIR=$run/data XDG_RUNTIME_DIR=$run/runtime HOME=$run/home XDG_CACHE_HOME=$run/cache \
    "$probe" 10 "$@" 2>/dev/null) || { echo "fail"; return; }
  local ms rss tree
  ms=$(sed -n 's/^first_paint_ms=//p' <<<"$out")
  rss=$(sed -n 's/^rss_kb=\([0-9]*\).*/\1/p' <<<"$out")
  tree=$(sed -n 's/.*tree_rss_kb=\([0-9]*\).*/\1/p' <<<"$out")
  rm -rf "$run"
  echo "$ms $rss $tree"
}

median() { sort -g | awk '{a[NR]=$1} END {if (NR==0) print "nan"; else if (NR%2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }

declare -A col
for prog in velmo minimal; do : >"$HARNESS_TMP/$prog.txt"; done
# The two programs take turns, and which goes first alternates, so neither always meets the
# leftovers (caches, a still-exiting predecessor) of the other.
for ((i = 1; i <= runs; i++)); do
  if ((i % 2)); then
    measure "$build/velmo" >>"$HARNESS_TMP/velmo.txt"
    measure "$build/bench/ui/velmo_minimal_window" >>"$HARNESS_TMP/minimal.txt"
  else
    measure "$build/bench/ui/velmo_minimal_window" >>"$HARNESS_TMP/minimal.txt"
    measure "$build/velmo" >>"$HARNESS_TMP/velmo.txt"
  fi
done
for prog in velmo minimal; do
  col[$prog.ms]=$(awk '$1!="fail"{print $1}' "$HARNESS_TMP/$prog.txt" | median)
  col[$prog.rss]=$(awk '$1!="fail"{print $2}' "$HARNESS_TMP/$prog.txt" | median)
  col[$prog.tree]=$(awk '$1!="fail"{print $3}' "$HARNESS_TMP/$prog.txt" | median)
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "nan" }'; }
printf '%-28s %12s %12s %8s  (goal <= 1.20)\n' "" velmo minimal ratio
printf '%-28s %12s %12s %8s\n' "start to first paint (ms)" "${col[velmo.ms]}" "${col[minimal.ms]}" "$(ratio "${col[velmo.ms]}" "${col[minimal.ms]}")"
printf '%-28s %12s %12s %8s\n' "RSS after 10 s idle (kB)" "${col[velmo.rss]}" "${col[minimal.rss]}" "$(ratio "${col[velmo.rss]}" "${col[minimal.rss]}")"
printf '%-28s %12s %12s %8s\n' "tree RSS after 10 s (kB)" "${col[velmo.tree]}" "${col[minimal.tree]}" "$(ratio "${col[velmo.tree]}" "${col[minimal.tree]}")"
echo "runs: $runs; failed velmo runs: $(grep -c fail "$HARNESS_TMP/velmo.txt"), minimal: $(grep -c fail "$HARNESS_TMP/minimal.txt")"

echo "round trip through the desktop bridge (goal p50 < 1000 us):"
timeout 120 "$build/bench/ui/velmo_bridge_bench" build_flavor 2>/dev/null || echo "bridge bench failed"
