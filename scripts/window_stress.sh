#!/usr/bin/env bash
# A long walk through the real window under Xvfb and a window manager, as a user's hands would do it:
# a chat whose long answer streams in while the chat scrolls, the settings overlay with every tab
# (功能 included) scrolled down and up, the connection test, the voice button, again and again. It
# stops at the first sign of a broken heap or a dead window and says what it saw; otherwise it closes
# the window at the end and expects a clean exit.
#
# Usage: scripts/window_stress.sh [build-dir]   (default: build; needs velmo, tests/app/velmo_xtool,
#        tests/ui/velmo-testhost and tests/fakes/velmo-fake-model in it)
#   VELMO_STRESS_MINUTES   how long to walk (default 30)
#   VELMO_STRESS_WRAP      a command put in front of velmo, e.g.
#                          "valgrind --num-callers=30 --log-file=/tmp/vg.%p.log" (read its log
#                          afterwards; the dynamic loader's own reads at start-up are known noise)
#   VELMO_KEEP_TEST_DIRS   keep the temporary folder (logs, screenshots) afterwards
# WebKit runs on the system allocator (Malloc=1), so a bad free is caught where it happens (by the C
# library, valgrind or ASan) instead of surfacing later as an allocator panic.
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$here/build}" && pwd) || exit 2
minutes=${VELMO_STRESS_MINUTES:-30}
read -r -a wrap <<<"${VELMO_STRESS_WRAP:-}"
source "$here/tests/app/window_harness.sh"
harness_init "$build/velmo" "$build/tests/app/velmo_xtool" || exit 1
export Malloc=1

say() { echo "[stress $(date -u +%H:%M:%S)] $*"; }

# starts <name> <program>: a peer whose first line is "listening on http://127.0.0.1:PORT/"; it runs
# until its stdin (a pipe this shell holds) closes. Sets <name>_URL.
starts() {
  local name=$1 bin=$2 out=$HARNESS_TMP/$1.listen
  mkfifo "$HARNESS_TMP/$name.in"
  "$bin" <"$HARNESS_TMP/$name.in" >"$out" 2>"$HARNESS_TMP/$name.log" &
  HARNESS_PIDS+=("$!")
  exec {fd}>"$HARNESS_TMP/$name.in"
  wait_until 20 grep -q '^listening on ' "$out" || { say "$name did not start"; cat "$HARNESS_TMP/$name.log"; return 1; }
  printf -v "${name}_URL" '%s' "$(sed -n 's#^listening on \(http://127.0.0.1:[0-9]*\)/$#\1#p' "$out" | head -n1)"
}

command -v openbox >/dev/null && { openbox >/dev/null 2>&1 & HARNESS_PIDS+=("$!"); }
starts model "$build/tests/fakes/velmo-fake-model" || exit 1
starts host "$build/tests/ui/velmo-testhost" || exit 1
saved=$(curl -s -X POST "$host_URL/__ipc" -H 'Content-Type: application/json' \
  -d "{\"cmd\":\"save_settings\",\"args\":{\"settings\":{\"baseUrl\":\"$model_URL\",\"apiKey\":\"sk-stress\",\"model\":\"fake-model\"}}}")
case $saved in '{"ok":true'*) ;; *) say "save_settings: $saved"; exit 1 ;; esac

HARNESS_VELMO_REAL=$HARNESS_VELMO
if ((${#wrap[@]})); then
  # harness_start runs $HARNESS_VELMO; a small launcher puts the wrapper in front.
  printf '#!/bin/sh\nexec %s "%s" "$@"\n' "${wrap[*]}" "$HARNESS_VELMO_REAL" >"$HARNESS_TMP/launch"
  chmod +x "$HARNESS_TMP/launch"
  HARNESS_VELMO=$HARNESS_TMP/launch
fi
harness_start app
pid=$HARNESS_PID_app
err=$HARNESS_TMP/app.err
win=$(harness_wait_window "Velmo Diza" 600) || { say "no window"; cat "$err"; exit 1; }
wait_until 600 bash -c "[ \"\$('$HARNESS_XTOOL' pixel $win 8 400)\" = '#16161a' ]" || { say "the page did not paint"; exit 1; }
say "window $win of pid $pid on $DISPLAY, folder $HARNESS_TMP"

# What a broken heap or a dying process leaves on standard error.
bad_signs='pas panic|AddressSanitizer|LeakSanitizer|runtime error:|double free|free\(\): |corrupted|malloc\(\): |Invalid (free|read|write)|Mismatched free|uninitialised|Process terminating|CRITICAL'
alive_and_clean() {
  if ! kill -0 "$pid" 2>/dev/null; then say "the window process is gone"; return 1; fi
  if grep -Eq "$bad_signs" "$err"; then say "trouble on standard error:"; grep -E -m5 -A20 "$bad_signs" "$err"; return 1; fi
}

click() { xdotool mousemove --window "$win" "$1" "$2" click 1; }
wheel() { # wheel <x> <y> <button 4 up | 5 down> <times>
  xdotool mousemove --window "$win" "$1" "$2"
  xdotool click --repeat "$4" --delay 40 "$3"
}
# A long answer in markdown, streamed in small pieces so it is still arriving while the walk goes on.
long_answer() {
  python3 - "$1" <<'PY'
import json, sys
n = int(sys.argv[1])
pieces = [f"## 第 {n} 轮\n\n"]
for i in range(70):
    pieces.append(f"第 {i} 段：这是一段用来把窗口撑满的文字，**加粗**、`代码`、[链接](https://example.com/{i})。\n\n")
    if i % 10 == 0:
        pieces.append("```python\n" + "\n".join(f"print({j} * {i})" for j in range(8)) + "\n```\n\n")
print(json.dumps({"text": pieces, "pause_ms": 15}))
PY
}

tabs=(356 416 476 536 617)  # 连接 功能 图标 费用 外观与工具, along the overlay's top
end=$((SECONDS + minutes * 60))
round=0
status=0
while ((SECONDS < end)); do
  round=$((round + 1))
  xdotool windowactivate --sync "$win" 2>/dev/null
  curl -s -X POST "$model_URL/__fake/enqueue" -H 'Content-Type: application/json' -d "$(long_answer "$round")" >/dev/null

  # Chat: ask, then scroll the conversation while the answer streams in.
  click 600 808
  xdotool type --delay 20 "round $round 讲一个很长的故事"
  xdotool key Return
  for _ in 1 2 3; do wheel 750 400 4 8; wheel 750 400 5 8; done
  alive_and_clean || { status=1; break; }

  # Settings: every tab, scrolled to the bottom and back, the 功能 tab twice.
  click 44 813
  sleep 0.5
  for x in "${tabs[@]}" 416; do
    click "$x" 117
    wheel 636 400 5 12
    wheel 636 400 4 14
  done
  xdotool key Escape
  alive_and_clean || { status=1; break; }

  # Now and then the connection test, a command that goes out to the model's endpoint and back.
  if ((round % 5 == 0)); then
    click 44 813
    sleep 0.5
    click 356 117
    click 375 685
    sleep 2
    xdotool key Escape
    alive_and_clean || { status=1; break; }
  fi

  # The voice button (it moves left when a voice error is shown beside it), on and off again.
  for x in 1170 950; do click "$x" 808; sleep 0.3; click "$x" 808; done
  xdotool key Escape
  alive_and_clean || { status=1; break; }
  ((round % 10 == 0)) && say "round $round, $(((SECONDS) / 60)) min"
done

if ((status == 0)); then
  shot=$(harness_shot "$win" last) && say "last screen: $shot"
  harness_close "$win"
  if harness_wait_exit "$pid" 120 && [ "${HARNESS_CODE:-x}" = 0 ]; then
    alive_and_clean_end=$(grep -Ec "$bad_signs" "$err")
    if [ "$alive_and_clean_end" = 0 ]; then
      say "clean: $round rounds in $((SECONDS / 60)) min, exit code 0"
    else
      say "trouble on standard error at the end:"; grep -E -m5 -A20 "$bad_signs" "$err"; status=1
    fi
  else
    say "the window did not end cleanly after close (code ${HARNESS_CODE:-none})"; status=1
  fi
fi
if ((status != 0)); then
  say "failed in round $round after $((SECONDS / 60)) min; standard error ends:"
  tail -n 60 "$err"
  harness_shot "$win" failed >/dev/null 2>&1
fi
exit $status
