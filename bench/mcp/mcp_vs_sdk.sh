#!/usr/bin/env bash
# bench/mcp/mcp_vs_sdk.sh BUILD_DIR [WARMUP COUNT]: 5,000 sequential "tools/call" of server-everything's
# "echo" after 500 warm-up calls, each client on a fresh server: the bare floor, our mcp_request,
# call_mcp_tool through the registry, and the SDK's Client.callTool. Prints p50/p99/mean, what each
# adds over the floor, and ours/SDK.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=${1:?build folder}
warmup=${2:-500}
count=${3:-5000}
modules=$(cd "$here/../../tests/peers/node_modules" && pwd)
exe="$build/bench/mcp/velmo_mcp_roundtrip"
results=()
for mode in floor request registry; do results+=("$("$exe" "$mode" "$warmup" "$count" "$modules")"); done
results+=("$(node "$here/sdk_roundtrip.mjs" "$warmup" "$count" "$modules")")
printf '%s\n' "${results[@]}" | python3 "$here/report.py"
