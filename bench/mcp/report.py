# Reads the JSON lines of mcp_vs_sdk.sh and prints the table: p50/p99/mean, what each client adds over
# the bare floor, and ours/SDK.
import json
import sys

rows = {r["mode"]: r for r in map(json.loads, filter(str.strip, sys.stdin))}
floor = rows["floor"]
print(f"{'client':10} {'p50 us':>9} {'p99 us':>9} {'mean us':>9} {'+p50':>8} {'+mean':>8}")
for m in ("floor", "request", "registry", "sdk"):
    r = rows[m]
    print(f"{m:10} {r['p50_us']:9.1f} {r['p99_us']:9.1f} {r['mean_us']:9.1f} "
          f"{r['p50_us'] - floor['p50_us']:8.1f} {r['mean_us'] - floor['mean_us']:8.1f}")
for m in ("request", "registry"):
    print(f"{m}/sdk: p50 {rows[m]['p50_us'] / rows['sdk']['p50_us']:.2f}, mean {rows[m]['mean_us'] / rows['sdk']['mean_us']:.2f}")
