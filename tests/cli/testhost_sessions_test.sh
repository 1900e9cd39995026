#!/usr/bin/env bash
# velmo-testhost with the fake coding CLI beside a copy of it: one conversation over /__ipc and
# /__events, then SIGTERM with two sessions and a terminal running: one stop line per session, and
# no process any of them started is left.
# Usage: testhost_sessions_test.sh <velmo-testhost> <fake claude>
set -u
tmp=$(mktemp -d "${TMPDIR:-/tmp}/velmo-cli-host-XXXXXX")
pid=
cleanup() { [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null; rm -rf "$tmp"; }
trap cleanup EXIT
cp "$1" "$tmp/velmo-testhost"
cp "$2" "$tmp/claude"
for d in data home xdg-config xdg-data xdg-state xdg-cache runtime; do mkdir -p "$tmp/$d"; done
export VELMO_DATA_DIR=$tmp/data HOME=$tmp/home XDG_CONFIG_HOME=$tmp/xdg-config XDG_DATA_HOME=$tmp/xdg-data \
  XDG_STATE_HOME=$tmp/xdg-state XDG_CACHE_HOME=$tmp/xdg-cache XDG_RUNTIME_DIR=$tmp/runtime LOCALAPPDATA=$tmp/home
export FAKE_CLI_TRACE=$tmp/trace.jsonl
unset VELMO_CLAUDE_NATIVE_ENV FAKE_CLI_MODE KRX_DATA_DIR

# Its input stays open (its end would stop it).
mkfifo "$tmp/in"
"$tmp/velmo-testhost" --port 0 <"$tmp/in" >"$tmp/out" 2>"$tmp/err" &
pid=$!
exec {feed}>"$tmp/in"
end=$((SECONDS + 30))
until [ -s "$tmp/out" ] || ((SECONDS >= end)); do sleep 0.05; done
port=$(sed -n 's#^listening on http://127\.0\.0\.1:\([0-9]*\)/$#\1#p' "$tmp/out" | head -n1)
[ -n "$port" ] || { echo "FAIL: no listening line"; cat "$tmp/err"; exit 1; }

python3 - "$port" "$tmp" <<'PY' || exit 1
import json, sys, threading, time, urllib.request
port, tmp = sys.argv[1], sys.argv[2]
base = f"http://127.0.0.1:{port}"
def ipc(cmd, args=None):
    body = json.dumps({"cmd": cmd, "args": args or {}}).encode()
    req = urllib.request.Request(base + "/__ipc", data=body, headers={"Content-Type": "application/json"})
    return json.loads(urllib.request.urlopen(req, timeout=30).read())
events = []
def listen():
    with urllib.request.urlopen(base + "/__events", timeout=120) as r:
        name = None
        for raw in r:
            line = raw.decode().rstrip("\n")
            if line.startswith("event: "): name = line[7:]
            elif line.startswith("data: "): events.append((name, json.loads(line[6:])))
threading.Thread(target=listen, daemon=True).start()
time.sleep(0.5)  # the listener is accepted before anything is emitted
def fail(text):
    print("FAIL:", text); sys.exit(1)
r = ipc("save_settings", {"settings": {"baseUrl": "http://127.0.0.1:9", "apiKey": "sk-dummy-host-token",
                                       "model": "fake-model", "apiFormat": "anthropic", "backend": "cli"}})
if not r.get("ok"): fail(f"save_settings: {r}")
a = ipc("session_start")
b = ipc("session_start")
if not (a.get("ok") and b.get("ok")): fail(f"session_start: {a} {b}")
ka, kb = a["value"], b["value"]
if not ipc("session_send", {"key": ka, "text": "你好"}).get("ok"): fail("session_send")
deadline = time.time() + 30
while time.time() < deadline:
    if any(n == "session-event" and e["key"] == ka and e["kind"] == "result" for n, e in events): break
    time.sleep(0.05)
else:
    fail(f"no result event: {events[-5:]}")
texts = [e["raw"]["message"]["content"][0].get("text") for n, e in events
         if n == "session-event" and e["key"] == ka and e["kind"] == "assistant"]
if "echo: 你好" not in texts: fail(f"assistant texts {texts}")
st = ipc("session_status", {"key": ka})
if not st.get("ok") or list(st["value"].keys()) != ["key", "log_path", "uptime_ms"]: fail(f"status {st}")
if not ipc("pty_spawn").get("ok"): fail("pty_spawn")
deadline = time.time() + 30
while time.time() < deadline and not any(n == "pty-data" for n, _ in events): time.sleep(0.05)
open(f"{tmp}/keys", "w").write(f"{ka}\n{kb}\n")
PY

# Every process the fake started, before the stop.
started=$(python3 -c '
import json, sys
for line in open(sys.argv[1]):
    t = json.loads(line)
    if "pid" in t: print(t["pid"])
' "$tmp/trace.jsonl")
[ "$(echo "$started" | wc -l)" -eq 3 ] || { echo "FAIL: expected 3 starts, trace: $started"; exit 1; }

kill -TERM "$pid"
end=$((SECONDS + 30))
while kill -0 "$pid" 2>/dev/null && ((SECONDS < end)); do sleep 0.05; done
kill -0 "$pid" 2>/dev/null && { echo "FAIL: host still running"; exit 1; }
wait "$pid"; code=$?; pid=
[ "$code" = 0 ] || { echo "FAIL: exit code $code"; exit 1; }

fail=0
while read -r key; do
  grep -qxF "[session] 停止 $key（窗口关闭）" "$tmp/out" || { echo "FAIL: no stop line for $key"; fail=1; }
done <"$tmp/keys"
for p in $started; do
  state=$(awk '{print $3}' "/proc/$p/stat" 2>/dev/null)
  if [ -n "$state" ] && [ "$state" != Z ]; then echo "FAIL: $p still running"; fail=1; fi
done
if grep -rqF "sk-dummy-host-token" "$tmp/out" "$tmp/err" "$tmp/trace.jsonl" "$tmp/data/logs" 2>/dev/null; then
  echo "FAIL: the key was written out"; fail=1
fi
[ "$fail" = 0 ] && echo "ok"
exit "$fail"
