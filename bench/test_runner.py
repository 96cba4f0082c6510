#!/usr/bin/env python3
"""nevik test -j and --watch, measured on a project of sleeping fixtures.

    bench/test_runner.py BUILD_DIR [--rounds N] [--fixtures N] [--cpus LIST] [--saves N]
                         [--connector PATH]

Writes a project of N fixtures (default 8) whose connector (the build's testing/test_connector)
publishes two observations a second apart: about 2 s each. Runs `nevik test -j N` and
`nevik test -j 1` alternately (paired), --rounds times, and prints each median and the ratio;
with --cpus the runs are pinned with taskset. Then starts `nevik test --watch` on a
pseudo-terminal, saves the connector's source --saves times (default 10) and prints the median
time from a save to the first RUN line after it.
"""
import argparse
import json
import os
import pathlib
import pty
import select
import statistics
import subprocess
import sys
import tempfile
import time


def script(middle):
    return ([{"op": "hello"}, {"op": "status", "status": "starting"},
             {"op": "status", "status": "ready"}] + middle +
            [{"op": "readUntil", "type": "host.stop"}, {"op": "status", "status": "stopping"},
             {"op": "status", "status": "stopped"}, {"op": "exit", "code": 0}])


def sleeping_fixture(fixture_id):
    source = {"sourceId": "station-1", "sourceType": "acme.station", "displayName": "Station"}
    observe = {"op": "observation", "awaitReceipt": True, "protocol": 0}
    middle = [{"op": "sources", "sources": [source]}, {"op": "sleep", "ms": 1000}, observe,
              {"op": "sleep", "ms": 1000}, observe]
    return {"id": fixture_id, "label": "Fixture", "configuration": {"script": script(middle)},
            "expectedSourceIds": ["station-1"],
            "expectedProtocolTypes": ["acme.reading", "acme.reading"],
            "expectedObservationCount": 2}


def write_project(root, connector, count):
    protocol = lambda t, f: {"type": t, "contractVersion": 1, "payloadSchemaFile": f}
    descriptor = {
        "schema": "orvane.vorhal-connector-project", "schemaVersion": 2,
        "identity": {"packageId": "acme.weather", "packageVersion": "1.0.0",
                     "contributionId": "acme.weather.station", "displayName": "Weather station",
                     "binaryName": "weather-station"},
        "declaration": {"sourceTypes": ["acme.station"], "observationProtocols": [
            protocol("acme.reading", "schemas/reading.json"),
            protocol("acme.alert", "schemas/alert.json")]},
        "activityContract": {"contributionId": "acme.monitor", "acceptedProtocols": [
            protocol("acme.reading", "schemas/reading.json")], "manualFallback": False},
        "scenarios": [sleeping_fixture("sample-%d" % i) for i in range(count)],
    }
    (root / "schemas").mkdir(parents=True)
    (root / "src").mkdir()
    (root / "orvane.connector.json").write_text(json.dumps(descriptor))
    (root / "schemas/reading.json").write_text(
        '{"type": "object", "properties": {"celsius": {"type": "number"}}}\n')
    (root / "schemas/alert.json").write_text('{"type": "object", "required": ["level"]}\n')
    (root / "src/connector.c").write_text("int main(void) { return 0; }\n")
    (root / "nevik.json").write_text(json.dumps(
        {"executable": "bin/connector", "build": "mkdir -p bin && cp '%s' bin/connector" % connector}))


def timed(command, cwd):
    started = time.monotonic()
    done = subprocess.run(command, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    seconds = time.monotonic() - started
    if done.returncode != 0:
        sys.exit("failed: %s\n%s" % (" ".join(command), done.stderr.decode()))
    return seconds


def watch_latency(nevik, project, saves):
    pid, master = pty.fork()
    if pid == 0:
        os.chdir(project)
        os.execv(nevik, [nevik, "test", "--watch", "sample-0"])
    output = b""

    def read_until(piece, start, bound=60):
        nonlocal output
        until = time.monotonic() + bound
        while output.find(piece, start) < 0:
            left = until - time.monotonic()
            if left <= 0:
                sys.exit("no %r in the watch's output:\n%s" % (piece, output.decode(errors="replace")))
            ready, _, _ = select.select([master], [], [], left)
            if ready:
                output += os.read(master, 65536)
        return time.monotonic()

    read_until(b"watching", 0)
    times = []
    for i in range(saves):
        mark = len(output)
        saved = time.monotonic()
        (project / "src/connector.c").write_text("int main(void) { return %d; }\n" % i)
        seen = read_until(b"RUN   ", mark)
        times.append(seen - saved)
        read_until(b"watching", mark)
    os.write(master, b"\x03")
    os.waitpid(pid, 0)
    return times


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--fixtures", type=int, default=8)
    parser.add_argument("--cpus", help="pin nevik and its runs to these processors (taskset -c)")
    parser.add_argument("--saves", type=int, default=10)
    parser.add_argument("--connector", help="the test connector (default: BUILD_DIR/testing/test_connector)")
    args = parser.parse_args()
    build = pathlib.Path(args.build).resolve()
    nevik = str(build / "apps/nevik/nevik")
    connector = str(pathlib.Path(args.connector).resolve()) if args.connector else str(build / "testing/test_connector")
    with tempfile.TemporaryDirectory() as tmp:
        project = pathlib.Path(tmp) / "project"
        write_project(project, connector, args.fixtures)
        prefix = ["taskset", "-c", args.cpus] if args.cpus else []
        many = prefix + [nevik, "test", "--no-build", "-j", str(args.fixtures)]
        one = prefix + [nevik, "test", "--no-build", "-j", "1"]
        subprocess.run([nevik, "test", "-j", "1", "sample-0"], cwd=project, check=True,
                       stdout=subprocess.DEVNULL)  # builds once
        parallel, serial = [], []
        for _ in range(args.rounds):
            parallel.append(timed(many, project))
            serial.append(timed(one, project))
        p, s = statistics.median(parallel), statistics.median(serial)
        print("processors: %s (nproc %d)" % (args.cpus or "all", os.cpu_count()))
        print("-j %d: median %.2f s  %s" % (args.fixtures, p, " ".join("%.2f" % x for x in parallel)))
        print("-j 1: median %.2f s  %s" % (s, " ".join("%.2f" % x for x in serial)))
        print("ratio -j %d / -j 1: %.3f" % (args.fixtures, p / s))
        if args.saves > 0:
            times = watch_latency(nevik, project, args.saves)
            print("--watch save to RUN line: median %.3f s  %s" %
                  (statistics.median(times), " ".join("%.3f" % x for x in times)))


if __name__ == "__main__":
    main()
