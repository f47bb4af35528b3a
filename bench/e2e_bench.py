#!/usr/bin/python3
"""End-to-end latency benchmark (not a test): from writing a UDID into the virtual phones' `devices` file
to the ReadPhone request arriving at the intake service stand-in, through the whole system (devprobe's
watch poll, the attach event, brindova's event pump, the page's refresh scan, battery read and read_phone).

Every plug is a phone the system has never seen (a fresh UDID cloned from one of the demo phones), so
nothing is served from the daemon's connection pool or the page's memory. Per plug it reports the stages

    plug → event    the daemon's poll saw the phone, read its identity and the event reached the page
    event → list    the page's refresh scan (detect_devices_with_refresh) answered
    list → battery  the battery warm-up and reading answered (end of its last tool run)
    battery → ReadPhone  read_phone reached the stand-in

and beside it, measured in the same run right after each plug (interleaved, on a private copy of the
phones so that nothing else sees it), the floor: the mean wait for the watch poll (half its 1 s period)
plus the tool runs that this plug's chain made (as `calls.log` lists them: the poll's listing and identity
read, the page's refresh scan, the battery warm-up), run one after another by a minimal program.
Goal: median plug → ReadPhone <= median floor + 0.3 s.

  bench/e2e_bench.py [--build build] [--plugs 10]

Runs the real window on a private Xvfb, like the end-to-end tests (testing/e2e).
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "testing", "e2e"))
from e2e_lib import (  # noqa: E402
    FAKE_BIN, IPHONE11, IPHONE12, IPHONE13PRO, IPHONEXR, E2EError, Session, log, wait_until)

POLL_PERIOD = 1.0
GOAL_MARGIN = 0.3
TEMPLATES = (IPHONE12, IPHONEXR, IPHONE13PRO, IPHONE11)
STAGES = ("plug → event", "event → list", "list → battery", "battery → ReadPhone")

# A second listener of the page's bridge that keeps the arrival time of every device event.
LISTEN_CODE = r"""
window.__benchEvents = [];
await window.__BRINDOVA__.listen('device-event', (e) => {
  const p = (e && e.payload) || {};
  window.__benchEvents.push({ time: Date.now() / 1000, type: p.eventType, udid: (p.data || {}).udid });
});
return true;
"""


def write_devices(scenario, udids):
    """Rewrites the devices file atomically; answers the moment the new list is in place."""
    path = os.path.join(scenario, "devices")
    tmp = path + ".bench"
    with open(tmp, "w") as f:
        f.write("".join(u + "\n" for u in udids))
    os.replace(tmp, path)
    return time.time()


def new_phone(scenario, template, n):
    """A phone folder cloned from `template` under a UDID never used before; answers the UDID."""
    udid = template[:9] + "%016X" % (0xBE7C000000000000 + n)
    src = os.path.join(scenario, "phones", template)
    dst = os.path.join(scenario, "phones", udid)
    shutil.copytree(src, dst, symlinks=True)
    for dirpath, _, files in os.walk(dst):
        for fn in files:
            p = os.path.join(dirpath, fn)
            with open(p, "rb") as f:
                data = f.read()
            if template.encode() in data:
                with open(p, "wb") as f:
                    f.write(data.replace(template.encode(), udid.encode()))
    return udid


def is_battery_run(argv):
    return argv[0] == "idevicediagnostics" or "com.apple.mobile.battery" in argv


def chain_of(calls, udid, t0, t_event, t_read):
    """The tool runs this plug's chain made: the first listing after the plug, then every run for the
    phone up to ReadPhone, and the first listing after the event reached the page (its refresh scan)."""
    chain, poll_seen, refresh_seen = [], False, False
    for c in sorted(calls, key=lambda c: c["time"]):
        if not (t0 <= c["time"] <= t_read):
            continue
        argv = c["argv"]
        if argv[:2] == ["idevice_id", "-l"]:
            if not poll_seen:
                poll_seen = True
                chain.append(c)
            elif c["time"] >= t_event and not refresh_seen:
                refresh_seen = True
                chain.append(c)
        elif udid in argv:
            chain.append(c)
    return chain


def replay(scenario, udid, chain, env_path):
    """Runs the chain's programs one after another on a private copy of the phone; answers the seconds
    each took."""
    with tempfile.TemporaryDirectory(prefix="e2e-bench-floor-") as tmp:
        copy = os.path.join(tmp, "phones")
        os.makedirs(os.path.join(copy, "phones"))
        shutil.copytree(os.path.join(scenario, "phones", udid), os.path.join(copy, "phones", udid), symlinks=True)
        write_devices(copy, [udid])
        env = dict(os.environ, FAKE_IDEVICE_DIR=copy, PATH=FAKE_BIN + os.pathsep + env_path)
        times = []
        for c in chain:
            t = time.perf_counter()
            subprocess.run([os.path.join(FAKE_BIN, c["argv"][0])] + c["argv"][1:], env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10)
            times.append(time.perf_counter() - t)
    return times


def main(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default=os.path.join(ROOT, "build"))
    p.add_argument("--plugs", type=int, default=10)
    a = p.parse_args(argv)
    # The test build: its hook injects the driving agent (the installed program has none).
    brindova = os.path.join(a.build, "brindova", "test-app", "brindova")
    devprobe = os.path.join(a.build, "devprobe", "devprobe")
    for path in (brindova, devprobe):
        if not os.access(path, os.X_OK):
            sys.exit("missing %s: build the targets brindova_test_app and devprobe" % path)
    shots = os.path.join(a.build, "screenshots", "bench")
    rows = []
    rng = random.Random(12)
    with Session("e2e-bench", brindova, devprobe, shots) as s:
        s.login()
        s.ui("wait", selector='[data-testid="main-page"], [data-testid="landing-page"]', timeout=20)
        s.ui("eval", code=LISTEN_CODE)
        time.sleep(1.5)  # let the new daemon's first polls pass
        for i in range(a.plugs):
            udid = new_phone(s.scenario, TEMPLATES[i % len(TEMPLATES)], i)
            time.sleep(rng.uniform(0, POLL_PERIOD))  # plug at any phase of the watch poll
            t0 = write_devices(s.scenario, [udid])
            t_read = s.standin.wait_read_phone(udid, since=t0, timeout=20)["time"]
            events = s.ui("eval", code="return window.__benchEvents")
            t_event = min((e["time"] for e in events if e["udid"] == udid and e["type"] == "device_attached"
                           and e["time"] >= t0), default=None)
            if t_event is None:
                raise E2EError("no attach event of %s reached the page" % udid)
            chain = chain_of(s.calls(), udid, t0, t_event, t_read)
            durations = replay(s.scenario, udid, chain, os.environ.get("PATH", "/usr/bin:/bin"))
            battery = [(c["time"], d) for c, d in zip(chain, durations) if c["time"] >= t_event and is_battery_run(c["argv"])]
            t_list = battery[0][0] if battery else t_read
            t_battery = max((t + d for t, d in battery), default=t_list)
            t_battery = min(max(t_battery, t_list), t_read)
            rows.append({
                "latency": t_read - t0,
                "stages": (t_event - t0, t_list - t_event, t_battery - t_list, t_read - t_battery),
                "floor": POLL_PERIOD / 2 + sum(durations),
                "runs": len(chain),
            })
            r = rows[-1]
            log("plug %2d  %s  %.3f s  (%s)  floor %.3f s over %d runs" % (
                i + 1, udid, r["latency"], ", ".join("%.3f" % x for x in r["stages"]), r["floor"], r["runs"]))
            if i == 0:
                for c, d in zip(chain, durations):
                    log("    chain: +%.3f s  %-40s %.3f s" % (c["time"] - t0, " ".join(c["argv"]), d))
            wait_until("phone listed", lambda: s.devices_shown() == 1, 10, interval=0.05)
            # Unplug and let the page forget the phone (its detach handling re-checks after 1 s).
            write_devices(s.scenario, [])
            wait_until("phone gone", lambda: s.devices_shown() == 0, 10, interval=0.05)
            time.sleep(0.3)
    med = statistics.median(r["latency"] for r in rows)
    floor = statistics.median(r["floor"] for r in rows)
    print()
    print("plug → ReadPhone over %d new phones: median %.3f s, min %.3f s, max %.3f s"
          % (len(rows), med, min(r["latency"] for r in rows), max(r["latency"] for r in rows)))
    for k, name in enumerate(STAGES):
        print("  %-20s median %.3f s" % (name, statistics.median(r["stages"][k] for r in rows)))
    print("floor (median): mean poll wait %.3f s + the chain's %s tool runs one after another %.3f s = %.3f s"
          % (POLL_PERIOD / 2, "/".join(sorted({str(r["runs"]) for r in rows})), floor - POLL_PERIOD / 2, floor))
    print("median − floor = %+.3f s; median / floor = %.2f; goal ≤ floor + %.1f s = %.3f s: %s"
          % (med - floor, med / floor, GOAL_MARGIN, floor + GOAL_MARGIN, "met" if med <= floor + GOAL_MARGIN else "NOT met"))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except E2EError as e:
        print("e2e_bench: %s" % e, file=sys.stderr)
        sys.exit(1)
