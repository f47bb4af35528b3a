#!/usr/bin/python3
"""devprobe's daemon under mixed load with token changes, a hung and a slow phone (a benchmark, not a test).

`devprobe --daemon --watch` over a private copy of the `demo` scenario: the XR's tool runs hang (every run
sleeps 30 s, past the 10 s tool deadline), the iPhone 12's take 0.5 s each, and a fourth phone is plugged
and unplugged every 0.5 s. For 20 s the benchmark sends 400 requests, one every 50 ms: a ping between
any two of list, refresh list, info/battery/storage for every phone and bad lines; every 10th request
carries a new token. Then its input ends. Printed, each beside its goal:

  - every request answered exactly once (bad lines included);
  - ping p50/p99/max under this load vs the p99 of pings to a daemon with no scan running, measured the
    same way in the same run (goal p99 <= 2x);
  - time from the end of the daemon's input to its exit (goal <= 20 s).

  bench/token_load_bench.py [--devprobe build/devprobe/devprobe] [--seconds 20] [--requests 400]
                            [--token-every 10]   (0: the same load without token changes, for comparison)
"""
import argparse
import json
import os
import shutil
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import robust_bench as rb  # noqa: E402  (the scenario and daemon helpers)

PLUGGED = "00008030-001A19E22E38802E"  # in the demo scenario's phones, not listed at first


def percentile(values, p):
    v = sorted(values)
    if not v:
        return float("nan")
    k = min(len(v) - 1, max(0, int(round(p / 100.0 * (len(v) - 1)))))
    return v[k]


class Daemon(rb.Daemon):
    """The benchmark's daemon, read in whole chunks: a line is timestamped when its chunk arrives (the
    unbuffered line iteration of the base class reads a byte per system call, which lags under load)."""

    def _read(self):
        fd = self.p.stdout.fileno()
        buf = b""
        while True:
            chunk = os.read(fd, 1 << 16)
            t = time.monotonic()
            if not chunk:
                break
            buf += chunk
            *lines, buf = buf.split(b"\n")
            for raw in lines:
                self.lines.put((t, json.loads(raw)))
        self.lines.put((time.monotonic(), None))

    def send(self, obj):
        """Writes one request; the time taken before the write, so no answer can precede it."""
        t = time.monotonic()
        self.p.stdin.write((json.dumps(obj) + "\n").encode())
        self.p.stdin.flush()
        return t


def collect(d):
    """Every line of the daemon until its output ends, with arrival times (a thread fills the list)."""
    got = []

    def run():
        while True:
            t, j = d.lines.get()
            if j is None:
                return
            got.append((t, j))

    th = threading.Thread(target=run, daemon=True)
    th.start()
    return got, th


def ping_floor(count, spacing):
    """Ping latencies of a daemon that runs no scan: the same scenario, pings only."""
    sc = rb.Scenario("demo")
    d = Daemon(sc)
    lat = []
    try:
        for i in range(count):
            t0 = d.send({"id": "f%d" % i, "cmd": "ping"})
            t, _ = d.answer("f%d" % i, 10)
            lat.append(t - t0 if t else float("inf"))
            time.sleep(spacing)
    finally:
        d.end()
    return lat


def load(seconds, requests, token_every=10):
    sc = rb.Scenario("demo")
    listed = [rb.U12, rb.UXR, rb.U13]
    sc.write("phones/%s/delay" % rb.UXR, "30\n")
    sc.write("phones/%s/delay" % rb.U12, "0.5\n")
    d = Daemon(sc, watch=True)
    got, reader = collect(d)

    stop = threading.Event()

    def plugger():
        plugged = False
        while not stop.wait(0.5):
            plugged = not plugged
            sc.set_devices(listed + ([PLUGGED] if plugged else []))

    plug = threading.Thread(target=plugger, daemon=True)
    plug.start()

    # A ping between any two other requests, so the pings sample the whole run.
    kinds = []
    others = [("list", None), ("refresh", None), ("bad", None)]
    for u in listed + [PLUGGED]:
        for cmd in ("info", "battery", "storage"):
            others.append((cmd, u))
    for k in others:
        kinds += [("ping", None), k]
    sent = {}  # id -> (kind, time)
    unparsable = set()  # ids of the lines sent as unreadable text (answered without an id)
    spacing = seconds / float(requests)
    start = time.monotonic()
    for i in range(requests):
        kind, udid = kinds[i % len(kinds)]
        ident = "r%d" % i
        req = {"id": ident, "cmd": kind}
        if kind == "refresh":
            req = {"id": ident, "cmd": "list", "params": {"refresh": True}}
        elif udid:
            req["udid"] = udid
        if token_every and i % token_every == token_every - 1:
            req["token"] = "tok-%d" % i
        if kind == "bad":
            if (i // len(kinds)) % 2 == 0:
                sent[ident] = (kind, time.monotonic())
                d.p.stdin.write(b"{not json\n")
                d.p.stdin.flush()
                unparsable.add(ident)
                continue
            req["cmd"] = "reboot"  # answered as an unknown command, under its id
        sent[ident] = (kind, d.send(req))
        pause = start + (i + 1) * spacing - time.monotonic()
        if pause > 0:
            time.sleep(pause)
    input_end = time.monotonic()
    d.p.stdin.close()
    try:
        code = d.p.wait(120)
    except Exception:
        d.kill()
        code = None
    exited = time.monotonic()
    stop.set()
    reader.join(10)

    answers = {}
    unnamed = 0
    for t, j in got:
        if "event" in j:
            continue
        ident = j.get("id", "")
        if ident == "":
            unnamed += 1
            continue
        answers.setdefault(ident, []).append((t, j))
    named = [i for i in sent if i not in unparsable]
    missing = [i for i in named if i not in answers]
    twice = [i for i, a in answers.items() if len(a) != 1]
    stray = [i for i in answers if i not in sent]
    pings = [answers[i][0][0] - t0 for i, (k, t0) in sent.items() if k == "ping" and i in answers]
    rb.shutil.rmtree(sc.dir, ignore_errors=True)
    return {
        "requests": len(sent), "missing": missing, "twice": twice, "stray": stray,
        "unnamed": unnamed, "bad_unparsable": len(unparsable), "pings": pings,
        "end": exited - input_end, "code": code, "lasted": input_end - start,
    }


def main(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--devprobe", default=os.path.join(rb.ROOT, "build", "devprobe", "devprobe"))
    p.add_argument("--seconds", type=float, default=20)
    p.add_argument("--requests", type=int, default=400)
    p.add_argument("--token-every", type=int, default=10, help="a new token on every Nth request (0: none)")
    a = p.parse_args(argv)
    rb.DEVPROBE = os.path.abspath(a.devprobe)
    print("devprobe: %s" % rb.DEVPROBE)
    try:
        floor = ping_floor(200, 0.1)
        r = load(a.seconds, a.requests, a.token_every)
    finally:
        shutil.rmtree(rb.TMP, ignore_errors=True)
    once = not r["missing"] and not r["twice"] and not r["stray"] and r["unnamed"] == r["bad_unparsable"]
    print("mixed load: %d requests over %.1f s, %s, XR hung, iPhone 12 slow, a phone plugged/unplugged every "
          "0.5 s" % (r["requests"], r["lasted"],
                     "a new token on every %dth" % a.token_every if a.token_every else "no token changes"))
    print("  answered exactly once: %s (missing %d, more than once %d, unknown ids %d, id-less answers %d for %d "
          "unreadable lines) %s" % (once, len(r["missing"]), len(r["twice"]), len(r["stray"]), r["unnamed"],
                                   r["bad_unparsable"], rb.verdict(once)))
    fp99 = percentile(floor, 99)
    ms = lambda s: s * 1000.0  # noqa: E731
    pp = r["pings"]
    print("  ping with no scan running: p50 %.2f ms, p99 %.2f ms (%d pings)"
          % (ms(statistics.median(floor)), ms(fp99), len(floor)))
    print("  ping under the load:       p50 %.2f ms, p99 %.2f ms, max %.2f ms (%d pings); p99 = %.2fx the floor's "
          "(goal <= 2x) %s" % (ms(statistics.median(pp)), ms(percentile(pp, 99)), ms(max(pp)), len(pp),
                               percentile(pp, 99) / fp99, rb.verdict(percentile(pp, 99) <= 2 * fp99)))
    print("  ping latencies (ms): %s" % " ".join("%.1f" % ms(x) for x in pp))
    if r["code"] is None:
        print("  daemon still running %.0f s after its input, killed (goal <= 20 s) MISSED" % r["end"])
    else:
        print("  daemon ended %.2f s after its input (exit code %s; goal <= 20 s) %s"
              % (r["end"], r["code"], rb.verdict(r["end"] <= 20 and r["code"] == 0)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
