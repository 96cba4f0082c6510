#!/usr/bin/env bash
# What recording costs: a whole `run` of the test connector streaming N observations, through
# connector-sandbox alone and through connector-trace (which starts the same connector-sandbox),
# alternating in one invocation so both see the same machine load. Prints wall time and the CPU
# time of the whole process tree (harness, launcher, tracer, connector) for each, their medians
# and ratios, and the size of one run's trace.
#
# usage: bench/trace_overhead.sh [BUILD_DIR [OBSERVATIONS [ROUNDS]]]
#   defaults: build-bench, 100000, 5. Needs a Release build of ov-vorhal-connector-nevik,
#   connector-sandbox, connector-trace and testing/test_connector (-DVORHAL_BENCH=ON).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
n=${2:-100000}
rounds=${3:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 bench/make_project.py "$work/project" 1 "$n"

python3 - "$PWD/$build" "$work" "$n" "$rounds" <<'PY'
import os, resource, statistics, subprocess, sys, time
build, work, n, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
nevik = f"{build}/apps/vorhal-core/ov-vorhal-connector-nevik"
launchers = {"connector-sandbox": f"{build}/apps/connector-sandbox/connector-sandbox",
             "connector-trace": f"{build}/apps/connector-trace/connector-trace"}
walls = {k: [] for k in launchers}
cpus = {k: [] for k in launchers}
for _ in range(rounds):
    for name, launcher in launchers.items():
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.monotonic()
        subprocess.run([nevik, "run", "--project", f"{work}/project", "--executable",
                        f"{build}/testing/test_connector", "--sandbox", launcher, "--scenario",
                        "bulk", "--output", f"{work}/report.json"],
                       check=True, stdout=subprocess.DEVNULL)
        walls[name].append(time.monotonic() - start)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpus[name].append(after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime)
print(f"observations {n}, rounds {rounds}")
for name in launchers:
    print(f"{name:17} wall " + " ".join(f"{w:.2f}" for w in walls[name]) +
          "  | tree CPU " + " ".join(f"{c:.2f}" for c in cpus[name]))
s, t = (statistics.median(walls[k]) for k in launchers)
cs, ct = (statistics.median(cpus[k]) for k in launchers)
print(f"median wall: connector-sandbox {s:.2f} s, connector-trace {t:.2f} s, ratio {t / s:.2f}x")
print(f"median tree CPU: connector-sandbox {cs:.2f} s, connector-trace {ct:.2f} s, "
      f"ratio {ct / cs:.2f}x")
# A fixture keeps several runs (one folder each, the newest sorting last); the last run's alone.
traces = f"{work}/project/.orvane/nevik-trace"
runs = sorted(os.path.join(d, r) for d, dirs, _ in os.walk(traces) for r in dirs
              if r.startswith("run-"))
last = runs[-1] if runs else traces
size = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(last) for f in fs)
print(f"trace of the last run: {size / 2**20:.1f} MiB on disk")
PY
