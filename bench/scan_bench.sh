#!/usr/bin/env bash
# Scan benchmark: `devprobe list --json` over 1, 4 and 16 virtual phones whose every fake answer takes
# 200 ms, beside its floor measured in the same run: the very tool runs that devprobe made (as calls.log
# lists them) started by a minimal program, the listing first, then one thread per phone running that
# phone's runs in their order, all phones at once. Rounds are interleaved (each size, devprobe then its
# floor, round after round) and medians are reported:
#   devprobe / floor for each size          goal <= 1.2  (little overhead beyond the programs it runs)
#   devprobe(16) / devprobe(1)               goal <= 1.3  (phones are read in parallel)
# Usage: bench/scan_bench.sh [BUILD_DIR]   (default: build)   Rounds: REPS (default 7).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build}" 2>/dev/null && pwd) || { echo "no build folder at ${1:-$here/build}" >&2; exit 1; }
exe=$build/devprobe/devprobe
[ -x "$exe" ] || { echo "devprobe not built at $exe" >&2; exit 1; }
exec /usr/bin/python3 - "$here" "$exe" "${REPS:-7}" <<'PY'
import json, os, shutil, statistics, subprocess, sys, tempfile, threading, time

here, exe, reps = sys.argv[1], sys.argv[2], int(sys.argv[3])
fake_bin = os.environ.get("FAKE_IDEVICE_BIN") or os.path.join(os.path.dirname(os.path.dirname(exe)), "testing", "fake-idevice", "bin")
template = os.path.join(here, "testing", "scenarios", "iphone12", "phones", "00008101-001C35A20E61002E")
SIZES = (1, 4, 16)
tmp = tempfile.mkdtemp(prefix="scan-bench-")


def make_scenario(n):
    d = os.path.join(tmp, "sc%d" % n)
    os.makedirs(os.path.join(d, "phones"))
    udids = ["00008101-%016X" % i for i in range(1, n + 1)]
    for u in udids:
        shutil.copytree(template, os.path.join(d, "phones", u))
        for root, dirs, files in os.walk(os.path.join(d, "phones", u)):
            for x in dirs + files:
                os.chmod(os.path.join(root, x), 0o755 if x in dirs else 0o644)
    with open(os.path.join(d, "devices"), "w") as f:
        f.write("".join(u + "\n" for u in udids))
    with open(os.path.join(d, "delay"), "w") as f:
        f.write("0.2\n")
    return d


def env_for(d):
    return dict(os.environ, HOME=tmp, FAKE_IDEVICE_DIR=d, PATH=fake_bin + os.pathsep + os.environ.get("PATH", ""))


def calls(d):
    with open(os.path.join(d, "calls.log"), encoding="utf-8") as f:
        return [json.loads(l)["argv"] for l in f if l.strip()]


def devprobe_run(d):
    """Wall time of one `devprobe list --json`; answers it and the tool runs it made."""
    try:
        os.unlink(os.path.join(d, "calls.log"))
    except FileNotFoundError:
        pass
    t = time.monotonic()
    r = subprocess.run([exe, "list", "--json"], env=env_for(d), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    wall = time.monotonic() - t
    if r.returncode != 0:
        sys.exit("devprobe failed: " + r.stderr.decode())
    return wall, calls(d)


def floor_run(d, argvs):
    """The same runs from a minimal program: listings first, then every phone's runs on its own thread."""
    env = env_for(d)

    def run(argv):
        subprocess.run([os.path.join(fake_bin, argv[0])] + argv[1:], env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    listings = [a for a in argvs if "-u" not in a]
    per_phone = {}
    for a in argvs:
        if "-u" in a:
            per_phone.setdefault(a[a.index("-u") + 1], []).append(a)
    t = time.monotonic()
    for a in listings:
        run(a)
    threads = [threading.Thread(target=lambda runs=runs: [run(a) for a in runs]) for runs in per_phone.values()]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    return time.monotonic() - t, len(argvs)


try:
    scenarios = {n: make_scenario(n) for n in SIZES}
    walls = {n: [] for n in SIZES}
    floors = {n: [] for n in SIZES}
    runs = {}
    for i in range(reps):
        for n in SIZES:
            wall, argvs = devprobe_run(scenarios[n])
            fl, runs[n] = floor_run(scenarios[n], argvs)
            walls[n].append(wall)
            floors[n].append(fl)
    med = {n: statistics.median(walls[n]) for n in SIZES}
    fmed = {n: statistics.median(floors[n]) for n in SIZES}
    for n in SIZES:
        r = med[n] / fmed[n]
        print(f"{n:2d} phone(s): devprobe {med[n]:.3f} s, floor {fmed[n]:.3f} s ({runs[n]} tool runs), "
              f"ratio {r:.3f} (goal <= 1.2) {'ok' if r <= 1.2 else 'MISSED'}")
    r = med[16] / med[1]
    print(f"devprobe(16) / devprobe(1) = {r:.3f} (goal <= 1.3) {'ok' if r <= 1.3 else 'MISSED'}   "
          f"[floor(16) / floor(1) = {fmed[16] / fmed[1]:.3f}]")
    print(f"medians of {reps} interleaved rounds")
finally:
    shutil.rmtree(tmp, ignore_errors=True)
PY
