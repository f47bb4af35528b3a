#!/usr/bin/env bash
# Scan benchmark: `devprobe list --json` over 1, 4 and 16 virtual phones whose every fake answer takes
# 200 ms. Prints the wall times and two ratios:
#   wall(16) / wall(1)                      goal <= 1.3  (phones are read in parallel)
#   wall(1) / summed time of its fake runs  goal <= 1.2  (little overhead beyond the programs it runs)
# Usage: bench/scan_bench.sh [BUILD_DIR]   (default: build)   Repetitions: REPS (default 5, best taken).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
exe=$build/devprobe/devprobe
[ -x "$exe" ] || { echo "devprobe not built at $exe" >&2; exit 1; }
reps=${REPS:-5}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
src="$here/testing/scenarios/iphone12/phones/00008101-001C35A20E61002E"

make_scenario() {  # $1 = number of phones
    local dir=$tmp/sc$1
    mkdir -p "$dir/phones"
    : > "$dir/devices"
    for i in $(seq 1 "$1"); do
        local u; u=$(printf '00008101-%016X' "$i")
        cp -r "$src" "$dir/phones/$u"
        chmod -R u+w "$dir/phones/$u"
        echo "$u" >> "$dir/devices"
    done
    echo 0.2 > "$dir/delay"
    echo "$dir"
}

# Best wall time (seconds) of `devprobe list --json` over a scenario; leaves the last run's calls.log.
wall_of() {
    local dir=$1 best=""
    for _ in $(seq 1 "$reps"); do
        rm -f "$dir/calls.log"
        local t
        t=$(HOME=$tmp PATH="$here/testing/fake-idevice/bin:$PATH" FAKE_IDEVICE_DIR=$dir python3 - "$exe" <<'PY'
import subprocess, sys, time
t = time.monotonic()
r = subprocess.run([sys.argv[1], "list", "--json"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
d = time.monotonic() - t
if r.returncode != 0:
    sys.exit("devprobe failed: " + r.stderr.decode())
print(f"{d:.4f}")
PY
)
        if [ -z "$best" ] || python3 -c "import sys; sys.exit(0 if $t < $best else 1)"; then best=$t; fi
    done
    echo "$best"
}

# Time of one fake run (the 200 ms answer plus the program's own start), best of a few.
fake_run_time() {
    local dir=$1
    FAKE_IDEVICE_DIR=$dir python3 - "$here/testing/fake-idevice/bin/ideviceinfo" "$(head -1 "$dir/devices")" <<'PY'
import subprocess, sys, time
best = None
for _ in range(5):
    t = time.monotonic()
    subprocess.run([sys.argv[1], "-u", sys.argv[2]], stdout=subprocess.DEVNULL)
    d = time.monotonic() - t
    best = d if best is None or d < best else best
print(f"{best:.4f}")
PY
}

s1=$(make_scenario 1); s4=$(make_scenario 4); s16=$(make_scenario 16)
w1=$(wall_of "$s1")
runs1=$(wc -l < "$s1/calls.log")
w4=$(wall_of "$s4")
w16=$(wall_of "$s16")
rm -f "$s1/calls.log"
one=$(fake_run_time "$s1")
python3 - "$w1" "$w4" "$w16" "$runs1" "$one" <<'PY'
import sys
w1, w4, w16, runs, one = float(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
summed = runs * one
print(f"wall(1)  = {w1:.3f} s   ({runs} fake runs, {one*1000:.0f} ms each, {summed:.3f} s summed)")
print(f"wall(4)  = {w4:.3f} s")
print(f"wall(16) = {w16:.3f} s")
r1 = w16 / w1
r2 = w1 / summed
print(f"wall(16)/wall(1)        = {r1:.3f}   (goal <= 1.3) {'ok' if r1 <= 1.3 else 'MISSED'}")
print(f"wall(1)/summed fake runs = {r2:.3f}   (goal <= 1.2) {'ok' if r2 <= 1.2 else 'MISSED'}")
PY
