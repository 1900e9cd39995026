#!/usr/bin/env bash
# Recognition of a 1920×1080 screen of known 13 px CJK/Latin UI text: the engine of screen_find_text
# against the `tesseract` command (Debian tesseract-ocr) on the same picture and settings. Starts a
# private Xvfb, shows bench/tools/ocr_page.txt in the GTK target, and runs ocr_bench there.
# Usage: bench/tools/ocr_vs_tesseract.sh <build-dir> [rounds=5] [font-px=13]
set -euo pipefail
build=${1:?build dir}
rounds=${2:-5}
font=${3:-13}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
command -v tesseract >/dev/null || { echo "tesseract is not installed (apt-get install tesseract-ocr)"; exit 1; }
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

exec 3< <(Xvfb -displayfd 1 -screen 0 1920x1080x24 -nolisten tcp 2>/dev/null)
pids+=($!)
read -r display <&3
export DISPLAY=":$display" GDK_BACKEND=x11 NO_AT_BRIDGE=1 HOME="$work" XDG_RUNTIME_DIR="$work"
"$build/tests/fakes/velmo-gtk-target" --page "$here/ocr_page.txt" --font-px "$font" --log "$work/target.log" \
  >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 300); do grep -q '^ready$' "$work/target.log" 2>/dev/null && break; sleep 0.1; done
grep -q '^ready$' "$work/target.log" || { echo "the page did not come up"; exit 1; }

echo "== load: $(uptime)"
"$build/bench/tools/ocr_bench" "$here/ocr_page.txt" "$work" "$rounds"
echo "== load: $(uptime)"
