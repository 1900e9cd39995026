#!/usr/bin/env bash
# Times grep and glob of the file tools against `rg` and `fdfind` on one large tree, on one thread
# (-j1 on both sides) and on every core (the peers at their default thread counts), checks that
# both sides find the same files and that every core gives the same text as one thread, and prints
# the four ratios. The timing alternates the two sides in rounds, so a machine whose load changes
# weighs on both alike; each ratio is the median of the rounds' ratios.
# Usage: bench/tools/search_vs_peers.sh <build-dir> [files=100000] [rounds=5]
set -euo pipefail
build=${1:?build dir}
files=${2:-100000}
rounds=${3:-5}
cli="$build/bench/tools/velmo_search_cli"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export VELMO_DATA_DIR="$work/data" HOME="$work/home"

echo "== building the tree ($files generated files + a copy of /usr/include)"
cp -r /usr/include "$work/tree-include"
python3 - "$work/tree" "$files" <<'PY'
import os, random, sys
root, n = sys.argv[1], int(sys.argv[2])
random.seed(7)
words = ["alpha", "beta", "gamma", "delta", "中文", "函数", "return", "value", "index", "buffer"]
for i in range(n):
    d = os.path.join(root, f"d{i % 97}", f"e{i % 13}")
    os.makedirs(d, exist_ok=True)
    ext = [".c", ".h", ".txt", ".md", ".rs"][i % 5]
    with open(os.path.join(d, f"f{i}{ext}"), "w") as f:
        for _ in range(random.randint(5, 40)):
            f.write(" ".join(random.choice(words) for _ in range(8)) + "\n")
        if i % 2011 == 0:
            f.write("needle_velmo_bench here\n")
for skip in ["node_modules", ".git", "build"]:
    d = os.path.join(root, skip)
    os.makedirs(d, exist_ok=True)
    open(os.path.join(d, "x.txt"), "w").write("needle_velmo_bench skipped\n")
PY
mv "$work/tree-include" "$work/tree/include"
tree="$work/tree"
skip_globs=(.git .velmo_tmp node_modules target dist build out __pycache__ .venv venv env .idea .vscode .next .nuxt vendor Pods .gradle .cache)
rg_args=(-j1 --no-ignore --hidden --max-filesize 2M --no-messages)
fd_args=(-j1 -H -I -t f)
for s in "${skip_globs[@]}"; do rg_args+=(--iglob "!**/$s/**"); fd_args+=(-E "$s"); done
# The walk skips those names in any letter case; fd's excludes are case-sensitive, so name the case
# variants that occur in the tree (LLVM's "Target" under /usr/include).
while read -r d; do fd_args+=(-E "$d"); done < <(find "$work/tree" -type d -printf '%f\n' | sort -u |
  grep -ixE "$(IFS='|'; echo "${skip_globs[*]}" | sed 's/\./\\./g')" | grep -vxF -f <(printf '%s\n' "${skip_globs[@]}") || true)

echo "== result sets"
"$cli" -j1 grep "$tree" needle_velmo_bench 500 > "$work/grep_one"
"$cli" grep "$tree" needle_velmo_bench 500 > "$work/grep_all"
"$cli" -j1 glob "$tree" '**/*.h' > "$work/glob_one"
"$cli" glob "$tree" '**/*.h' > "$work/glob_all"
cmp -s "$work/grep_one" "$work/grep_all" && echo "grep: every core gives the text of one thread" || echo "grep: TEXTS DIFFER between one thread and every core"
cmp -s "$work/glob_one" "$work/glob_all" && echo "glob: every core gives the text of one thread" || echo "glob: TEXTS DIFFER between one thread and every core"
grep -E '^[^:]+:[0-9]+:' "$work/grep_one" | cut -d: -f1 | sort -u > "$work/velmo_grep"
(cd "$tree" && rg "${rg_args[@]}" -l needle_velmo_bench | sed 's|^\./||' | sort -u) > "$work/rg_grep"
if diff -q "$work/velmo_grep" "$work/rg_grep" >/dev/null; then echo "grep: same $(wc -l < "$work/rg_grep") files as rg"; else echo "grep: result sets differ"; diff "$work/velmo_grep" "$work/rg_grep" | head; fi
velmo_count=$(head -1 "$work/glob_one" | sed -E 's/^匹配到 ([0-9]+) 个文件.*/\1/')
fd_count=$(cd "$tree" && fdfind "${fd_args[@]}" -g '*.h' | wc -l)
if [ "$velmo_count" = "$fd_count" ]; then echo "glob: same count as fdfind ($fd_count files)"; else echo "glob: velmo $velmo_count files, fdfind $fd_count files"; fi

# The peers' all-core forms: the same arguments without -j1.
rg_all=("${rg_args[@]:1}")
fd_all=("${fd_args[@]:1}")

echo "== timing ($rounds rounds, sides alternating)"
for ((r = 1; r <= rounds; r++)); do
  hyperfine -N --warmup 1 --runs 3 --style none --export-json "$work/grep1-$r.json" \
    "$cli -j1 grep $tree needle_velmo_bench 500" "rg ${rg_args[*]} needle_velmo_bench $tree" >/dev/null
  hyperfine -N --warmup 1 --runs 3 --style none --export-json "$work/glob1-$r.json" \
    "$cli -j1 glob $tree **/*.h" "fdfind ${fd_args[*]} -g *.h $tree" >/dev/null
  hyperfine -N --warmup 1 --runs 3 --style none --export-json "$work/grepN-$r.json" \
    "$cli grep $tree needle_velmo_bench 500" "rg ${rg_all[*]} needle_velmo_bench $tree" >/dev/null
  hyperfine -N --warmup 1 --runs 3 --style none --export-json "$work/globN-$r.json" \
    "$cli glob $tree **/*.h" "fdfind ${fd_all[*]} -g *.h $tree" >/dev/null
done
python3 - "$work" "$rounds" <<'PY'
import json, statistics, sys
work, rounds = sys.argv[1], int(sys.argv[2])
for key, name in [("grep1", "grep vs rg -j1"), ("glob1", "glob vs fdfind -j1"),
                  ("grepN", "grep vs rg (all cores)"), ("globN", "glob vs fdfind (all cores)")]:
    ours, peer, ratios = [], [], []
    for r in range(1, rounds + 1):
        res = json.load(open(f"{work}/{key}-{r}.json"))["results"]
        ours.append(res[0]["median"]); peer.append(res[1]["median"])
        ratios.append(res[0]["median"] / res[1]["median"])
    print(f"{name}: {statistics.median(ours)*1000:.1f} ms vs {statistics.median(peer)*1000:.1f} ms, "
          f"ratio {statistics.median(ratios):.2f} (rounds {min(ratios):.2f}..{max(ratios):.2f})")
PY
