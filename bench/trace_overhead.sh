#!/usr/bin/env bash
# What recording costs: a whole `run` of the test connector streaming N observations, through
# connector-sandbox alone and through connector-trace (which starts the same connector-sandbox),
# alternating in one invocation so both see the same machine load. Prints the median wall time of
# each and their ratio, and the size of one run's trace.
#
# usage: bench/trace_overhead.sh [BUILD_DIR [OBSERVATIONS [ROUNDS]]]
#   defaults: build-bench, 100000, 5. Needs a Release build of ov-vorhal-connector-nevik,
#   connector-sandbox, connector-trace and testing/test_connector (-DVORHAL_BENCH=ON).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
n=${2:-100000}
rounds=${3:-5}
nevik=$build/apps/vorhal-core/ov-vorhal-connector-nevik
sandbox=$PWD/$build/apps/connector-sandbox/connector-sandbox
trace=$PWD/$build/apps/connector-trace/connector-trace
connector=$PWD/$build/testing/test_connector
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 bench/make_project.py "$work/project" 1 "$n"

times=$work/times
for r in $(seq 1 "$rounds"); do
  for launcher in sandbox trace; do
    program=$sandbox
    [ "$launcher" = trace ] && program=$trace
    start=$(date +%s%N)
    "$nevik" run --project "$work/project" --executable "$connector" --sandbox "$program" \
      --scenario bulk --output "$work/report.json" >/dev/null
    end=$(date +%s%N)
    echo "$launcher $(( (end - start) / 1000 ))" >>"$times"
  done
done
trace_bytes=$(du -sb "$work/project/.orvane/nevik-trace" | cut -f1)

python3 - "$times" "$n" "$rounds" "$trace_bytes" <<'PY'
import statistics, sys
times, n, rounds, trace_bytes = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
walls = {"sandbox": [], "trace": []}
for line in open(times):
    name, micros = line.split()
    walls[name].append(int(micros) / 1e6)
s, t = statistics.median(walls["sandbox"]), statistics.median(walls["trace"])
print(f"observations {n}, rounds {rounds}")
print("connector-sandbox walls: " + " ".join(f"{w:.3f}" for w in walls["sandbox"]))
print("connector-trace   walls: " + " ".join(f"{w:.3f}" for w in walls["trace"]))
print(f"median wall: connector-sandbox {s:.3f} s, connector-trace {t:.3f} s, ratio {t / s:.2f}x")
print(f"trace of the last run: {trace_bytes / 2**20:.1f} MiB on disk")
PY
