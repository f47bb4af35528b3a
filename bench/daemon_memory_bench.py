#!/usr/bin/python3
"""devprobe's daemon memory through a burst of pipelined cached lists (a benchmark, not a test).

`devprobe --daemon --watch` over a private copy of the `demo` scenario (three phones). Once the watch poll
has announced the three phones (the list cache is filled), the benchmark writes --requests pipelined
`list` requests (all answered from the cache) while reading the answers as fast as it can, sampling the
daemon's /proc/<pid>/status every 5 ms. Printed, each beside its goal:

  - every request answered exactly once;
  - peak VmRSS during the burst and the kernel's VmHWM after it (goal <= 12 MB);
  - VmRSS --after seconds after the last answer (goal <= 10 MB).

  bench/daemon_memory_bench.py [--devprobe build/devprobe/devprobe] [--requests 10000] [--after 15]
                               [--bursts 1]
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


class Daemon(rb.Daemon):
    """The benchmark's daemon, its output read in whole chunks (the line iteration of the base class reads
    a byte per system call and would make the client the bottleneck)."""

    def _read(self):
        fd = self.p.stdout.fileno()
        buf = b""
        while True:
            chunk = os.read(fd, 1 << 16)
            if not chunk:
                break
            buf += chunk
            *lines, buf = buf.split(b"\n")
            for raw in lines:
                self.lines.put((0, rb.json.loads(raw)))
        self.lines.put((0, None))


def mb(kb):
    return kb / 1024.0


def burst(d, pid, tag, requests, after):
    peak = {"rss": 0, "threads": 0}
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak["rss"] = max(peak["rss"], rb.proc_status(pid, "VmRSS"))
            peak["threads"] = max(peak["threads"], rb.proc_status(pid, "Threads"))
            time.sleep(0.005)

    sampler = threading.Thread(target=sample)
    sampler.start()
    payload = "".join('{"id":"%s-%d","cmd":"list"}\n' % (tag, i) for i in range(requests)).encode()
    t0 = time.monotonic()
    writer = threading.Thread(target=lambda: (d.p.stdin.write(payload), d.p.stdin.flush()))
    writer.start()
    seen = set()
    cached = 0
    prefix = tag + "-"
    while len(seen) < requests:
        _, j = d.wait(lambda j: str(j.get("id", "")).startswith(prefix), 60)
        if j is None:
            break
        if j["id"] in seen:
            print("   answered twice: %s" % j["id"])
        seen.add(j["id"])
        cached += 1 if (j.get("data") or {}).get("cached") else 0
    secs = time.monotonic() - t0
    writer.join()
    done.set()
    sampler.join()
    hwm = rb.proc_status(pid, "VmHWM")
    time.sleep(after)
    later = rb.proc_status(pid, "VmRSS")
    print("   %s: %d/%d answered (%d from the cache) in %.2f s, %d threads at most" %
          (tag, len(seen), requests, cached, secs, peak["threads"]))
    print("      peak VmRSS %.1f MB, VmHWM %.1f MB (goal <= 12 MB) %s" %
          (mb(peak["rss"]), mb(hwm), rb.verdict(0 < peak["rss"] <= 12 * 1024 and hwm <= 12 * 1024)))
    print("      VmRSS %g s later %.1f MB (goal <= 10 MB) %s" %
          (after, mb(later), rb.verdict(0 < later <= 10 * 1024)))
    return len(seen) == requests


def main(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--devprobe", default=os.path.join(rb.ROOT, "build", "devprobe", "devprobe"))
    p.add_argument("--requests", type=int, default=10000)
    p.add_argument("--after", type=float, default=15)
    p.add_argument("--bursts", type=int, default=1)
    a = p.parse_args(argv)
    rb.DEVPROBE = os.path.abspath(a.devprobe)
    print("devprobe: %s" % rb.DEVPROBE)
    print("%d pipelined cached lists to --daemon --watch (three phones), read as fast as they come" % a.requests)
    sc = rb.Scenario("demo")
    d = Daemon(sc, watch=True)
    pid = d.p.pid
    ok = True
    try:
        for _ in range(PHONES):
            _, e = d.wait(lambda j: j.get("event") == "device_attached", 15)
            if e is None:
                print("   the phones were not announced")
                return 1
        time.sleep(1)
        print("   idle before: VmRSS %.1f MB, VmHWM %.1f MB" %
              (mb(rb.proc_status(pid, "VmRSS")), mb(rb.proc_status(pid, "VmHWM"))))
        for b in range(a.bursts):
            ok = burst(d, pid, "b%d" % (b + 1), a.requests, a.after) and ok
        t0 = time.monotonic()
        code = d.end(timeout=30)
        print("   exit %s, %.2f s after the end of input" % (code, time.monotonic() - t0))
    finally:
        d.kill()
        shutil.rmtree(rb.TMP, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
