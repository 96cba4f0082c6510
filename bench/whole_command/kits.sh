#!/usr/bin/env bash
# Time connectors that wait for each receipt, as connectors on the kits do, in alternation in one
# invocation:
#   floor    floor_host driving the stop-and-wait connector (stream_connector -DSTOP_AND_WAIT=1:
#            one observation, its receipt, a look for host.stop, the next) through the
#            pass-through launcher;
#   exact    ov-vorhal-connector-nevik run with the same connector and launcher;
#   sandbox  the same run through connector-sandbox;
#   c, cpp, rust
#            nevik test of the project's fixture with a connector on the C, C++ or Rust kit
#            (kit/kit_stream.*) publishing the same observations back to back (traced, through
#            connector-sandbox, strict checks).
# Prints the medians and the ratios exact/floor and each kit's nevik test/sandbox.
#
# usage: bench/whole_command/kits.sh BUILD_DIR
#   BUILD_DIR  a build tree (Release for figures that mean anything) holding nevik,
#              ov-vorhal-connector-nevik, connector-trace and connector-sandbox.
# env: PERF_N (observations, default 100000), PERF_ROUNDS (default 3), PERF_WORK, PERF_TIMEOUT_S,
#      CC, CXX, RUSTC (default /usr/bin/rustc), PYTHON.
set -euo pipefail

TREE=$(cd "${1:?usage: bench/whole_command/kits.sh BUILD_DIR}" && pwd -P)
EXACT=$TREE/apps/vorhal-core/ov-vorhal-connector-nevik
NEVIK_CMD=$TREE/apps/nevik/nevik
SANDBOX=$TREE/apps/connector-sandbox/connector-sandbox
TAG=kits-bench
PERF_ROUNDS=${PERF_ROUNDS:-3}
set -- "$EXACT"
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
CXX=${CXX:-g++}
RUSTC=${RUSTC:-/usr/bin/rustc}

"$CC" -O2 -Wall -Wextra -pthread -DN_OBS="$N" -DSTOP_AND_WAIT=1 -o "$BUILD/saw_connector" \
    "$HERE/stream_connector.c"
"$CC" -std=c99 -O2 -Wall -Wextra -pthread -o "$BUILD/kit_c" "$HERE/kit/kit_stream.c"
"$CXX" -std=c++17 -O2 -Wall -Wextra -pthread -o "$BUILD/kit_cpp" "$HERE/kit/kit_stream.cpp"
"$RUSTC" --edition 2021 -O -o "$BUILD/kit_rust" "$HERE/kit/kit_stream.rs"
FLOOR_WORKDIR=$WORK/floor-workdir
mkdir -p "$FLOOR_WORKDIR"
echo "$TAG: N=$N rounds=$ROUNDS work=$WORK"

timed() {  # NAME ROUND COMMAND...: the command under ptime, its output kept
    local name=$1 round=$2
    shift 2
    if ! "$BUILD/ptime" -t "$TIMEOUT" -o "$WORK/$name-$round.time" -- "$@" \
        >"$WORK/$name-$round.out" 2>"$WORK/$name-$round.err"; then
        echo "$TAG: round $round: $name failed: $(head -c 400 "$WORK/$name-$round.out") $(tail -c 600 "$WORK/$name-$round.err")" >&2
        exit 1
    fi
}

for r in $(seq 1 "$ROUNDS"); do
    timed floor "$r" "$BUILD/floor_host" -n "$N" -t "$TIMEOUT" -- \
        "$LAUNCHER" --workdir "$FLOOR_WORKDIR" --memory-mib 128 -- "$BUILD/saw_connector"
    timed exact "$r" "$EXACT" run --project "$PROJECT" --executable "$BUILD/saw_connector" \
        --sandbox "$LAUNCHER" --scenario stream --output "$WORK/report.json"
    timed sandbox "$r" "$EXACT" run --project "$PROJECT" --executable "$BUILD/saw_connector" \
        --sandbox "$SANDBOX" --scenario stream --output "$WORK/report.json"
    for kit in c cpp rust; do
        timed "$kit" "$r" "$NEVIK_CMD" test stream --project "$PROJECT" \
            --executable "$BUILD/kit_$kit" --json
        grep -q '"verdict":"passed"' "$WORK/$kit-$r.out" || {
            echo "$TAG: round $r: nevik test with the $kit kit did not pass: $(head -c 600 "$WORK/$kit-$r.out")" >&2
            exit 1
        }
    done
done

"$PYTHON" - "$WORK" "$ROUNDS" "$N" <<'PY'
import json, os, statistics, sys
work, rounds, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def walls(name):
    out = []
    for r in range(1, rounds + 1):
        with open(os.path.join(work, f"{name}-{r}.time")) as f:
            out.append(json.load(f)["wallSeconds"])
    return out
med = statistics.median
w = {name: walls(name) for name in ("floor", "exact", "sandbox", "c", "cpp", "rust")}
m = {name: med(v) for name, v in w.items()}
label = {"floor": "floor_host, stop-and-wait connector, pass-through launcher",
         "exact": "exact run, stop-and-wait connector, pass-through launcher",
         "sandbox": "exact run, stop-and-wait connector, connector-sandbox",
         "c": "nevik test, C kit connector", "cpp": "nevik test, C++ kit connector",
         "rust": "nevik test, Rust kit connector"}
for name in w:
    print(f"{name:8} {label[name]}: median wall {m[name]:.3f} s, {m[name] / n * 1e6:.1f} us/obs")
print(f"ratio    exact / floor: {m['exact'] / m['floor']:.2f}x")
for kit in ("c", "cpp", "rust"):
    print(f"ratio    nevik test {kit} kit / exact run through connector-sandbox: "
          f"{m[kit] / m['sandbox']:.2f}x")
PY
