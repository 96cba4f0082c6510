#!/usr/bin/env bash
# What the timeline page of a long run costs: a whole `run` of the test connector streaming N
# observations through connector-trace, then `nevik-explain --html`. Prints the page's size and how
# long headless Chromium takes to load it and run its script (the time to dump the rendered
# document, less the same for an empty page, so the browser's own start is left out), as the
# median of ROUNDS loads.
#
# usage: bench/timeline_page.sh [BUILD_DIR [OBSERVATIONS [ROUNDS]]]
#   defaults: build-bench, 100000, 5. Needs a Release build of ov-vorhal-connector-nevik,
#   connector-sandbox, connector-trace, nevik-explain and testing/test_connector, and Chromium.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
n=${2:-100000}
rounds=${3:-5}
chromium=${CHROMIUM:-/usr/bin/chromium}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 bench/make_project.py "$work/project" 1 "$n"
"$build/apps/vorhal-core/ov-vorhal-connector-nevik" run --project "$work/project" \
  --executable "$build/testing/test_connector" \
  --sandbox "$PWD/$build/apps/connector-trace/connector-trace" --scenario bulk \
  --output "$work/project/artifacts/report.json" >/dev/null
start=$(date +%s.%N)
"$build/apps/nevik-explain/nevik-explain" "$work/project/artifacts/report.json" \
  --html "$work/page.html" >/dev/null || true
end=$(date +%s.%N)
printf '<!DOCTYPE html><title>empty</title>' >"$work/empty.html"

python3 - "$chromium" "$work" "$n" "$rounds" "$start" "$end" <<'PY'
import os, statistics, subprocess, sys, tempfile, time
chromium, work, n, rounds, start, end = sys.argv[1], sys.argv[2], int(sys.argv[3]), \
    int(sys.argv[4]), float(sys.argv[5]), float(sys.argv[6])

def load(page):
    with tempfile.TemporaryDirectory() as profile:
        t = time.monotonic()
        out = subprocess.run([chromium, "--headless", "--no-sandbox", "--disable-gpu",
                              "--disable-background-networking", "--disable-component-update",
                              "--disable-sync", "--no-first-run", f"--user-data-dir={profile}",
                              "--dump-dom", f"file://{page}"],
                             check=True, capture_output=True).stdout
        return time.monotonic() - t, len(out)

page, empty = f"{work}/page.html", f"{work}/empty.html"
pages, empties = [], []
dom = 0
for _ in range(rounds):
    e, _ = load(empty)
    p, dom = load(page)
    empties.append(e)
    pages.append(p)
size = os.path.getsize(page)
print(f"observations {n}, rounds {rounds}")
print(f"page: {size} bytes ({size / 2**20:.2f} MiB), written in {end - start:.2f} s "
      f"(explanation included); rendered document {dom} bytes")
print("chromium --dump-dom, page : " + " ".join(f"{x:.2f}" for x in pages))
print("chromium --dump-dom, empty: " + " ".join(f"{x:.2f}" for x in empties))
pm, em = statistics.median(pages), statistics.median(empties)
print(f"median: page {pm:.2f} s, empty page {em:.2f} s, load and script {pm - em:.2f} s")
PY
