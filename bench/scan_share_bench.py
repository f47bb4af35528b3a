#!/usr/bin/python3
"""devprobe's tool runs and threads under a request storm while a tool hangs (a benchmark, not a test).

`devprobe --daemon` over private copies of the `demo` scenario (three phones), sampled every 0.1 s for its
running fake tool processes and its threads:

  1. A hung listing (a wedged muxer: `idevice_id -l` never answers): refresh `list` requests at each rate
     of --rates for --seconds. Printed per rate: peak tool processes (goal <= phones + 1), peak threads
     (goal: flat as the rate grows), listing runs started, and tool processes still alive 1.5 s after the
     last answer (goal 0).
  2. A token storm: the XR's identity read hangs, and refresh `list` requests, each with a new token, come
     at the highest rate for --seconds. Printed: peak tool processes (goal <= phones + 1), peak threads,
     identity runs of the hung phone started.

  bench/scan_share_bench.py [--devprobe build/devprobe/devprobe] [--seconds 30] [--rates 2,10]
"""
import argparse
import os
import shutil
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import robust_bench as rb  # noqa: E402  (the scenario and daemon helpers)

PHONES = 3  # listed in the demo scenario


def tool_processes(sc, daemon_pid):
    """Live processes started with this scenario's FAKE_IDEVICE_DIR, the daemon itself left out."""
    return len([pid for pid in rb.fake_pids(sc) if pid != daemon_pid])


class Sampler:
    """Peak fake tool processes of a scenario and peak threads of a process, sampled every 0.1 s."""

    def __init__(self, sc, pid):
        self.sc, self.pid = sc, pid
        self.tools = self.threads = 0
        self.stop = threading.Event()
        self.th = threading.Thread(target=self._run, daemon=True)
        self.th.start()

    def _run(self):
        while not self.stop.wait(0.1):
            self.tools = max(self.tools, tool_processes(self.sc, self.pid))
            self.threads = max(self.threads, rb.proc_status(self.pid, "Threads"))

    def end(self):
        self.stop.set()
        self.th.join(5)


def storm(sc, seconds, rate, request):
    """Sends request(i) at `rate` per second for `seconds` to a daemon over `sc`; answers the sampler's peaks,
    the number of answers, and the tool processes left 1.5 s after the last answer."""
    d = rb.Daemon(sc)
    s = Sampler(sc, d.p.pid)
    sent = []
    try:
        start = time.monotonic()
        n = int(seconds * rate)
        for i in range(n):
            ident = "s%d" % i
            d.send(dict(request(i), id=ident))
            sent.append(ident)
            pause = start + (i + 1) / float(rate) - time.monotonic()
            if pause > 0:
                time.sleep(pause)
        answered = sum(1 for ident in sent if d.answer(ident, 60)[0] is not None)
        time.sleep(1.5)
        left = tool_processes(sc, d.p.pid)
    finally:
        s.end()
        d.end(timeout=60)
        d.kill()
    return s.tools, s.threads, answered, len(sent), left


def hung_listing(seconds, rates):
    print("1. hung listing (idevice_id -l never answers), refresh list requests for %.0f s" % seconds)
    for rate in rates:
        sc = rb.Scenario("demo")
        sc.write("idevice_id.delay", rb.NEVER + "\n")
        tools, threads, answered, sent, left = storm(
            sc, seconds, rate, lambda i: {"cmd": "list", "params": {"refresh": True}})
        runs = sum(1 for c in sc.calls() if c.get("argv", [])[:1] == ["idevice_id"])
        print("   %5.1f/s: peak tool processes %d (goal <= %d) %s; peak threads %d; listing runs started %d; "
              "answered %d/%d; tool processes alive 1.5 s after the last answer %d (goal 0) %s"
              % (rate, tools, PHONES + 1, rb.verdict(tools <= PHONES + 1), threads, runs, answered, sent, left,
                 rb.verdict(left == 0)))
        shutil.rmtree(sc.dir, ignore_errors=True)


def token_storm(seconds, rate):
    print("2. token storm: the XR's identity read hangs; refresh list at %.1f/s for %.0f s, a new token each"
          % (rate, seconds))
    sc = rb.Scenario("demo")
    sc.write("phones/%s/info.txt.delay" % rb.UXR, rb.NEVER + "\n")
    tools, threads, answered, sent, left = storm(
        sc, seconds, rate, lambda i: {"cmd": "list", "params": {"refresh": True}, "token": "tok-%d" % i})
    runs = sum(1 for c in sc.calls() if c.get("argv", []) == ["ideviceinfo", "-u", rb.UXR])
    print("   peak tool processes %d (goal <= %d) %s; peak threads %d; identity runs of the hung phone started %d; "
          "answered %d/%d" % (tools, PHONES + 1, rb.verdict(tools <= PHONES + 1), threads, runs, answered, sent))
    shutil.rmtree(sc.dir, ignore_errors=True)


def main(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--devprobe", default=os.path.join(rb.ROOT, "build", "devprobe", "devprobe"))
    p.add_argument("--seconds", type=float, default=30)
    p.add_argument("--rates", default="2,10", help="request rates per second of the hung-listing storm")
    a = p.parse_args(argv)
    rb.DEVPROBE = os.path.abspath(a.devprobe)
    rates = [float(r) for r in a.rates.split(",") if r]
    print("devprobe: %s" % rb.DEVPROBE)
    try:
        hung_listing(a.seconds, rates)
        token_storm(a.seconds, max(rates))
    finally:
        shutil.rmtree(rb.TMP, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
