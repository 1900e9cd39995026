#!/usr/bin/env bash
# Times grep and glob of the file tools against `rg -j1` and `fdfind -j1` on one large tree and checks
# that both find the same files. Usage: bench/tools/search_vs_peers.sh <build-dir> [files=100000]
set -euo pipefail
build=${1:?build dir}
files=${2:-100000}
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
"$cli" grep "$tree" needle_velmo_bench 500 | grep -E '^[^:]+:[0-9]+:' | cut -d: -f1 | sort -u > "$work/velmo_grep"
(cd "$tree" && rg "${rg_args[@]}" -l needle_velmo_bench | sed 's|^\./||' | sort -u) > "$work/rg_grep"
if diff -q "$work/velmo_grep" "$work/rg_grep" >/dev/null; then echo "grep: same $(wc -l < "$work/rg_grep") files"; else echo "grep: result sets differ"; diff "$work/velmo_grep" "$work/rg_grep" | head; fi
velmo_count=$("$cli" glob "$tree" '**/*.h' | head -1 | sed -E 's/^匹配到 ([0-9]+) 个文件.*/\1/')
fd_count=$(cd "$tree" && fdfind "${fd_args[@]}" -g '*.h' | wc -l)
echo "glob: velmo $velmo_count files, fdfind $fd_count files"

echo "== timing"
hyperfine -N --warmup 2 --runs 10 --export-json "$work/grep.json" \
  "$cli grep $tree needle_velmo_bench 500" \
  "rg ${rg_args[*]} needle_velmo_bench $tree"
hyperfine -N --warmup 2 --runs 10 --export-json "$work/glob.json" \
  "$cli glob $tree **/*.h" \
  "fdfind ${fd_args[*]} -g *.h $tree"
python3 - "$work/grep.json" "$work/glob.json" <<'PY'
import json, sys
for name, path in zip(["grep vs rg -j1", "glob vs fdfind -j1"], sys.argv[1:]):
    r = json.load(open(path))["results"]
    print(f"{name}: {r[0]['mean']*1000:.1f} ms vs {r[1]['mean']*1000:.1f} ms, ratio {r[0]['mean']/r[1]['mean']:.2f}")
PY
