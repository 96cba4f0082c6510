#!/usr/bin/env bash
# Time `ov-vorhal-connector-nevik ready` against two runs of the physical floor: `ready` runs the
# one fixture twice (first run and replay), compares them and writes the release directory, so its
# yardstick is the floor host driving the same streaming connector twice in a row, through the same
# launcher. Rounds alternate (floor, floor, ready, floor, floor, ready, ...) in one invocation.
#
# usage: bench/whole_command/ready.sh [NEVIK_BIN [LAUNCHER]]
#   NEVIK_BIN  the built ov-vorhal-connector-nevik (or env NEVIK_BIN; else the first one found under
#              ./build-bench, then ./build*/ of the current directory).
#   LAUNCHER   sandbox launcher for both sides (or env PERF_LAUNCHER; default: the pass-through
#              launcher built here, which confines nothing).
# env: PERF_N (observations, default 100000), PERF_ROUNDS (default 5), PERF_WORK (scratch directory,
#      default a new temporary one), PERF_PROJECT (project directory, default PERF_WORK/project),
#      PERF_FLOOR_READ_BUFFER (default 8192), PERF_TIMEOUT_S (per run, default 600), CC, PYTHON.
set -euo pipefail

TAG=ready
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
if [ -z "$NEVIK" ] || [ ! -x "$NEVIK" ]; then
    echo "ready: ov-vorhal-connector-nevik not found (give it as the first argument or NEVIK_BIN)" >&2
    exit 2
fi

CONNECTOR=$BUILD/stream_connector
FLOOR_WORKDIR=$WORK/floor-workdir
RELEASE=$WORK/release
mkdir -p "$FLOOR_WORKDIR"
# The connector leaves its own CPU figures in its working directory: one per run of `ready`.
state_dir() { printf '%s/.orvane/nevik-state/%s' "$PROJECT" "$(printf '%s' "$1:stream" | sha256sum | cut -c1-20)"; }
READY_RUSAGE=$(state_dir ready)/stream-connector-rusage.txt
REPLAY_RUSAGE=$(state_dir replay)/stream-connector-rusage.txt

echo "ready: N=$N rounds=$ROUNDS launcher=$LAUNCHER work=$WORK"
echo "ready: real command $NEVIK"

failed=0
for r in $(seq 1 "$ROUNDS"); do
    for half in a b; do
        if ! "$BUILD/ptime" -o "$WORK/floor-$r$half.time" -- \
            "$BUILD/floor_host" -n "$N" -b "$READBUF" -t "$TIMEOUT" -- \
            "$LAUNCHER" --workdir "$FLOOR_WORKDIR" --memory-mib 128 -- "$CONNECTOR" >"$WORK/floor-$r$half.json"; then
            echo "ready: round $r: the floor run failed: $(cat "$WORK/floor-$r$half.json" 2>/dev/null)" >&2
            failed=1
            break 2
        fi
    done
    rm -rf "$RELEASE" "$READY_RUSAGE" "$REPLAY_RUSAGE"
    if ! "$BUILD/ptime" -t "$TIMEOUT" -o "$WORK/real-$r.time" -- \
        "$NEVIK" ready --project "$PROJECT" --executable "$CONNECTOR" --sandbox "$LAUNCHER" \
        --output "$RELEASE" >/dev/null 2>"$WORK/real-$r.err"; then
        echo "ready: round $r: the real command failed: $(head -c 300 "$WORK/real-$r.err")" >&2
        failed=1
        break
    fi
    cat "$READY_RUSAGE" "$REPLAY_RUSAGE" >"$WORK/real-$r.connector" 2>/dev/null || true
    stat -c %s "$RELEASE/stream-report.json" >"$WORK/real-$r.size" 2>/dev/null || echo 0 >"$WORK/real-$r.size"
done

"$PYTHON" - "$WORK" "$N" "$ROUNDS" <<'PY'
import json, os, statistics, sys

work, n, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])

def load(name):
    path = os.path.join(work, name)
    if not os.path.exists(path):
        return None
    with open(path) as f:
        text = f.read().strip()
    return json.loads(text) if text.startswith("{") else text

med = statistics.median
pairs, real = [], []
for r in range(1, rounds + 1):
    a, b = load(f"floor-{r}a.time"), load(f"floor-{r}b.time")
    if a and b:
        pairs.append(a["wallSeconds"] + b["wallSeconds"])
    t = load(f"real-{r}.time")
    if t and t["exitStatus"] == 0:
        real.append((t, load(f"real-{r}.connector"), load(f"real-{r}.size")))
if not pairs:
    print("ready: no floor figures")
    sys.exit(1)
fw = med(pairs)
print(f"floor  (two floor_host runs, {len(pairs)} rounds): median wall of the pair {fw:.3f} s")
summary = {"observations": n, "rounds": rounds, "floorPairWalls": pairs}
if real:
    rw = med(t["wallSeconds"] for t, _, _ in real)
    tree = med(t["userSeconds"] + t["sysSeconds"] for t, _, _ in real)
    own = []
    for t, c, _ in real:
        if isinstance(c, str) and len(c.split()) >= 10:
            f = c.split()
            conn = (int(f[0]) + int(f[1]) + int(f[5]) + int(f[6])) / 1e6
            own.append(t["userSeconds"] + t["sysSeconds"] - conn)
    rss = max(t["maxRssKiB"] for t, _, _ in real)
    size = int(real[-1][2] or 0)
    print(f"real   (ov-vorhal-connector-nevik ready, {len(real)} runs): median wall {rw:.3f} s")
    print(f"ratio  ready/two floor runs wall: {rw / fw:.2f}x")
    print(f"cpu    real command tree: {tree / (2 * n) * 1e6:.2f} us per observation of each run")
    if own:
        print(f"cpu    real host alone: {med(own) / (2 * n) * 1e6:.2f} us per observation of each run")
    print(f"memory peak RSS {rss / 1024:.1f} MiB; one report {size / 2**20:.1f} MiB")
    summary["real"] = {"medianWallSeconds": rw, "ratioToTwoFloorRuns": rw / fw, "peakRssKiB": rss,
                       "walls": [t["wallSeconds"] for t, _, _ in real]}
else:
    print("real   not measured (its run failed: see above)")
with open(os.path.join(work, "summary.json"), "w") as f:
    json.dump(summary, f, indent=2)
print(f"ready: figures in {os.path.join(work, 'summary.json')}")
PY
exit "$failed"
