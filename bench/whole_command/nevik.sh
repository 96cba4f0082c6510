#!/usr/bin/env bash
# Time `nevik test` and `nevik check` against the exact commands they build on, in alternation in
# one invocation: `nevik test stream` (tracing through connector-trace, payload schema and
# protocol-mix checks included) against `ov-vorhal-connector-nevik run --sandbox connector-sandbox`
# on the same N-observation fixture, and `nevik check` against `status`.
#
# usage: bench/whole_command/nevik.sh BUILD_DIR
#   BUILD_DIR  a build tree (Release for figures that mean anything) holding nevik,
#              ov-vorhal-connector-nevik, connector-trace and connector-sandbox.
# env: PERF_N (observations, default 100000), PERF_ROUNDS (default 5), PERF_CHECK_ROUNDS (default
#      200), PERF_WORK (scratch directory), PERF_TIMEOUT_S, CC, PYTHON.
set -euo pipefail

TREE=$(cd "${1:?usage: bench/whole_command/nevik.sh BUILD_DIR}" && pwd -P)
EXACT=$TREE/apps/vorhal-core/ov-vorhal-connector-nevik
NEVIK_CMD=$TREE/apps/nevik/nevik
SANDBOX=$TREE/apps/connector-sandbox/connector-sandbox
TAG=nevik-bench
set -- "$EXACT" "$SANDBOX"
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
CHECK_ROUNDS=${PERF_CHECK_ROUNDS:-200}
CONNECTOR=$BUILD/stream_connector
echo "$TAG: N=$N rounds=$ROUNDS work=$WORK"

for r in $(seq 1 "$ROUNDS"); do
    "$BUILD/ptime" -t "$TIMEOUT" -o "$WORK/exact-$r.time" -- \
        "$EXACT" run --project "$PROJECT" --executable "$CONNECTOR" --sandbox "$SANDBOX" \
        --scenario stream --output "$WORK/report.json" >/dev/null
    "$BUILD/ptime" -t "$TIMEOUT" -o "$WORK/nevik-$r.time" -- \
        "$NEVIK_CMD" test stream --project "$PROJECT" --executable "$CONNECTOR" --json \
        >"$WORK/nevik-$r.json" 2>"$WORK/nevik-$r.err" || true
    grep -q '"verdict":"passed"' "$WORK/nevik-$r.json" || {
        echo "$TAG: round $r: nevik test did not pass: $(head -c 300 "$WORK/nevik-$r.json") $(tail -c 600 "$WORK/nevik-$r.err")" >&2
        exit 1
    }
done

for r in $(seq 1 "$CHECK_ROUNDS"); do
    "$BUILD/ptime" -o "$WORK/status-$r.time" -- "$EXACT" status --project "$PROJECT" >/dev/null
    "$BUILD/ptime" -o "$WORK/check-$r.time" -- "$NEVIK_CMD" check --project "$PROJECT" >/dev/null
done

"$PYTHON" - "$WORK" "$ROUNDS" "$CHECK_ROUNDS" <<'PY'
import json, os, statistics, sys
work, rounds, check_rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def walls(name, n):
    out = []
    for r in range(1, n + 1):
        with open(os.path.join(work, f"{name}-{r}.time")) as f:
            t = json.load(f)
        out.append((t["wallSeconds"], t["maxRssKiB"]))
    return out
med = statistics.median
exact, nevik = walls("exact", rounds), walls("nevik", rounds)
status, check = walls("status", check_rounds), walls("check", check_rounds)
ew, nw = med(w for w, _ in exact), med(w for w, _ in nevik)
sw, cw = med(w for w, _ in status), med(w for w, _ in check)
print(f"run    exact run through connector-sandbox: median wall {ew:.3f} s ({rounds} runs)")
print(f"test   nevik test (traced, strict checks):  median wall {nw:.3f} s ({rounds} runs)")
print(f"ratio  nevik test / exact run: {nw / ew:.2f}x (each pair: "
      + ", ".join(f"{n / e:.2f}" for (e, _), (n, _) in zip(exact, nevik)) + ")")
print(f"memory peak RSS exact {max(r for _, r in exact) / 1024:.1f} MiB, "
      f"nevik test {max(r for _, r in nevik) / 1024:.1f} MiB")
print(f"check  status median {sw * 1e3:.2f} ms, nevik check median {cw * 1e3:.2f} ms, "
      f"ratio {cw / sw:.2f}x ({check_rounds} pairs)")
PY
