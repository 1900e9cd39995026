#!/usr/bin/env bash
# The real window under Xvfb: start-up, geometry, folders, the data-root line, the page painted
# in its dark theme with a picture it fetched through a command round trip over the desktop bridge,
# a screenshot, the second start, the close and what it leaves.
# Usage: window_test.sh <velmo> <velmo_xtool>; VELMO_WINDOW_SHOTS: where to keep the screenshot.
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/window_harness.sh"
harness_init "$1" "$2" || exit 1
fail=0
check() { if "$@"; then :; else echo "FAIL: $*"; fail=1; fi; }
note_fail() { echo "FAIL: $*"; fail=1; }

# A picture chosen before the start for the slot "screen_logo" (the connect screen, which a fresh data
# root shows): a solid square of a colour the page never uses. The page learns it only through
# emoji_state, a command round trip through the desktop bridge.
slot_colour=12ab34
mkdir -p "$VELMO_DATA_DIR/app-data/emoji"
python3 - "$VELMO_DATA_DIR/app-data/emoji/screen_logo.png" "$slot_colour" <<'PY'
import struct, sys, zlib
w = h = 64
rgb = bytes.fromhex(sys.argv[2])
raw = b"".join(b"\x00" + rgb * w for _ in range(h))
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) \
    + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")
open(sys.argv[1], "wb").write(png)
PY
printf '{"slots":{"screen_logo":"custom:image/png"}}' >"$VELMO_DATA_DIR/app-data/emoji.json"

# How long the page may take to load and answer, at most. The checks below poll their condition and
# go on as soon as it holds; the bound only has to outlast a machine busy with other test programs
# (under a parallel run the web process, the script bundle and the command round trip have taken
# more than half a minute).
page_wait=${VELMO_WINDOW_PAGE_WAIT:-180}

harness_start first
win=$(harness_wait_window "Velmo Diza" "$page_wait") || { note_fail "no window"; cat "$HARNESS_TMP/first.err"; exit 1; }

# Geometry of the main window, centred on the screen, and the smallest size it allows.
geo=$(xdotool getwindowgeometry "$win" | awk '/Geometry/ {print $2}')
check test "$geo" = "1280x840"
check test "$("$HARNESS_XTOOL" minsize "$win")" = "960x640"
check test "$("$HARNESS_XTOOL" maxsize "$win")" = none
read -r screen_w screen_h < <(xdotool getdisplaygeometry)
pos=$(xdotool getwindowgeometry "$win" | awk '/Position/ {print $2}')
check test "$pos" = "$(((screen_w - 1280) / 2)),$(((screen_h - 840) / 2))"

# Folders and the data-root line.
for d in "" app-data claude-home claude-home/skills workspace 输出 webview2 logs logs/archived logs/trash; do
  check test -d "$VELMO_DATA_DIR/$d"
done
wait_until "$page_wait" grep -qxF "[paths] 客户端数据根目录：$VELMO_DATA_DIR" "$HARNESS_TMP/first.out" ||
  note_fail "no data-root line: $(cat "$HARNESS_TMP/first.out")"

# The page paints the dark theme's background (--bg #16161a) ...
wait_until "$page_wait" bash -c "[ \"\$('$HARNESS_XTOOL' pixel $win 8 8)\" = '#16161a' ]" ||
  note_fail "page colour $(harness_pixel "$win" 8 8)"
# ... and shows the chosen picture, which it asked for through the desktop bridge.
slot_pixels() { [ "$("$HARNESS_XTOOL" count "$win" "#$slot_colour")" -gt 2000 ]; }
wait_until "$page_wait" slot_pixels || note_fail "the slot picture is not shown ($("$HARNESS_XTOOL" count "$win" "#$slot_colour") pixels)"
shot=$(harness_shot "$win" first) && echo "screenshot: $shot"
if [ -n "${VELMO_WINDOW_SHOTS:-}" ] && [ -n "$shot" ]; then mkdir -p "$VELMO_WINDOW_SHOTS" && cp "$shot" "$VELMO_WINDOW_SHOTS/"; fi

# A second start hands over to the first and ends with code 0; the first window is shown again.
xdotool windowunmap "$win"
wait_until 10 bash -c "[ \"\$('$HARNESS_XTOOL' mapped $win)\" = hidden ]" || note_fail "window did not hide"
harness_start second
harness_wait_exit "$HARNESS_PID_second" 30 || note_fail "second start did not end"
check test "${HARNESS_CODE:-x}" = 0
wait_until 10 bash -c "[ \"\$('$HARNESS_XTOOL' mapped $win)\" = viewable ]" || note_fail "first window not shown again"
check test "$(harness_windows "Velmo Diza" | wc -l)" = 1

# Closing the window ends the process with 0 and takes the web view's processes with it.
children=$(pgrep -P "$HARNESS_PID_first" | tr '\n' ' ')
harness_close "$win"
harness_wait_exit "$HARNESS_PID_first" 30 || note_fail "first instance did not end after close"
check test "${HARNESS_CODE:-x}" = 0
for c in $children; do
  wait_until 15 bash -c "! kill -0 $c 2>/dev/null" || note_fail "child $c ($(ps -o comm= -p "$c")) left behind"
done
check test ! -e "$XDG_RUNTIME_DIR/velmo-com.velmo.desktop.sock"

# An unusable data root: the window still opens, with the web view in its default folder.
echo "not a folder" >"$HARNESS_TMP/blocker"
VELMO_DATA_DIR=$HARNESS_TMP/blocker/data harness_start unusable
win=$(harness_wait_window "Velmo Diza" "$page_wait") || note_fail "no window with an unusable data root"
check grep -qF "[paths] $HARNESS_TMP/blocker/data/webview2 写不进去" "$HARNESS_TMP/unusable.err"
check grep -qF "[paths] 创建目录失败（$HARNESS_TMP/blocker/data）" "$HARNESS_TMP/unusable.err"
[ -n "$win" ] && harness_close "$win"
harness_wait_exit "$HARNESS_PID_unusable" 30 || note_fail "instance with an unusable data root did not end"
check test "${HARNESS_CODE:-x}" = 0

if [ $fail -ne 0 ]; then
  echo "--- first.err"; cat "$HARNESS_TMP/first.err"
  echo "--- second.err"; cat "$HARNESS_TMP/second.err"
  echo "--- unusable.err"; cat "$HARNESS_TMP/unusable.err" 2>/dev/null
fi
[ $fail -eq 0 ] && echo "window test passed"
exit $fail
