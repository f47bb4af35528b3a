#!/usr/bin/env bash
# Windows scan benchmark, under wine: `devprobe.exe list --json` over 16 virtual phones whose every fake
# answer takes 200 ms, beside its floor measured in the same run: the very tool runs devprobe.exe made (as
# calls.log lists them) started by a minimal Windows C program (bench/win_floor.c): the listing first,
# then one thread per phone running that phone's runs in their order, all phones at once. Both are started
# the same way (the build's wine-run, one wine server kept for the whole run); rounds are interleaved and
# medians reported:
#   devprobe.exe / floor          goal <= 1.5
# Usage: bench/win_scan_bench.sh [WINDOWS_BUILD_DIR]   (default: build-windows)   Rounds: REPS (default 7).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-windows}
[ -d "$build" ] || { echo "not built: $build (build the Windows build first)" >&2; exit 1; }
build=$(cd "$build" && pwd)  # absolute: wine takes no relative WINEPREFIX
for f in "$build/devprobe/devprobe.exe" "$build/bench/win_floor.exe" "$build/wine-run"; do
  [ -e "$f" ] || { echo "not built: $f (build the Windows build first)" >&2; exit 1; }
done
export WINEPREFIX=$build/wineprefix
wineserver=/usr/lib/wine/wineserver64
[ -x "$wineserver" ] || wineserver=wineserver
# This run's own wine server, ended however the run ends. The prefix's services start with the first
# program and live as long as the server: start them away from the measured runs' output pipes.
"$wineserver" -k 2>/dev/null || true  # a server left by an earlier run that was cut short
"$wineserver" -p
trap '"$wineserver" -k 2>/dev/null || true' EXIT
"$build/wine-run" cmd /c exit </dev/null >/dev/null 2>&1 || true
/usr/bin/python3 - "$here" "$build" "${REPS:-7}" <<'PY'
import json, os, shutil, statistics, subprocess, sys, tempfile, time

here, build, reps = sys.argv[1], sys.argv[2], int(sys.argv[3])
wine_run = os.path.join(build, "wine-run")
exe = os.path.join(build, "devprobe", "devprobe.exe")
floor = os.path.join(build, "bench", "win_floor.exe")
fake_bin = os.path.join(build, "testing", "fake-idevice", "bin")
template = os.path.join(here, "testing", "scenarios", "iphone12", "phones", "00008101-001C35A20E61002E")
N = 16
tmp = tempfile.mkdtemp(prefix="win-scan-bench-")


def win(path):
    return "Z:" + path.replace("/", "\\")


def make_scenario():
    d = os.path.join(tmp, "sc")
    os.makedirs(os.path.join(d, "phones"))
    udids = ["00008101-%016X" % i for i in range(1, N + 1)]
    for u in udids:
        shutil.copytree(template, os.path.join(d, "phones", u))
    with open(os.path.join(d, "devices"), "w") as f:
        f.write("".join(u + "\n" for u in udids))
    with open(os.path.join(d, "delay"), "w") as f:
        f.write("0.2\n")
    return d


def env_for(d):
    profile = os.path.join(tmp, "profile")
    os.makedirs(profile, exist_ok=True)
    return dict(os.environ, FAKE_IDEVICE_DIR=win(d), USERPROFILE=win(profile),
                LOCALAPPDATA=win(os.path.join(profile, "AppData", "Local")), WINEPATH=win(fake_bin))


def calls(d):
    with open(os.path.join(d, "calls.log"), encoding="utf-8") as f:
        return [json.loads(l)["argv"] for l in f if l.strip()]


def devprobe_run(d):
    try:
        os.unlink(os.path.join(d, "calls.log"))
    except FileNotFoundError:
        pass
    t = time.monotonic()
    r = subprocess.run([wine_run, exe, "list", "--json"], env=env_for(d), stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE)
    wall = time.monotonic() - t
    if r.returncode != 0 or json.loads(r.stdout).get("count") != N:
        sys.exit("devprobe.exe failed: " + r.stderr.decode(errors="replace"))
    return wall, calls(d)


def floor_run(d, argvs, runs_file):
    with open(runs_file, "w", encoding="utf-8") as f:
        for a in argvs:
            name = os.path.basename(a[0].replace("\\", "/"))
            if name.lower().endswith(".exe"):
                name = name[:-4]
            key = a[a.index("-u") + 1] if "-u" in a else "-"
            f.write("\t".join([key, name] + a[1:]) + "\n")
    t = time.monotonic()
    r = subprocess.run([wine_run, floor, win(runs_file), win(fake_bin)], env=env_for(d),
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wall = time.monotonic() - t
    if r.returncode != 0:
        sys.exit("floor failed: " + r.stderr.decode(errors="replace"))
    return wall


try:
    d = make_scenario()
    runs_file = os.path.join(tmp, "runs.txt")
    walls, floors = [], []
    for i in range(reps):
        wall, argvs = devprobe_run(d)
        walls.append(wall)
        floors.append(floor_run(d, argvs, runs_file))
    m, f = statistics.median(walls), statistics.median(floors)
    r = m / f
    print(f"{N} phones under wine: devprobe.exe {m:.3f} s, floor {f:.3f} s ({len(argvs)} tool runs), "
          f"ratio {r:.3f} (goal <= 1.5) {'ok' if r <= 1.5 else 'MISSED'}")
    print(f"medians of {reps} interleaved rounds")
finally:
    shutil.rmtree(tmp, ignore_errors=True)
PY
