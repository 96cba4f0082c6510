#!/usr/bin/env bash
# Time `ov-vorhal-connector-nevik run` against the physical floor: the same streaming connector,
# launched through the same launcher, driven once by floor_host (no parsing, one write() per
# receipt) and once by the real command, in alternation (floor, real, floor, real, ...).
#
# usage: bench/whole_command/run.sh [NEVIK_BIN [LAUNCHER]]
#   NEVIK_BIN  the built ov-vorhal-connector-nevik (or env NEVIK_BIN; else the first one found under
#              ./build-bench, then ./build*/ of the current directory). Absent: floor only.
#   LAUNCHER   sandbox launcher for both sides (or env PERF_LAUNCHER; default: the pass-through
#              launcher built here, which confines nothing).
# env: PERF_N (observations, default 100000), PERF_ROUNDS (default 5), PERF_WORK (scratch directory,
#      default a new temporary one), PERF_PROJECT (project directory, default PERF_WORK/project),
#      PERF_FLOOR_READ_BUFFER (floor host read size, default 8192 like a real host's buffered reader),
#      PERF_TIMEOUT_S (per run, default 600), PERF_KEEP=1 keeps the last report file, CC, PYTHON.
set -euo pipefail

TAG=perf
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
if [ -n "$NEVIK" ] && [ ! -x "$NEVIK" ]; then
    echo "perf: $NEVIK is not an executable file; measuring the floor alone" >&2
    NEVIK=
fi

CONNECTOR=$BUILD/stream_connector
FLOOR_WORKDIR=$WORK/floor-workdir
mkdir -p "$FLOOR_WORKDIR"
STATE_KEY=$(printf '%s' "run:stream" | sha256sum | cut -c1-20)
REAL_RUSAGE=$PROJECT/.orvane/nevik-state/$STATE_KEY/stream-connector-rusage.txt
REPORT=$WORK/report.json

echo "perf: N=$N rounds=$ROUNDS launcher=$LAUNCHER work=$WORK"
if [ -z "$NEVIK" ]; then
    echo "perf: ov-vorhal-connector-nevik not found (give it as the first argument or NEVIK_BIN): measuring the floor alone"
else
    echo "perf: real command $NEVIK"
fi

failed=0
for r in $(seq 1 "$ROUNDS"); do
    # A: the floor.
    rm -f "$FLOOR_WORKDIR/stream-connector-rusage.txt"
    if ! "$BUILD/ptime" -o "$WORK/floor-$r.time" -- \
        "$BUILD/floor_host" -n "$N" -b "$READBUF" -t "$TIMEOUT" -- \
        "$LAUNCHER" --workdir "$FLOOR_WORKDIR" --memory-mib 128 -- "$CONNECTOR" >"$WORK/floor-$r.json"; then
        echo "perf: round $r: the floor run failed: $(cat "$WORK/floor-$r.json" 2>/dev/null)" >&2
        failed=1
        break
    fi
    # B: the real command.
    if [ -n "$NEVIK" ]; then
        rm -f "$REPORT" "$REAL_RUSAGE"
        if ! "$BUILD/ptime" -t "$TIMEOUT" -o "$WORK/real-$r.time" -- \
            "$NEVIK" run --project "$PROJECT" --executable "$CONNECTOR" --sandbox "$LAUNCHER" \
            --scenario stream --output "$REPORT" >/dev/null 2>"$WORK/real-$r.err"; then
            echo "perf: round $r: the real run failed: $(head -c 300 "$WORK/real-$r.err")" >&2
            [ -f "$REPORT" ] && "$PYTHON" - "$REPORT" >&2 <<'PY' || true
import json, sys
r = json.load(open(sys.argv[1]))
ev = r.get("evidence", {})
print("perf: report errorCode=%s diagnostics=%s observations=%d events=%d" % (
    r.get("errorCode"), r.get("diagnostics"), len(ev.get("observations", [])), len(r.get("events", []))))
PY
            failed=1
            break
        fi
        stat -c %s "$REPORT" >"$WORK/real-$r.size" 2>/dev/null || echo 0 >"$WORK/real-$r.size"
        if [ -f "$REAL_RUSAGE" ]; then cp "$REAL_RUSAGE" "$WORK/real-$r.connector"; fi
    fi
done

"$PYTHON" - "$WORK" "$N" "$ROUNDS" "$READBUF" <<'PY'
import json, os, statistics, sys

work, n, rounds, readbuf = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]

def load(name):
    path = os.path.join(work, name)
    if not os.path.exists(path):
        return None
    with open(path) as f:
        text = f.read().strip()
    return json.loads(text) if text.startswith("{") else text

floor, real = [], []
for r in range(1, rounds + 1):
    ft, fj = load(f"floor-{r}.time"), load(f"floor-{r}.json")
    if ft and fj:
        floor.append((ft, fj))
    rt = load(f"real-{r}.time")
    if rt and rt["exitStatus"] == 0:
        conn = load(f"real-{r}.connector")
        size = load(f"real-{r}.size")
        real.append((rt, conn, int(size) if size else None))

med = statistics.median
us = lambda seconds: seconds / n * 1e6
summary = {"observations": n, "rounds": rounds, "floorReadBuffer": int(readbuf)}
if not floor:
    print("perf: no floor figures")
    sys.exit(1)
fw = med(t["wallSeconds"] for t, _ in floor)
fhost = med(j["hostUserSeconds"] + j["hostSysSeconds"] for _, j in floor)
fconn = med(j["connectorUserSeconds"] + j["connectorSysSeconds"] for _, j in floor)
fsess = med(j["wallSeconds"] for _, j in floor)
frame = floor[0][1]["bytesRead"] / max(floor[0][1]["linesRead"], 1)
summary["floor"] = {"medianWallSeconds": fw, "medianSessionSeconds": fsess, "hostCpuMicrosPerObservation": us(fhost),
                    "connectorCpuMicrosPerObservation": us(fconn), "walls": [t["wallSeconds"] for t, _ in floor]}
print(f"floor  (floor_host, {len(floor)} runs): median wall {fw:.3f} s (session {fsess:.3f} s), "
      f"{n / fw / 1e3:.0f} k obs/s; host CPU {us(fhost):.2f} us/obs; connector CPU {us(fconn):.2f} us/obs; "
      f"~{frame:.0f} B/frame; read buffer {readbuf} B")
if real:
    rw = med(t["wallSeconds"] for t, _, _ in real)
    tree = med(t["userSeconds"] + t["sysSeconds"] for t, _, _ in real)
    own = [(t["userSeconds"] + t["sysSeconds"]) - (int(c.split()[0]) + int(c.split()[1])) / 1e6
           for t, c, _ in real if isinstance(c, str)]
    rss = max(t["maxRssKiB"] for t, _, _ in real)
    size = real[-1][2]
    print(f"real   (ov-vorhal-connector-nevik run, {len(real)} runs): median wall {rw:.3f} s, {n / rw / 1e3:.0f} k obs/s")
    print(f"ratio  real/floor wall: {rw / fw:.2f}x")
    print(f"cpu    real command tree (host + launcher + connector): {us(tree):.2f} us/obs")
    if own:
        print(f"cpu    real host alone (tree minus the connector's own report): {us(med(own)):.2f} us/obs")
        host_only = us(med(own))
    else:
        host_only = us(tree - fconn)
        print(f"cpu    real host alone (tree minus the floor's connector CPU; the connector could not "
              f"write its figures in its working directory): {host_only:.2f} us/obs")
    if size:
        print(f"memory peak RSS {rss / 1024:.1f} MiB; report {size / 2**20:.1f} MiB; RSS/report {rss * 1024 / size:.2f}x")
    else:
        print(f"memory peak RSS {rss / 1024:.1f} MiB; no report file at the --output path")
    summary["real"] = {"medianWallSeconds": rw, "ratioToFloor": rw / fw, "treeCpuMicrosPerObservation": us(tree),
                       "hostCpuMicrosPerObservation": host_only, "peakRssKiB": rss, "reportBytes": size,
                       "walls": [t["wallSeconds"] for t, _, _ in real]}
else:
    print("real   not measured (no binary, or its run failed: see above)")
with open(os.path.join(work, "summary.json"), "w") as f:
    json.dump(summary, f, indent=2)
print(f"perf: figures in {os.path.join(work, 'summary.json')}")
PY

[ "${PERF_KEEP:-0}" = 1 ] || rm -f "$REPORT"
exit "$failed"
