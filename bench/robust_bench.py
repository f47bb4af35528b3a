#!/usr/bin/python3
"""devprobe with slow, hung, untrusted and flooding phones (a benchmark, not a test).

Runs the built devprobe over private copies of the fake libimobiledevice scenarios, with per-run delays
and failure modes, and prints each figure beside its goal and the floor it is measured against in the
same run:

  1. 8 concurrent refresh `list` requests, `idevice_id` slowed to 1 s: slowest answer vs one scan alone
     (goal <= 1.5x).
  2. `--daemon --watch` with one phone whose identity read never answers: refresh `list` (goal <= 11 s);
     `battery` for a healthy phone sent 1 s after one for the hung phone (goal <= 12 s).
  3. An untrusted phone plugged ("Pairing dialog response pending"): identity runs per watch poll for it
     (goal 1); plug -> `device_attached` of a healthy phone (goal <= 1 poll + 1 identity read + 0.5 s).
  4. No fake program left running after `list --timeout 2s` over a hung phone, and after the daemon's
     end of input and `quit` (ps).
  5. First `battery` of a new phone, every fake run taking 100 ms: vs the parallel shape
     (identity || battery domain -> registry) run directly (goal <= 1.1x).
  6. 10 000 pipelined cached `list` requests to `--daemon --watch`, twice: RSS at the peak (goal <= 40 MB)
     and 15 s after the last answer (goal <= 15 MB).
  7. `--daemon --watch` with three hung phones for --hung-seconds (default 120): running tool children
     at every sample (goal <= 3), threads and RSS flat; with a flooding identity program: RSS (<= 100 MB).

  bench/robust_bench.py [--devprobe build/devprobe/devprobe] [--hung-seconds 120] [--only 1,2,...]
"""
import argparse
import json
import os
import queue
import shutil
import statistics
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
U13 = "00008110-000A2D4C1E3B801E"
NEVER = "100000"  # seconds: a run that never answers within the benchmark

TMP = tempfile.mkdtemp(prefix="robust-bench-")
DEVPROBE = None


def verdict(ok):
    return "met" if ok else "MISSED"


# ---- scenarios and processes -------------------------------------------------------------------------

class Scenario:
    count = 0

    def __init__(self, template="demo", listed=None):
        Scenario.count += 1
        self.dir = os.path.join(TMP, "sc%d" % Scenario.count)
        subprocess.run([PYTHON, MAKE_SCENARIO, template, self.dir], check=True, stdout=subprocess.DEVNULL)
        self.home = os.path.join(TMP, "home%d" % Scenario.count)
        os.makedirs(self.home)
        if listed is not None:
            self.set_devices(listed)

    def phone(self, udid):
        return os.path.join(self.dir, "phones", udid)

    def write(self, rel, text):
        path = os.path.join(self.dir, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    def clone(self, from_udid, to_udid):
        shutil.copytree(self.phone(from_udid), self.phone(to_udid))

    def set_devices(self, udids):
        tmp = os.path.join(self.dir, "devices.bench")
        with open(tmp, "w") as f:
            f.write("".join(u + "\n" for u in udids))
        os.replace(tmp, os.path.join(self.dir, "devices"))

    def calls(self):
        try:
            with open(os.path.join(self.dir, "calls.log")) as f:
                return [json.loads(l) for l in f if l.strip()]
        except FileNotFoundError:
            return []

    def env(self, path_first=None):
        path = FAKE_BIN + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")
        if path_first:
            path = path_first + os.pathsep + path
        env = dict(os.environ, HOME=self.home, FAKE_IDEVICE_DIR=self.dir, PATH=path, LC_ALL="C.UTF-8")
        env.pop("DEVPROBE_TOKEN", None)
        return env


def fake_pids(scenario):
    """Pids of the live processes started with this scenario's FAKE_IDEVICE_DIR."""
    needle = ("FAKE_IDEVICE_DIR=" + scenario.dir).encode()
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                if needle in f.read().split(b"\0"):
                    found.append(int(pid))
        except OSError:
            pass
    return found


def fake_processes(scenario):
    """How many live processes were started with this scenario's FAKE_IDEVICE_DIR."""
    return len(fake_pids(scenario))


def proc_status(pid, key):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return -1


def children_of(pid):
    n = 0
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % p) as f:
                stat = f.read()
            if int(stat[stat.rindex(")") + 2:].split()[1]) == pid:
                n += 1
        except (OSError, ValueError):
            pass
    return n


class Daemon:
    """devprobe --daemon [--watch]; every output line is timestamped as it arrives."""

    def __init__(self, scenario, watch=False, path_first=None):
        args = [DEVPROBE, "--daemon"] + (["--watch"] if watch else [])
        self.p = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  env=scenario.env(path_first), bufsize=0)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.p.stdout:
            self.lines.put((time.monotonic(), json.loads(raw)))
        self.lines.put((time.monotonic(), None))

    def send(self, obj):
        self.p.stdin.write((json.dumps(obj) + "\n").encode())
        self.p.stdin.flush()
        return time.monotonic()

    def wait(self, pred, timeout):
        """First line (kept or new) that satisfies pred: (arrival time, line), or (None, None)."""
        for i, (t, j) in enumerate(self.seen):
            if pred(j):
                del self.seen[i]
                return t, j
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return None, None
            try:
                t, j = self.lines.get(timeout=left)
            except queue.Empty:
                return None, None
            if j is None:
                return None, None
            if pred(j):
                return t, j
            self.seen.append((t, j))

    def answer(self, ident, timeout=60):
        return self.wait(lambda j: j.get("id") == ident, timeout)

    def end(self, how="eof", timeout=20):
        if how == "quit":
            self.send({"id": "quit", "cmd": "quit"})
        self.p.stdin.close()
        try:
            return self.p.wait(timeout)
        except subprocess.TimeoutExpired:
            self.p.kill()
            return None

    def kill(self):
        if self.p.poll() is None:
            self.p.kill()
            self.p.wait()


def run_fake(scenario, *argv):
    t = time.monotonic()
    subprocess.run([os.path.join(FAKE_BIN, argv[0])] + list(argv[1:]), env=scenario.env(), check=False,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
    return time.monotonic() - t


# ---- 1 -----------------------------------------------------------------------------------------------

def concurrent_refresh():
    print("1. concurrent refresh lists (idevice_id slowed to 1 s, three phones)")
    sc = Scenario("demo")
    sc.write("idevice_id.delay", "1\n")
    d = Daemon(sc)
    try:
        t0 = d.send({"id": "alone", "cmd": "list", "params": {"refresh": True}})
        t, _ = d.answer("alone")
        alone = t - t0
        sent = {}
        for i in range(8):
            sent["c%d" % i] = d.send({"id": "c%d" % i, "cmd": "list", "params": {"refresh": True}})
        took = []
        for ident, t0 in sent.items():
            t, _ = d.answer(ident)
            took.append(t - t0 if t else float("inf"))
        slowest = max(took)
        print("   one scan alone %.2f s; 8 at once: fastest %.2f s, slowest %.2f s = %.2fx (goal <= 1.5x) %s"
              % (alone, min(took), slowest, slowest / alone, verdict(slowest <= 1.5 * alone)))
    finally:
        d.end()


# ---- 2 -----------------------------------------------------------------------------------------------

def hung_phone_in_watch():
    print("2. --daemon --watch, the iPhone 12's identity read never answers")
    sc = Scenario("demo", listed=[U12, UXR])
    sc.write("phones/%s/info.txt.delay" % U12, NEVER + "\n")
    d = Daemon(sc, watch=True)
    try:
        d.wait(lambda j: j.get("event") == "device_attached", 15)  # the XR
        time.sleep(0.5)
        t0 = d.send({"id": "r", "cmd": "list", "params": {"refresh": True}})
        t, j = d.answer("r")
        refresh = t - t0 if t else float("inf")
        print("   refresh list %.2f s (goal <= 11 s) %s; phones listed: %d"
              % (refresh, verdict(refresh <= 11), j["data"]["count"] if j and j.get("success") else -1))
        d.send({"id": "hung", "cmd": "battery", "udid": U12})
        time.sleep(1)
        t0 = d.send({"id": "ok", "cmd": "battery", "udid": UXR})
        t, j = d.answer("ok")
        healthy = t - t0 if t else float("inf")
        print("   battery of the healthy XR, sent 1 s after the hung phone's: %.2f s (goal <= 12 s) %s, success %s"
              % (healthy, verdict(healthy <= 12), j.get("success") if j else None))
        d.answer("hung", 30)
    finally:
        d.end()


# ---- 3 -----------------------------------------------------------------------------------------------

def untrusted_phone():
    print("3. an untrusted phone plugged (Pairing dialog response pending)")
    sc = Scenario("demo", listed=[U13])
    sc.write("phones/%s/fail" % U13, "pending\n")
    sc.set_devices([U13, UXR])
    ident = statistics.median([run_fake(sc, "ideviceinfo", "-u", UXR) for _ in range(9)])
    sc.set_devices([U13])
    d = Daemon(sc, watch=True)
    try:
        time.sleep(1.5)
        n0 = len(sc.calls())
        time.sleep(8)
        window = sc.calls()[n0:]
        polls = sum(1 for c in window if c["argv"][:2] == ["idevice_id", "-l"])
        runs = sum(1 for c in window if c["argv"] == ["ideviceinfo", "-u", U13])
        print("   identity runs for it: %d in %d polls = %.2f per poll (goal 1) %s"
              % (runs, polls, runs / max(polls, 1), verdict(polls > 0 and runs <= polls)))
        lat = []
        for _ in range(5):
            time.sleep(0.37 * (len(lat) + 1) % 1.0)  # plug at different phases of the poll
            t0 = time.monotonic()
            sc.set_devices([U13, UXR])
            t, _ = d.wait(lambda j: j.get("event") == "device_attached" and j["data"]["udid"] == UXR, 15)
            lat.append(t - t0 if t else float("inf"))
            sc.set_devices([U13])
            d.wait(lambda j: j.get("event") == "device_detached" and j["data"]["udid"] == UXR, 15)
        floor = 1.0 + ident
        print("   plug -> device_attached of a healthy phone: median %.2f s, max %.2f s; floor 1 poll + 1 identity "
              "read (%.3f s) = %.2f s; goal max <= floor + 0.5 s %s"
              % (statistics.median(lat), max(lat), ident, floor, verdict(max(lat) <= floor + 0.5)))
    finally:
        d.end()


# ---- 4 -----------------------------------------------------------------------------------------------

def leftovers():
    print("4. fake programs left running (ps), the iPhone 12's identity read hangs")
    sc = Scenario("iphone12")
    sc.write("phones/%s/info.txt.delay" % U12, NEVER + "\n")
    r = subprocess.run([DEVPROBE, "list", "--timeout", "2s"], env=sc.env(), stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)
    left = fake_processes(sc)
    print("   after `list --timeout 2s` (exit %d): %d left (goal 0) %s" % (r.returncode, left, verdict(left == 0)))
    for how in ("eof", "quit"):
        sc = Scenario("iphone12")
        sc.write("phones/%s/info.txt.delay" % U12, NEVER + "\n")
        d = Daemon(sc, watch=True)
        end = time.monotonic() + 10
        while time.monotonic() < end and not any(c["argv"][:1] == ["ideviceinfo"] for c in sc.calls()):
            time.sleep(0.05)
        code = d.end(how)
        left = fake_processes(sc)
        print("   after the watching daemon's %s (exit %s): %d left (goal 0) %s"
              % ("end of input" if how == "eof" else "quit", code, left, verdict(left == 0)))


# ---- 5 -----------------------------------------------------------------------------------------------

def first_battery():
    print("5. first battery of a new phone, every fake run 100 ms")
    sc = Scenario("iphone12")
    sc.write("delay", "0.1\n")
    # The shape run directly by one shell: identity in the background, domain then registry, wait.
    shape_script = ('"$0" -u "$1" >/dev/null & "$0" -u "$1" -q com.apple.mobile.battery >/dev/null; '
                    '"$2" -u "$1" ioregentry AppleSmartBattery >/dev/null; wait')
    # Shape and daemon taken in turns, so that a change of the machine's load touches both alike.
    shapes, took = [], []
    for _ in range(9):
        t0 = time.monotonic()
        subprocess.run(["/bin/sh", "-c", shape_script, os.path.join(FAKE_BIN, "ideviceinfo"), U12,
                        os.path.join(FAKE_BIN, "idevicediagnostics")], env=sc.env(), check=True, timeout=30)
        shapes.append(time.monotonic() - t0)
        d = Daemon(sc)
        try:
            d.send({"id": "p", "cmd": "ping"})
            d.answer("p")
            t0 = d.send({"id": "b", "cmd": "battery", "udid": U12})
            t, j = d.answer("b")
            took.append(t - t0 if t else float("inf"))
        finally:
            d.end()
    shape, first = statistics.median(shapes), statistics.median(took)
    print("   parallel shape %.3f s; first battery %.3f s (medians of 9, taken in turns) = %.2fx (goal <= 1.1x) %s"
          % (shape, first, first / shape, verdict(first <= 1.1 * shape)))


# ---- 6 -----------------------------------------------------------------------------------------------

def bursts():
    print("6. bursts of 10 000 pipelined cached lists (--daemon --watch, three phones)")
    sc = Scenario("demo")
    d = Daemon(sc, watch=True)
    pid = d.p.pid
    try:
        for _ in range(3):
            d.wait(lambda j: j.get("event") == "device_attached", 15)
        time.sleep(1)
        print("   idle RSS before: %.1f MB" % (proc_status(pid, "VmRSS") / 1024))
        for b in (1, 2):
            peak = {"rss": 0, "threads": 0}
            done = threading.Event()

            def sample():
                while not done.is_set():
                    peak["rss"] = max(peak["rss"], proc_status(pid, "VmRSS"))
                    peak["threads"] = max(peak["threads"], proc_status(pid, "Threads"))
                    time.sleep(0.005)

            sampler = threading.Thread(target=sample)
            sampler.start()
            payload = "".join('{"id":"b%d-%d","cmd":"list"}\n' % (b, i) for i in range(10000)).encode()
            t0 = time.monotonic()
            writer = threading.Thread(target=lambda: (d.p.stdin.write(payload), d.p.stdin.flush()))
            writer.start()
            got = 0
            while got < 10000:
                t, j = d.wait(lambda j: str(j.get("id", "")).startswith("b%d-" % b), 60)
                if j is None:
                    break
                got += 1
            secs = time.monotonic() - t0
            writer.join()
            done.set()
            sampler.join()
            time.sleep(15)
            after = proc_status(pid, "VmRSS")
            print("   burst %d: %d answers in %.2f s; peak RSS %.1f MB, %d threads (goal <= 40 MB %s); "
                  "15 s later %.1f MB (goal <= 15 MB %s)"
                  % (b, got, secs, peak["rss"] / 1024, peak["threads"], verdict(peak["rss"] <= 40 * 1024),
                     after / 1024, verdict(0 <= after <= 15 * 1024)))
    finally:
        d.end()


# ---- 7 -----------------------------------------------------------------------------------------------

def hung_phones_over_time(seconds):
    print("7. --daemon --watch for %d s with three phones whose identity read never answers" % seconds)
    sc = Scenario("demo")
    for u in (U12, UXR, U13):
        sc.write("phones/%s/info.txt.delay" % u, NEVER + "\n")
    watch_resources(sc, seconds, None, goal_children=3)

    print("   ... and with the iPhone 12's identity program flooding its output (%d s)" % (seconds // 2))
    sc = Scenario("demo", listed=[U12])
    wrap = os.path.join(TMP, "flood-bin")
    os.makedirs(wrap, exist_ok=True)
    with open(os.path.join(wrap, "ideviceinfo"), "w") as f:
        f.write('#!/bin/sh\n'
                '# The identity read of one phone floods its output; every other run is the fake\'s.\n'
                'if [ "$#" = 2 ] && [ "$1" = "-u" ] && [ "$2" = "%s" ]; then exec yes "DeviceName: %s"; fi\n'
                'exec "%s" "$@"\n' % (U12, "x" * 200, os.path.join(FAKE_BIN, "ideviceinfo")))
    os.chmod(os.path.join(wrap, "ideviceinfo"), 0o755)
    watch_resources(sc, seconds // 2, wrap, goal_rss_mb=100)


def watch_resources(sc, seconds, path_first, goal_children=None, goal_rss_mb=None):
    d = Daemon(sc, watch=True, path_first=path_first)
    pid = d.p.pid
    samples = []
    try:
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            samples.append((children_of(pid), proc_status(pid, "Threads"), proc_status(pid, "VmRSS")))
            time.sleep(0.5)
    finally:
        code = d.end()
    kids = [s[0] for s in samples]
    threads = [s[1] for s in samples]
    rss = [s[2] / 1024 for s in samples]
    third = max(len(samples) // 3, 1)
    print("   %d samples: tool children max %d%s; threads first third max %d, last third max %d; RSS first third "
          "max %.1f MB, last third max %.1f MB, overall max %.1f MB%s; left behind after end of input: %d"
          % (len(samples), max(kids),
             " (goal <= %d %s)" % (goal_children, verdict(max(kids) <= goal_children)) if goal_children else "",
             max(threads[:third]), max(threads[-third:]), max(rss[:third]), max(rss[-third:]), max(rss),
             " (goal <= %d MB %s)" % (goal_rss_mb, verdict(max(rss) <= goal_rss_mb)) if goal_rss_mb else "",
             fake_processes(sc)))


def main(argv):
    global DEVPROBE
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--devprobe", default=os.path.join(ROOT, "build", "devprobe", "devprobe"))
    p.add_argument("--hung-seconds", type=int, default=120)
    p.add_argument("--only", default="1,2,3,4,5,6,7")
    a = p.parse_args(argv)
    DEVPROBE = os.path.abspath(a.devprobe)
    only = set(a.only.split(","))
    print("devprobe: %s" % DEVPROBE)
    steps = [("1", concurrent_refresh), ("2", hung_phone_in_watch), ("3", untrusted_phone), ("4", leftovers),
             ("5", first_battery), ("6", bursts), ("7", lambda: hung_phones_over_time(a.hung_seconds))]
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
