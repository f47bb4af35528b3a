#!/usr/bin/python3
"""End-to-end latency benchmark (not a test): from writing a UDID into the virtual phones' `devices` file
to the ReadPhone request arriving at the intake service stand-in, through the whole system (devprobe's
watch poll, the attach event, brindova's event pump, the page's detection, battery read and read_phone).

Median over N plugs (default 10), beside the floor: one watch poll period (1 s) plus one identity read
of the fake programs (`ideviceinfo -u UDID`, median of its own runs). Goal: median <= floor + 0.5 s.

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
PHONES = (IPHONE12, IPHONEXR, IPHONE13PRO, IPHONE11)


def write_devices(scenario, udids):
    """Rewrites the devices file atomically; answers the moment the new list is in place."""
    path = os.path.join(scenario, "devices")
    tmp = path + ".bench"
    with open(tmp, "w") as f:
        f.write("".join(u + "\n" for u in udids))
    os.replace(tmp, path)
    return time.time()


def identity_read_seconds(scenario, udid, runs=15):
    """Median time of one `ideviceinfo -u UDID` run of the fakes, on a private copy with the phone listed."""
    with tempfile.TemporaryDirectory(prefix="e2e-bench-ident-") as tmp:
        copy = os.path.join(tmp, "phones")
        shutil.copytree(scenario, copy, symlinks=True)
        write_devices(copy, [udid])
        env = dict(os.environ, FAKE_IDEVICE_DIR=copy, PATH=FAKE_BIN + os.pathsep + os.environ.get("PATH", ""))
        times = []
        for _ in range(runs):
            t = time.perf_counter()
            subprocess.run([os.path.join(FAKE_BIN, "ideviceinfo"), "-u", udid], env=env, check=True,
                           stdout=subprocess.DEVNULL, timeout=10)
            times.append(time.perf_counter() - t)
    return statistics.median(times)


def main(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default=os.path.join(ROOT, "build"))
    p.add_argument("--plugs", type=int, default=10)
    a = p.parse_args(argv)
    brindova = os.path.join(a.build, "brindova", "brindova")
    devprobe = os.path.join(a.build, "devprobe", "devprobe")
    shots = os.path.join(a.build, "screenshots", "bench")
    latencies = []
    rng = random.Random(12)
    with Session("e2e-bench", brindova, devprobe, shots) as s:
        s.login()
        s.ui("wait", selector='[data-testid="main-page"], [data-testid="landing-page"]', timeout=20)
        ident = identity_read_seconds(s.scenario, IPHONE12)
        time.sleep(1.5)  # let the new daemon's first polls pass
        for i in range(a.plugs):
            udid = PHONES[i % len(PHONES)]
            time.sleep(rng.uniform(0, POLL_PERIOD))  # plug at any phase of the watch poll
            t0 = write_devices(s.scenario, [udid])
            entry = s.standin.wait_read_phone(udid, since=t0, timeout=20)
            latencies.append(entry["time"] - t0)
            log("plug %2d  %s  %.3f s" % (i + 1, udid, latencies[-1]))
            wait_until("phone listed", lambda: s.devices_shown() == 1, 10, interval=0.05)
            # Unplug and let the page forget the phone (its detach handling re-checks after 1 s).
            write_devices(s.scenario, [])
            wait_until("phone gone", lambda: s.devices_shown() == 0, 10, interval=0.05)
            time.sleep(0.3)
    floor = POLL_PERIOD + ident
    med = statistics.median(latencies)
    print()
    print("plug → ReadPhone over %d plugs: median %.3f s, min %.3f s, max %.3f s"
          % (len(latencies), med, min(latencies), max(latencies)))
    print("floor: watch poll period %.3f s + identity read of the fakes %.3f s = %.3f s" % (POLL_PERIOD, ident, floor))
    print("median / floor = %.2f; median − floor = %+.3f s; goal ≤ floor + 0.5 s = %.3f s: %s"
          % (med / floor, med - floor, floor + 0.5, "met" if med <= floor + 0.5 else "NOT met"))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except E2EError as e:
        print("e2e_bench: %s" % e, file=sys.stderr)
        sys.exit(1)
