#!/usr/bin/env python3
"""Generates a project with `nevik new`, builds it with its own build command, checks it with
the exact command through the real connector-sandbox, then with `nevik test` and `nevik release`.

    new_project_check.py VARIANT NEVIK_FRONT NEVIK SANDBOX

VARIANT is c, c-network, cpp or rust; NEVIK_FRONT is the `nevik` program, NEVIK the exact
command. The project must load (`status`), pass each fixture (`run`) and become a release
(`ready`) as generated, with nothing edited, and `nevik test` and `nevik release` must pass in it
at once; writing into the non-empty folder again must be refused. Everything the build and the
runs leave in the project must be ignored by the project's .gitignore, and nothing it generated.
The last line says 'N passed, N failed'.
"""
import json
import os
import pathlib
import signal
import subprocess
import sys
import tempfile


def run(args, **kwargs):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          timeout=300, **kwargs)


def files_in(project):
    return {p.relative_to(project).as_posix() for p in project.rglob("*") if not p.is_dir()}


def ignored(path, patterns):
    """Whether .gitignore's `patterns` ignore `path`, for the plain forms a generated project
    uses: "name/" is a folder of that name at any depth, "a/b" a path from the project's root."""
    parts = path.split("/")
    for pattern in patterns:
        if pattern.endswith("/") and "/" not in pattern[:-1]:
            if pattern[:-1] in parts[:-1]:
                return True
        elif path == pattern or path.startswith(pattern.rstrip("/") + "/"):
            return True
    return False


def check(variant, tool, nevik, sandbox, work):
    language, _, network = variant.partition("-")
    project = work / ("kit-check-" + variant)
    args = [tool, "new", str(project), "--lang", language] + (["--network"] if network else [])
    made = run(args)
    assert made.returncode == 0, made.stderr
    assert "nevik test" in made.stdout, made.stdout
    again = run(args)
    assert again.returncode == 2 and "is not empty" in again.stderr, again.stderr
    generated = files_in(project)
    patterns = [line for line in (project / ".gitignore").read_text().splitlines()
                if line and not line.startswith("#")]
    assert not [f for f in generated if ignored(f, patterns)], patterns

    schema = json.loads((project / "schemas" / "reading.json").read_text())
    assert schema["$schema"] == "http://json-schema.org/draft-07/schema#"
    settings = json.loads((project / "nevik.json").read_text())
    # Debian's toolchain first: the kits promise to build with its versions.
    env = dict(os.environ, PATH="/usr/bin:/bin:" + os.environ.get("PATH", ""))
    built = run(["/bin/sh", "-c", settings["build"]], cwd=project, env=env)
    assert built.returncode == 0, built.stdout + built.stderr
    executable = str(project / settings["executable"])

    try:
        status = run([nevik, "status", "--project", str(project)])
        assert status.returncode == 0, status.stderr
        descriptor = json.loads((project / "orvane.connector.json").read_text())
        for fixture in descriptor["scenarios"]:
            report_path = work / (fixture["id"] + ".json")
            ran = run([nevik, "run", "--project", str(project), "--scenario", fixture["id"],
                       "--executable", executable, "--sandbox", sandbox,
                       "--output", str(report_path)])
            assert ran.returncode == 0, "%s: %s %s" % (fixture["id"], ran.stdout, ran.stderr)
            report = json.loads(report_path.read_text())
            assert report["status"] == "passed", report
            payloads = [o["payload"] for o in report["evidence"]["observations"]]
            assert len(payloads) == fixture["expectedObservationCount"], payloads
            if network:
                # The value came from the service through the brokered connection.
                assert all(p.get("serviceValue") == 42.5 for p in payloads), payloads
        ready = run([nevik, "ready", "--project", str(project), "--executable", executable,
                     "--sandbox", sandbox, "--output", str(work / "release")])
        assert ready.returncode == 0, ready.stdout + ready.stderr
        assert json.loads(ready.stdout)["state"] == "ready_for_review", ready.stdout
        # The front door, as a person runs it in the new folder: it builds, tests and releases.
        tested = run([tool, "test"], cwd=project, env=env)
        assert tested.returncode == 0, tested.stdout + tested.stderr
        assert "fixtures passed" in tested.stdout, tested.stdout
        released = run([tool, "release", "--output", str(work / "release-nevik")], cwd=project,
                       env=env)
        assert released.returncode == 0, released.stdout + released.stderr
        assert (work / "release-nevik" / "orvane.connector-submission.json").is_file()
        # What a person would otherwise commit by mistake: reports, state, traces, builds.
        left = sorted(f for f in files_in(project) - generated if not ignored(f, patterns))
        assert not left, "not in .gitignore: %s" % left
    finally:
        pid_file = project / "service" / "serve.pid"
        if pid_file.exists():
            try:
                os.kill(int(pid_file.read_text()), signal.SIGTERM)
            except (ProcessLookupError, ValueError):
                pass


def main(argv):
    if len(argv) != 5:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    variant, tool, nevik, sandbox = argv[1:]  # tool: the nevik program
    with tempfile.TemporaryDirectory(prefix="nevik-new-") as work:
        try:
            check(variant, tool, nevik, sandbox, pathlib.Path(work))
        except AssertionError as e:
            print("FAIL %s: %s" % (variant, e))
            print("0 passed, 1 failed")
            return 1
    print("ok   " + variant)
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
