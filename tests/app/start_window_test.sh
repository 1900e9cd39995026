#!/usr/bin/env bash
# The start-up screens in the real window under Xvfb: a fresh data root shows the connect screen
# ("跑起来"); with saved settings pointing at a reachable model endpoint the main screen follows,
# its status bar reading "网关可达". The texts are read off the window by OCR.
# Usage: start_window_test.sh <velmo> <velmo_xtool> <velmo-testhost> <velmo-fake-model>
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/window_harness.sh"
harness_init "$1" "$2" || exit 1
testhost=$3
fake_model=$4
fail=0
note_fail() { echo "FAIL: $*"; fail=1; }

# starts <name> <program>: a program whose first line is "listening on http://127.0.0.1:PORT/";
# its stdin is a pipe held open by this shell, so it runs until killed. Sets <name>_URL and <name>_PID.
starts() {
  local name=$1 bin=$2 out=$HARNESS_TMP/$1.listen
  mkfifo "$HARNESS_TMP/$name.in"
  "$bin" <"$HARNESS_TMP/$name.in" >"$out" 2>"$HARNESS_TMP/$name.log" &
  local pid=$!
  exec {fd}>"$HARNESS_TMP/$name.in"
  HARNESS_PIDS+=("$pid")
  wait_until 20 grep -q '^listening on ' "$out" || { harness_log "$name did not start"; cat "$HARNESS_TMP/$name.log" >&2; return 1; }
  printf -v "${name}_URL" '%s' "$(sed -n 's#^listening on \(http://127.0.0.1:[0-9]*\)/$#\1#p' "$out" | head -n1)"
  printf -v "${name}_PID" '%s' "$pid"
}

# reads <window> <text> <x> <w> [column]: OCR finds the text between x and x+w on a control or bar met in
# the column (default x).
# (tesseract's OpenMP threads only slow it down on a busy machine, many times over.)
export OMP_THREAD_LIMIT=1
reads() { "$HARNESS_XTOOL" find "$@" >/dev/null 2>&1; }
# The page has painted its dark ground.
painted() { [ "$("$HARNESS_XTOOL" pixel "$1" 8 400)" = '#16161a' ]; }

keep_shot() {
  local shot
  shot=$(harness_shot "$1" "$2") && echo "screenshot: $shot"
  if [ -n "${VELMO_WINDOW_SHOTS:-}" ] && [ -n "$shot" ]; then mkdir -p "$VELMO_WINDOW_SHOTS" && cp "$shot" "$VELMO_WINDOW_SHOTS/"; fi
}

# window_shows <name> <text> <x> <w> [column]: starts velmo as <name>, waits until OCR finds the text in its
# window (see reads), keeps a screenshot "start-<name>" and closes the window again.
window_shows() {
  local name=$1 text=$2 win pid
  harness_start "$name"
  win=$(harness_wait_window "Velmo Diza" 60) || { note_fail "no window ($name)"; cat "$HARNESS_TMP/$name.err"; return 1; }
  wait_until 60 painted "$win" || note_fail "the page did not paint ($name)"
  wait_until 120 reads "$win" "$text" "${@:3}" || note_fail "no \"$text\" on the screen ($name)"
  keep_shot "$win" "start-$name"
  harness_close "$win"
  pid=HARNESS_PID_$name
  harness_wait_exit "${!pid}" 30 || note_fail "the window did not end after close ($name)"
}

starts model "$fake_model" || exit 1

# 1. A fresh data root: the connect screen. Its card is centred; its go button spans the card.
window_shows connect "跑起来" 560 160

# 2. Settings saved through the back end's own command, pointing at the fake endpoint.
starts host "$testhost" || exit 1
answer=$(curl -s -X POST "$host_URL/__ipc" -H 'Content-Type: application/json' \
  -d "{\"cmd\":\"save_settings\",\"args\":{\"settings\":{\"baseUrl\":\"$model_URL\",\"apiKey\":\"sk-window\",\"model\":\"m\"}}}")
case $answer in '{"ok":true'*) ;; *) note_fail "save_settings: $answer" ;; esac
kill "$host_PID" && wait "$host_PID" 2>/dev/null

# The status bar runs along the top from the left edge; the history sidebar below it has the bar's
# colour, so the bar is told apart in a column of the chat area.
window_shows main "网关可达" 0 640 700

exit $fail
