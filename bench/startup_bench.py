#!/usr/bin/python3
"""Start-up benchmark of the desktop program's window (never part of the test suite).

    bench/startup_bench.py --build <build folder> [--runs 7] [--idle 10] [--ui-dist <folder>]
                           [--also LABEL=<brindova executable> ...]

Side by side on one private Xvfb, interleaved run by run so that the machine's load falls on every side
alike: `brindova` (the test build, whose hook reports the first paint of the login page) with the real
`devprobe` of the build (its `config set-api-host` run at start-up included), and the floor
`brindova_startup_floor`: a minimal GTK + WebKitGTK program painting one static page in the same
1400 x 900 window, with the same compositing choice (no GPU render node: WebKit paints on the CPU).
For each it measures start to first paint and the proportional set size (PSS: shared pages counted once,
split between their users) of the whole process tree (the program, its web processes, devprobe) after
`--idle` seconds, and prints the medians and the ratios against the goals: first paint <= 1.2 x the
floor, memory <= 1.3 x the floor; the first-paint ratio is also given paired (taken round by round, then its
median), and both must meet the goal. It also prints what the embedded assets add to the window module
(goal <= 1 MB).

For context only (no goal): "floor-ui" serves the built web UI files (default <build>/brindova/ui-dist)
plainly from disk in the same minimal program, so that the ratio to it shows what the shell itself adds;
"floor-gl" is the static floor with WebKit's default compositing policy. `--also LABEL=PATH` measures
another `brindova` build in the same run (e.g. an older one, to compare before and after).
"""
import argparse
import os
import shutil
import select
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PAINT_GOAL = 1.2
MEMORY_GOAL = 1.3

PAINT_SCRIPT = r"""
(async () => {
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  while (!document.querySelector('#root > *')) await sleep(5);
  requestAnimationFrame(() => requestAnimationFrame(() =>
    window.__BRINDOVA_TEST__.report('PAINTED ' + Date.now())));
})();
"""


def start_xvfb():
    r, w = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    num = b""
    while not num.endswith(b"\n"):
        chunk = os.read(r, 16)
        if not chunk:
            raise RuntimeError("Xvfb did not start")
        num += chunk
    os.close(r)
    return proc, ":" + num.decode().strip()


def process_tree(pid):
    """`pid` and all its descendants."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            children.setdefault(ppid, []).append(int(entry))
        except (OSError, ValueError, IndexError):
            pass
    tree, todo = [], [pid]
    while todo:
        p = todo.pop()
        tree.append(p)
        todo.extend(children.get(p, []))
    return tree


def tree_pss_kib(pid):
    """Sum of Pss over `pid` and all its descendants (each shared page counted once in all)."""
    total = 0
    for p in process_tree(pid):
        try:
            with open("/proc/%d/smaps_rollup" % p) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
                        break
        except OSError:
            pass
    return total


def run_once(argv, env, idle):
    start_ms = time.time() * 1000
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            start_new_session=True, cwd=env["HOME"])
    painted = None
    deadline = time.time() + 60
    pending = b""
    # A program that never reports (or never writes a line) is given up at the deadline, not waited for.
    while painted is None and time.time() < deadline:
        ready, _, _ = select.select([proc.stdout], [], [], max(0.0, deadline - time.time()))
        if not ready:
            break
        chunk = os.read(proc.stdout.fileno(), 65536)
        if not chunk:
            break
        pending += chunk
        *lines, pending = pending.split(b"\n")
        for line in lines:
            text = line.decode("utf-8", "replace")
            if "PAINTED " in text:
                painted = float(text.rsplit("PAINTED ", 1)[1]) - start_ms
                break
    pss = None
    if painted is not None:
        time.sleep(idle)
        pss = tree_pss_kib(proc.pid)
    os.killpg(proc.pid, signal.SIGKILL)
    proc.wait()
    return painted, pss


def embedded_assets_kib(build):
    obj = None
    for dirpath, _, files in os.walk(os.path.join(build, "brindova", "CMakeFiles", "brindova_embedded_assets.dir")):
        for fn in files:
            if fn == "embedded_assets.cpp.o":
                obj = os.path.join(dirpath, fn)
    if not obj or not shutil.which("size"):
        return None
    out = subprocess.run(["size", "-A", obj], capture_output=True, text=True).stdout
    return sum(int(l.split()[1]) for l in out.splitlines()[2:] if l.split() and l.split()[0].startswith(".rodata")) / 1024


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True)
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--idle", type=float, default=10)
    ap.add_argument("--ui-dist")
    ap.add_argument("--also", action="append", default=[], metavar="LABEL=PATH")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    app = os.path.join(args.build, "brindova", "test-app", "brindova")
    floor = os.path.join(args.build, "brindova", "brindova_startup_floor")
    devprobe = os.path.join(args.build, "devprobe", "devprobe")
    for p in (app, floor, devprobe):
        if not os.access(p, os.X_OK):
            sys.exit("missing %s: build the targets brindova_test_app, brindova_startup_floor and devprobe" % p)

    xvfb, display = start_xvfb()
    tmp = tempfile.mkdtemp(prefix="startup-bench-")
    try:
        script = os.path.join(tmp, "paint.js")
        with open(script, "w") as f:
            f.write(PAINT_SCRIPT)
        ui_dist = os.path.abspath(args.ui_dist) if args.ui_dist else os.path.join(args.build, "brindova", "ui-dist")
        programs = [("brindova", [app], {}), ("floor", [floor], {})]
        for spec in args.also:
            label, _, path = spec.partition("=")
            if not path or not os.access(path, os.X_OK):
                sys.exit("--also wants LABEL=<brindova executable>, got %r" % spec)
            programs.append((label, [os.path.abspath(path)], {}))
        if os.path.exists(os.path.join(ui_dist, "index.html")):
            programs.append(("floor-ui", [floor, ui_dist], {}))
        programs.append(("floor-gl", [floor], {"FLOOR_WEBKIT_DEFAULT_POLICY": "1"}))
        results = {name: [] for name, _, _ in programs}
        for i in range(args.runs):
            # Each round starts with a different program, so that no side always runs first or last.
            rotated = programs[i % len(programs):] + programs[:i % len(programs)]
            for name, argv, extra_env in rotated:
                home = os.path.join(tmp, "%s-%d" % (name, i))
                os.makedirs(home)
                env = {k: v for k, v in os.environ.items()
                       if k not in ("API_ENV", "API_PROD_BASE_URL", "API_DEV_BASE_URL", "API_TIMEOUT", "WAYLAND_DISPLAY",
                                    "DEVPROBE_TOKEN")}
                env.update(DISPLAY=display, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                           XDG_CACHE_HOME=os.path.join(home, "cache"), XDG_CONFIG_HOME=os.path.join(home, "config"),
                           DEVPROBE_PATH=devprobe, BRINDOVA_TEST_SCRIPT=script, NO_AT_BRIDGE="1")
                env.update(extra_env)
                paint, pss = run_once(argv, env, args.idle)
                if paint is None:
                    sys.exit("%s did not report its first paint" % name)
                results[name].append((paint, pss))
                print("run %d %-9s first paint %7.0f ms   PSS %7.1f MiB" % (i + 1, name, paint, pss / 1024), flush=True)
        med = {n: (statistics.median(p for p, _ in r), statistics.median(s for _, s in r)) for n, r in results.items()}
        print()
        print("%-10s %16s %12s" % ("program", "first paint (ms)", "PSS (MiB)"))
        for n, (p, s) in med.items():
            print("%-10s %16.0f %12.1f" % (n, p, s / 1024))
        print()
        apps = ["brindova"] + [n for n, _, _ in programs if n not in ("brindova", "floor", "floor-ui", "floor-gl")]
        for a in apps:
            paint_ratio = med[a][0] / med["floor"][0]
            mem_ratio = med[a][1] / med["floor"][1]
            # The same ratio taken round by round (both sides under the same momentary load), then its median.
            paired = statistics.median(x[0] / f[0] for x, f in zip(results[a], results["floor"]))
            print("%s first paint %.0f ms / floor %.0f ms = %.2f, paired %.2f (goal <= %.1f) %s"
                  % (a, med[a][0], med["floor"][0], paint_ratio, paired, PAINT_GOAL,
                     "OK" if max(paint_ratio, paired) <= PAINT_GOAL else "MISSED"))
            print("%s PSS after %gs idle %.1f MiB / floor %.1f MiB = %.2f (goal <= %.1f) %s"
                  % (a, args.idle, med[a][1] / 1024, med["floor"][1] / 1024, mem_ratio, MEMORY_GOAL,
                     "OK" if mem_ratio <= MEMORY_GOAL else "MISSED"))
            if "floor-ui" in med:
                print("%s first paint / floor-ui (same page from disk, context) = %.2f" % (a, med[a][0] / med["floor-ui"][0]))
        kib = embedded_assets_kib(args.build)
        if kib is not None:
            print("embedded assets in the window module: %.1f KiB (goal <= 1024 KiB) %s" % (kib, "OK" if kib <= 1024 else "MISSED"))
    finally:
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
