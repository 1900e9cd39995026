#!/usr/bin/env bash
# Helpers for tests that run the real `velmo` window on a private X server (Xvfb).
# Source it, then: harness_init <velmo> <xtool>; harness_start ...; see window_test.sh.
# Everything lives in one temporary folder (data root, XDG folders, LOCALAPPDATA, XDG_RUNTIME_DIR)
# that is removed at exit, with every process the harness started.

HARNESS_PIDS=()

harness_log() { echo "[harness] $*" >&2; }

# wait_until <seconds> <command...>: polls every 100 ms until the command succeeds.
wait_until() {
  local limit=$1; shift
  local end=$((SECONDS + limit))
  until "$@"; do
    ((SECONDS >= end)) && return 1
    sleep 0.1
  done
}

harness_cleanup() {
  local p
  for p in "${HARNESS_PIDS[@]}"; do kill -9 "$p" 2>/dev/null; done
  [ -n "${HARNESS_XVFB:-}" ] && kill "$HARNESS_XVFB" 2>/dev/null && wait "$HARNESS_XVFB" 2>/dev/null
  if [ -n "${HARNESS_TMP:-}" ]; then
    if [ -n "${VELMO_KEEP_TEST_DIRS:-}" ]; then harness_log "kept $HARNESS_TMP"; else rm -rf "$HARNESS_TMP"; fi
  fi
}

# harness_init <velmo> <xtool>: private folders and a private X server.
harness_init() {
  HARNESS_VELMO=$1
  HARNESS_XTOOL=$2
  HARNESS_TMP=$(mktemp -d "${TMPDIR:-/tmp}/velmo-window-XXXXXX")
  trap harness_cleanup EXIT
  local d
  for d in home xdg-data xdg-state xdg-config xdg-cache localappdata appdata data runtime shots; do
    mkdir -p "$HARNESS_TMP/$d"
  done
  chmod 700 "$HARNESS_TMP/runtime"
  export HOME=$HARNESS_TMP/home XDG_DATA_HOME=$HARNESS_TMP/xdg-data XDG_STATE_HOME=$HARNESS_TMP/xdg-state \
    XDG_CONFIG_HOME=$HARNESS_TMP/xdg-config XDG_CACHE_HOME=$HARNESS_TMP/xdg-cache \
    LOCALAPPDATA=$HARNESS_TMP/localappdata APPDATA=$HARNESS_TMP/appdata VELMO_DATA_DIR=$HARNESS_TMP/data \
    XDG_RUNTIME_DIR=$HARNESS_TMP/runtime WEBKIT_DISABLE_DMABUF_RENDERER=1 NO_AT_BRIDGE=1
  unset KRX_DATA_DIR WAYLAND_DISPLAY
  HARNESS_SHOTS=$HARNESS_TMP/shots

  # -displayfd picks a free display number, so parallel tests never collide.
  local fifo=$HARNESS_TMP/display
  Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp -noreset 3>"$fifo" 2>"$HARNESS_TMP/xvfb.log" &
  HARNESS_XVFB=$!
  wait_until 20 test -s "$fifo" || { harness_log "Xvfb did not start"; cat "$HARNESS_TMP/xvfb.log" >&2; return 1; }
  export DISPLAY=:$(head -n1 "$fifo")
  harness_log "display $DISPLAY, folder $HARNESS_TMP"
}

# harness_start <name> [args...]: starts velmo; its pid is in HARNESS_PID_<name>, output in
# $HARNESS_TMP/<name>.out and .err.
harness_start() {
  local name=$1; shift
  "$HARNESS_VELMO" "$@" >"$HARNESS_TMP/$name.out" 2>"$HARNESS_TMP/$name.err" &
  local pid=$!
  HARNESS_PIDS+=("$pid")
  printf -v "HARNESS_PID_$name" '%s' "$pid"
}

# harness_windows <title>: ids of visible windows with exactly this title.
harness_windows() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null; }

# harness_wait_window <title> [seconds]: prints the id of the first visible window with that title.
harness_wait_window() {
  local title=$1 limit=${2:-60}
  wait_until "$limit" bash -c "xdotool search --onlyvisible --name '^$title\$' >/dev/null 2>&1" || return 1
  harness_windows "$title" | head -n1
}

harness_shot() { "$HARNESS_XTOOL" shot "$1" "$HARNESS_SHOTS/$2.png" && echo "$HARNESS_SHOTS/$2.png"; }
harness_pixel() { "$HARNESS_XTOOL" pixel "$1" "$2" "$3"; }
harness_close() { "$HARNESS_XTOOL" close "$1"; }
harness_mapped() { "$HARNESS_XTOOL" mapped "$1"; }

# harness_wait_exit <pid> [seconds]: waits for a process started by harness_start and leaves its
# exit code in HARNESS_CODE; fails when it does not end in time. (Not in a command substitution:
# only this shell can wait for its children.)
harness_wait_exit() {
  local pid=$1 limit=${2:-30}
  HARNESS_CODE=
  wait_until "$limit" bash -c "! kill -0 $pid 2>/dev/null || grep -q '^Z' <(ps -o stat= -p $pid)" || return 1
  wait "$pid"
  HARNESS_CODE=$?
}
