#!/usr/bin/env python3
"""Median wall time of whole-process runs, measured side by side (interleaved) in one run.

usage: bench/process_start.py RUNS -- CMD1 ... [--- CMD2 ...]...
Prints, per command, the median and p90 wall time, the ratio of its median to the first one's,
and its mean CPU time (user + system, from the kernel's child accounting), which a busy machine
disturbs far less than wall time.
"""
import resource
import statistics
import subprocess
import sys
import time


def main() -> int:
    if len(sys.argv) < 4 or sys.argv[2] != "--":
        print(__doc__, file=sys.stderr)
        return 2
    runs = int(sys.argv[1])
    commands, current = [], []
    for word in sys.argv[3:]:
        if word == "---":
            commands.append(current)
            current = []
        else:
            current.append(word)
    commands.append(current)
    times = [[] for _ in commands]
    cpu = [0.0 for _ in commands]
    for _ in range(runs):
        for i, cmd in enumerate(commands):
            before = resource.getrusage(resource.RUSAGE_CHILDREN)
            start = time.perf_counter()
            subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
            times[i].append(time.perf_counter() - start)
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
            cpu[i] += (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    base = statistics.median(times[0])
    for cmd, t, c in zip(commands, times, cpu):
        med = statistics.median(t)
        p90 = sorted(t)[int(len(t) * 0.9) - 1]
        print(f"{med * 1e3:8.3f} ms median  {p90 * 1e3:8.3f} ms p90  x{med / base:5.2f}  "
              f"{c / runs * 1e3:7.3f} ms cpu  {' '.join(cmd)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
