#!/usr/bin/env bash
# How fast `status` loads a large descriptor: the same project twice, once with a one-entry and
# once with a 100,000-entry expectedProtocolTypes list (a 1.5 MB descriptor), run side by side by
# process_start.py. The rate is the extra descriptor bytes over the extra time, by wall time and
# by CPU time (the CPU figure is the steadier one on a busy machine).
#
# usage: bench/descriptor_load.sh NEVIK_BIN [RUNS]   (RUNS default 100)
set -euo pipefail
BIN=${1:?usage: bench/descriptor_load.sh NEVIK_BIN [RUNS]}
RUNS=${2:-100}
HERE=$(cd "$(dirname "$0")" && pwd)
PYTHON=${PYTHON:-python3}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

"$PYTHON" "$HERE/whole_command/make_project.py" 1 "$WORK/small" >/dev/null
"$PYTHON" "$HERE/whole_command/make_project.py" 100000 "$WORK/large" >/dev/null
"$PYTHON" "$HERE/process_start.py" "$RUNS" -- "$BIN" status --project "$WORK/small" \
    --- "$BIN" status --project "$WORK/large" | tee "$WORK/times"
"$PYTHON" - "$WORK" <<'PY'
import os, re, sys
work = sys.argv[1]
rows = [re.search(r"([\d.]+) ms median .* ([\d.]+) ms cpu", line) for line in open(os.path.join(work, "times"))]
(small_wall, small_cpu), (large_wall, large_cpu) = [(float(m[1]), float(m[2])) for m in rows if m]
size = lambda p: os.path.getsize(os.path.join(work, p, "orvane.connector.json"))
extra = size("large") - size("small")
print(f"descriptor {size('large') / 1e6:.2f} MB against {size('small')} B: "
      f"{extra / 1e3 / (large_wall - small_wall):.0f} MB/s by wall time, "
      f"{extra / 1e3 / (large_cpu - small_cpu):.0f} MB/s by CPU time")
PY
