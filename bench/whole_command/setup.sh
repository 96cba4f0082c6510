# Shared by run.sh and ready.sh (sourced, with TAG set and the script's arguments): the settings,
# the floor's programs, the project whose fixture "stream" expects N observations, the
# ov-vorhal-connector-nevik to measure (NEVIK, possibly empty: each script decides) and the launcher.
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
N=${PERF_N:-100000}
ROUNDS=${PERF_ROUNDS:-5}
WORK=${PERF_WORK:-$(mktemp -d)}
BUILD=$WORK/build
PROJECT=${PERF_PROJECT:-$WORK/project}
READBUF=${PERF_FLOOR_READ_BUFFER:-8192}
TIMEOUT=${PERF_TIMEOUT_S:-600}
CC=${CC:-gcc}
PYTHON=${PYTHON:-python3}
mkdir -p "$WORK" "$BUILD"
WORK=$(cd "$WORK" && pwd -P)

# Build (N is baked into the connector, so it is rebuilt every time).
"$CC" -O2 -Wall -Wextra -pthread -DN_OBS="$N" -o "$BUILD/stream_connector" "$HERE/stream_connector.c"
for prog in floor_host passthrough_launcher ptime; do
    "$CC" -O2 -Wall -Wextra -o "$BUILD/$prog" "$HERE/$prog.c"
done

# The project whose fixture "stream" expects exactly N observations.
"$PYTHON" "$HERE/make_project.py" "$N" "$PROJECT"
PROJECT=$(cd "$PROJECT" && pwd -P)

NEVIK=${1:-${NEVIK_BIN:-}}
if [ -z "$NEVIK" ]; then
    for dir in ./build-bench ./build*; do
        [ -d "$dir" ] || continue
        hit=$(find "$dir" -type f -perm -u+x -name ov-vorhal-connector-nevik 2>/dev/null | head -n 1)
        if [ -n "$hit" ]; then NEVIK=$hit; break; fi
    done
fi
LAUNCHER=${2:-${PERF_LAUNCHER:-$BUILD/passthrough_launcher}}
case $LAUNCHER in
    */*) ;;
    *) LAUNCHER=$(command -v "$LAUNCHER" || true) ;;
esac
if [ ! -x "$LAUNCHER" ]; then
    echo "$TAG: the launcher ${2:-${PERF_LAUNCHER:-}} is not an executable file" >&2
    exit 2
fi
LAUNCHER=$(cd "$(dirname "$LAUNCHER")" && pwd -P)/$(basename "$LAUNCHER")
