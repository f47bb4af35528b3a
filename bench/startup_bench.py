#!/usr/bin/env python3
"""Start-up benchmark of the desktop program's window (never part of the test suite).

    python3 bench/startup_bench.py --build <build folder> [--runs 5] [--idle 10] [--ui-dist <folder>]

Side by side, on one private Xvfb: `brindova` (test build, the fake devprobe answering at once, the test
hook reporting the first paint of the login page) and the floor `brindova_startup_floor` (a minimal GTK +
WebKitGTK program painting one static page). For each it measures start to first paint and the resident
memory of the whole process tree (the program and its web processes) after `--idle` seconds, and prints
the medians and the ratios against the goals (first paint <= 1.3 x floor, RSS <= 1.3 x floor), plus what
the embedded assets add to the executable (goal <= 1 MB).

A second floor, "floor-ui", serves the same web UI files plainly from disk (default: <build>/brindova/ui-dist)
in the same minimal program: the page's own rendering cost is then the same on both sides and the ratio
shows what the shell itself adds. Both floors make the same compositing choice as `brindova` (no GPU
render node: WebKit paints on the CPU); "floor-gl" is the static floor with WebKit's default policy, shown
for context only.
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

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


def tree_rss_kib(pid):
    """Sum of VmRSS over `pid` and all its descendants."""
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
    total, todo = 0, [pid]
    while todo:
        p = todo.pop()
        todo.extend(children.get(p, []))
        try:
            with open("/proc/%d/status" % p) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def run_once(argv, env, idle):
    start_ms = time.time() * 1000
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            start_new_session=True, cwd=env["HOME"])
    painted = None
    deadline = time.time() + 60
    while time.time() < deadline:
        line = proc.stdout.readline()
        if not line:
            break
        text = line.decode("utf-8", "replace")
        if "PAINTED " in text:
            painted = float(text.rsplit("PAINTED ", 1)[1]) - start_ms
            break
    rss = None
    if painted is not None:
        time.sleep(idle)
        rss = tree_rss_kib(proc.pid)
    os.killpg(proc.pid, signal.SIGKILL)
    proc.wait()
    return painted, rss


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--idle", type=float, default=10)
    ap.add_argument("--ui-dist")
    args = ap.parse_args()
    app = os.path.join(args.build, "brindova", "test-app", "brindova")
    floor = os.path.join(args.build, "brindova", "brindova_startup_floor")
    for p in (app, floor):
        if not os.access(p, os.X_OK):
            sys.exit("missing %s: build the targets brindova_test_app and brindova_startup_floor" % p)

    xvfb, display = start_xvfb()
    tmp = tempfile.mkdtemp(prefix="startup-bench-")
    try:
        # A devprobe that answers at once (its `config set-api-host` exits 0 straight away), so that the
        # tool run costs what a real one costs rather than an interpreter's start.
        fake = os.path.join(tmp, "devprobe")
        with open(fake, "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(fake, 0o755)
        script = os.path.join(tmp, "paint.js")
        with open(script, "w") as f:
            f.write(PAINT_SCRIPT)
        ui_dist = args.ui_dist or os.path.join(args.build, "brindova", "ui-dist")
        programs = [("brindova", [app], {}), ("floor", [floor], {}),
                    ("floor-gl", [floor], {"FLOOR_WEBKIT_DEFAULT_POLICY": "1"})]
        if os.path.exists(os.path.join(ui_dist, "index.html")):
            programs.append(("floor-ui", [floor, ui_dist], {}))
        results = {name: [] for name, _, _ in programs}
        for i in range(args.runs):
            for name, argv, extra_env in programs:
                home = os.path.join(tmp, "%s-%d" % (name, i))
                os.makedirs(home)
                env = {k: v for k, v in os.environ.items()
                       if k not in ("API_ENV", "API_PROD_BASE_URL", "API_DEV_BASE_URL", "API_TIMEOUT", "WAYLAND_DISPLAY")}
                env.update(DISPLAY=display, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                           XDG_CACHE_HOME=os.path.join(home, "cache"), DEVPROBE_PATH=fake,
                           BRINDOVA_TEST_SCRIPT=script, NO_AT_BRIDGE="1")
                env.update(extra_env)
                paint, rss = run_once(argv, env, args.idle)
                if paint is None:
                    sys.exit("%s did not report its first paint" % name)
                results[name].append((paint, rss))
                print("run %d %-9s first paint %7.0f ms   RSS %7.1f MiB" % (i + 1, name, paint, rss / 1024), flush=True)
        med = {n: (statistics.median(p for p, _ in r), statistics.median(s for _, s in r)) for n, r in results.items()}
        for fl in [n for n in med if n != "brindova"]:
            paint_ratio = med["brindova"][0] / med[fl][0]
            rss_ratio = med["brindova"][1] / med[fl][1]
            print("median first paint: brindova %.0f ms, %s %.0f ms, ratio %.2f (goal <= 1.30) %s"
                  % (med["brindova"][0], fl, med[fl][0], paint_ratio, "OK" if paint_ratio <= 1.3 else "MISSED"))
            print("median RSS after %gs idle: brindova %.1f MiB, %s %.1f MiB, ratio %.2f (goal <= 1.30) %s"
                  % (args.idle, med["brindova"][1] / 1024, fl, med[fl][1] / 1024, rss_ratio,
                     "OK" if rss_ratio <= 1.3 else "MISSED"))
        obj = None
        for dirpath, _, files in os.walk(os.path.join(args.build, "brindova", "CMakeFiles", "brindova_embedded_assets.dir")):
            for fn in files:
                if fn == "embedded_assets.cpp.o":
                    obj = os.path.join(dirpath, fn)
        if obj and shutil.which("size"):
            out = subprocess.run(["size", "-A", obj], capture_output=True, text=True).stdout
            data = sum(int(l.split()[1]) for l in out.splitlines()[2:] if l.split() and l.split()[0].startswith(".rodata"))
            print("embedded assets in the window module: %.1f KiB (goal <= 1024 KiB) %s"
                  % (data / 1024, "OK" if data <= 1 << 20 else "MISSED"))
    finally:
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
