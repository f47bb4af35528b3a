#!/usr/bin/python3
"""devprobe's daemon with one phone whose tool runs never answer (a benchmark, not a test).

Runs the built `devprobe --daemon` over private copies of the fake libimobiledevice scenarios ("demo":
three listed phones); every tool run about the iPhone 13 Pro sleeps far beyond the daemon's 10 s tool
deadline, so each of its warm-ups fails after that deadline. Prints each figure beside its goal and the
floor it is measured against in the same run:

  1. `info` and `battery` of a healthy phone (the XR) sent 0.5 s after a `battery` for the hung phone:
     answer times (goal <= 2 s each), beside the same two requests in a daemon with no hung request
     (the phone's own read time plus the daemon's overhead).
  2. 20 `info`/`battery` requests for the hung phone sent at once: the slowest answer (goal <= 12 s) and
     the identity runs started for it (one shared warm-up: goal 1).
  3. 600 requests over 20 s (`info`, `battery`, `storage`, `ping`; 2 % name the hung phone, the rest the
     two healthy phones), then end of input: the time from end of input to the daemon's exit with every
     answer written (goal <= 20 s), and the slowest healthy answer.

No `list`: a scan reads every listed phone, the hung one included, and is bounded by its own deadline.

  bench/pool_bench.py [--devprobe build/devprobe/devprobe] [--only 1,2,3] [--cap 120]
"""
import argparse
import json
import os
import queue
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The built fake programs (FAKE_IDEVICE_BIN; else those of the default build folder).
FAKE_BIN = os.environ.get("FAKE_IDEVICE_BIN") or os.path.join(ROOT, "build", "testing", "fake-idevice", "bin")
MAKE_SCENARIO = os.path.join(ROOT, "testing", "fake-idevice", "make-scenario")
PYTHON = "/usr/bin/python3"
U12 = "00008101-001C35A20E61002E"
UXR = "00008020-000E48D1372A802E"
HUNG = "00008110-000A2D4C1E3B801E"
NEVER = "100000"  # seconds: a run that never answers within the benchmark

TMP = tempfile.mkdtemp(prefix="pool-bench-")
DEVPROBE = None
CAP = 120.0  # longest wait for anything the old code may take minutes over


def verdict(ok):
    return "met" if ok else "MISSED"


def secs(x):
    return "%.2f s" % x if x is not None else "no answer within %.0f s" % CAP


class Scenario:
    count = 0

    def __init__(self, hung=True):
        Scenario.count += 1
        self.dir = os.path.join(TMP, "sc%d" % Scenario.count)
        subprocess.run([PYTHON, MAKE_SCENARIO, "demo", self.dir], check=True, stdout=subprocess.DEVNULL)
        self.home = os.path.join(TMP, "home%d" % Scenario.count)
        os.makedirs(self.home)
        if hung:
            with open(os.path.join(self.dir, "phones", HUNG, "delay"), "w") as f:
                f.write(NEVER + "\n")

    def identity_runs(self, udid):
        try:
            with open(os.path.join(self.dir, "calls.log")) as f:
                return sum(1 for l in f if l.strip() and json.loads(l)["argv"] == ["ideviceinfo", "-u", udid])
        except FileNotFoundError:
            return 0

    def env(self):
        path = FAKE_BIN + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")
        env = dict(os.environ, HOME=self.home, FAKE_IDEVICE_DIR=self.dir, PATH=path, LC_ALL="C.UTF-8")
        env.pop("DEVPROBE_TOKEN", None)
        return env


class Daemon:
    """devprobe --daemon; every answer is timestamped as it arrives."""

    def __init__(self, scenario):
        self.scenario = scenario
        self.p = subprocess.Popen([DEVPROBE, "--daemon"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, env=scenario.env(), bufsize=0)
        self.arrived = {}  # id -> (time, line)
        self.cv = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.p.stdout:
            t = time.monotonic()
            j = json.loads(raw)
            with self.cv:
                self.arrived[j.get("id")] = (t, j)
                self.cv.notify_all()

    def send(self, ident, cmd, udid=None):
        req = {"id": ident, "cmd": cmd}
        if udid:
            req["udid"] = udid
        self.p.stdin.write((json.dumps(req) + "\n").encode())
        self.p.stdin.flush()
        return time.monotonic()

    def answers(self, ids, timeout):
        """Arrival time and line of each id, waiting at most `timeout` for all of them."""
        end = time.monotonic() + timeout
        with self.cv:
            while not all(i in self.arrived for i in ids):
                left = end - time.monotonic()
                if left <= 0:
                    break
                self.cv.wait(left)
            return {i: self.arrived.get(i, (None, None)) for i in ids}

    def ping(self):
        self.send("ready", "ping")
        self.answers(["ready"], 10)

    def end(self, timeout):
        """Closes the input; seconds until the daemon exited, or None (then it is killed)."""
        t0 = time.monotonic()
        self.p.stdin.close()
        try:
            self.p.wait(timeout)
            took = time.monotonic() - t0
        except subprocess.TimeoutExpired:
            took = None
        self.kill()
        return took

    def kill(self):
        """Kills a daemon still running, and the fake runs it left behind (a killed daemon reaps none)."""
        if self.p.poll() is None:
            self.p.kill()
            self.p.wait()
        self.reader.join(5)
        for pid in fake_processes(self.scenario):
            try:
                os.kill(pid, 9)
            except OSError:
                pass


def fake_processes(scenario):
    """Pids of the live processes started with this scenario's FAKE_IDEVICE_DIR."""
    needle = ("FAKE_IDEVICE_DIR=" + scenario.dir).encode()
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                if needle in f.read().split(b"\0"):
                    found.append(int(pid))
        except OSError:
            pass
    return found


def took(sent, arrival):
    return arrival[0] - sent if arrival[0] is not None else None


# ---- 1 -----------------------------------------------------------------------------------------------

def healthy_beside_hung():
    print("1. info and battery of a healthy phone sent 0.5 s after a battery for the hung phone")
    floors = []
    for _ in range(3):
        d = Daemon(Scenario(hung=False))
        try:
            d.ping()
            t0 = d.send("i", "info", UXR)
            t1 = d.send("b", "battery", UXR)
            got = d.answers(["i", "b"], 30)
            floors.append(max(took(t0, got["i"]) or CAP, took(t1, got["b"]) or CAP))
        finally:
            d.end(30)
    floor = sorted(floors)[len(floors) // 2]
    d = Daemon(Scenario())
    try:
        d.ping()
        d.send("h", "battery", HUNG)
        time.sleep(0.5)
        t0 = d.send("i", "info", UXR)
        t1 = d.send("b", "battery", UXR)
        got = d.answers(["i", "b"], CAP)
        ti, tb = took(t0, got["i"]), took(t1, got["b"])
        ok = all(x is not None and x <= 2 for x in (ti, tb))
        success = all(got[k][1] and got[k][1].get("success") for k in ("i", "b"))
        print("   alone (no hung request, median of 3): %.2f s; beside the hung phone: info %s, battery %s "
              "(goal <= 2 s) %s; both succeeded: %s" % (floor, secs(ti), secs(tb), verdict(ok), success))
    finally:
        d.end(CAP)


# ---- 2 -----------------------------------------------------------------------------------------------

def twenty_for_the_hung_phone():
    print("2. 20 requests for the hung phone sent at once")
    sc = Scenario()
    d = Daemon(sc)
    try:
        d.ping()
        ids = ["h%d" % i for i in range(20)]
        t0 = time.monotonic()
        for i, ident in enumerate(ids):
            d.send(ident, "info" if i % 2 else "battery", HUNG)
        got = d.answers(ids, CAP)
        times = [t - t0 for t, _ in got.values() if t is not None]
        slowest = max(times) if len(times) == len(ids) else None
        failed = sum(1 for _, j in got.values() if j and not j.get("success"))
        runs = sc.identity_runs(HUNG)
        print("   answered %d of 20, slowest %s (goal <= 12 s) %s; all failed with the read error: %s; "
              "identity runs for it: %d (goal 1) %s"
              % (len(times), secs(slowest), verdict(slowest is not None and slowest <= 12), failed == 20,
                 runs, verdict(runs == 1)))
    finally:
        d.end(CAP)


# ---- 3 -----------------------------------------------------------------------------------------------

def mixed_run():
    print("3. 600 requests over 20 s, 2 % for the hung phone, then end of input")
    rnd = random.Random(27)
    plan = []
    hung_at = set(rnd.sample(range(600), 12))
    for i in range(600):
        if i in hung_at:
            plan.append(("m%d" % i, rnd.choice(["info", "battery"]), HUNG))
        else:
            cmd = rnd.choice(["info", "battery", "battery", "storage", "ping"])
            plan.append(("m%d" % i, cmd, None if cmd == "ping" else rnd.choice([U12, UXR])))
    d = Daemon(Scenario())
    try:
        d.ping()
        sent = {}
        t0 = time.monotonic()
        for n, (ident, cmd, udid) in enumerate(plan):
            delay = t0 + n * (20.0 / len(plan)) - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            sent[ident] = d.send(ident, cmd, udid)
        input_span = time.monotonic() - t0
        after = d.end(CAP)
        got = d.answers(list(sent), 1)
        answered = sum(1 for t, _ in got.values() if t is not None)

        def slowest(which):
            t = [got[i][0] - sent[i] for i, c, u in plan if which(c, u) and got[i][0] is not None]
            return secs(max(t)) if t else "-"

        print("   input over %.1f s; exit %s after end of input (goal <= 20 s) %s; answered %d of 600"
              % (input_span, secs(after), verdict(after is not None and after <= 20), answered))
        print("   slowest answers: healthy info/battery %s, healthy storage (reads the phone each time) %s, "
              "ping %s, hung phone %s"
              % (slowest(lambda c, u: c in ("info", "battery") and u != HUNG),
                 slowest(lambda c, u: c == "storage"), slowest(lambda c, u: c == "ping"),
                 slowest(lambda c, u: u == HUNG)))
    finally:
        d.kill()


def main(argv):
    global DEVPROBE, CAP
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--devprobe", default=os.path.join(ROOT, "build", "devprobe", "devprobe"))
    p.add_argument("--only", default="1,2,3")
    p.add_argument("--cap", type=float, default=CAP, help="longest wait for one step's answers (s)")
    a = p.parse_args(argv)
    DEVPROBE = os.path.abspath(a.devprobe)
    CAP = a.cap
    only = set(a.only.split(","))
    print("devprobe: %s" % DEVPROBE)
    steps = [("1", healthy_beside_hung), ("2", twenty_for_the_hung_phone), ("3", mixed_run)]
    try:
        for key, step in steps:
            if key in only:
                step()
                sys.stdout.flush()
    finally:
        shutil.rmtree(TMP, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
