#!/usr/bin/python3 -S
"""Fake devprobe for the desktop program's tests (see README.md in this folder).

Chosen through DEVPROBE_PATH. Logs every start (arguments, DEVPROBE_TOKEN, standard input) and, in daemon
mode, every input line with its time to FAKE_DEVPROBE_LOG (JSON lines), and answers from the script named by
FAKE_DEVPROBE_SCRIPT (a JSON file).
"""
import fcntl
import json
import os
import signal
import sys
import threading
import time

LOG = os.environ.get("FAKE_DEVPROBE_LOG")
SCRIPT = os.environ.get("FAKE_DEVPROBE_SCRIPT")
_log_lock = threading.Lock()


def now_ms():
    return int(time.time() * 1000)


def log(kind, **fields):
    if not LOG:
        return
    entry = {"t": now_ms(), "pid": os.getpid(), "kind": kind}
    entry.update(fields)
    data = (json.dumps(entry, ensure_ascii=False) + "\n").encode("utf-8", "surrogateescape")
    with _log_lock:
        try:
            fd = os.open(LOG, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
        except OSError:
            return  # the test's folder is gone
        try:
            os.write(fd, data)
        finally:
            os.close(fd)


def load_script():
    if not SCRIPT:
        return {}
    with open(SCRIPT, "r", encoding="utf-8") as f:
        return json.load(f)


def nth(rule, index):
    """A rule may be one spec or a list of specs (the n-th use takes the n-th; the last repeats)."""
    if isinstance(rule, list):
        if not rule:
            return None
        return rule[min(index, len(rule) - 1)]
    return rule


def daemon_index():
    """Counts daemon starts across processes (a counter file beside the log)."""
    if not LOG:
        return 0
    path = LOG + ".daemons"
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        raw = os.read(fd, 64)
        n = int(raw or b"0")
        os.lseek(fd, 0, os.SEEK_SET)
        os.ftruncate(fd, 0)
        os.write(fd, str(n + 1).encode())
        return n
    finally:
        os.close(fd)


def local_rfc3339():
    t = time.localtime()
    off = time.strftime("%z", t)
    off = "Z" if off in ("+0000", "-0000") else off[:3] + ":" + off[3:]
    return time.strftime("%Y-%m-%dT%H:%M:%S", t) + off


# ---------------------------------------------------------------------------------------------- one-shot


def oneshot(argv, script):
    stdin_data = b""
    try:
        stdin_data = sys.stdin.buffer.read()
    except Exception:
        pass
    log("start", mode="oneshot", argv=argv, token=os.environ.get("DEVPROBE_TOKEN"),
        stdin=stdin_data.decode("utf-8", "replace"))
    rule = None
    for r in script.get("oneshot", []):
        if "match" in r and r["match"] == argv:
            rule = r
            break
        if "prefix" in r and argv[: len(r["prefix"])] == r["prefix"]:
            rule = r
            break
    if rule is None:
        if argv[:1] == ["config"]:
            sys.exit(0)
        sys.stderr.write("fake devprobe: no scripted answer for %r\n" % (argv,))
        sys.exit(1)
    if rule.get("delay_ms"):
        time.sleep(rule["delay_ms"] / 1000.0)
    out = sys.stdout.buffer
    err = sys.stderr.buffer
    if "stderr_repeat" in rule:
        rep = rule["stderr_repeat"]
        chunk = rep["text"].encode()
        total = rep["count"]
        written = 0
        while written < total:
            n = min(65536, total - written)
            err.write((chunk * (n // len(chunk) + 1))[:n])
            written += n
        err.flush()
    if "stderr" in rule:
        err.write(rule["stderr"].encode())
        err.flush()
    if "stderr_hex" in rule:
        err.write(bytes.fromhex(rule["stderr_hex"]))
        err.flush()
    if "stdout" in rule:
        out.write(rule["stdout"].encode())
    if "stdout_json" in rule:
        out.write(json.dumps(rule["stdout_json"], ensure_ascii=False, indent=2).encode() + b"\n")
    if "stdout_hex" in rule:
        out.write(bytes.fromhex(rule["stdout_hex"]))
    out.flush()
    sys.exit(rule.get("exit", 0))


# ------------------------------------------------------------------------------------------------ daemon


class Daemon:
    def __init__(self, spec):
        self.spec = spec or {}
        self.out_lock = threading.Lock()
        self.counts = {}
        self.count_lock = threading.Lock()
        self.tasks = []
        self.answered = 0

    def write_raw(self, data):
        with self.out_lock:
            try:
                sys.stdout.buffer.write(data)
                sys.stdout.buffer.flush()
            except BrokenPipeError:
                pass

    def write_line(self, text):
        self.write_raw(text.encode("utf-8") + b"\n")

    def run_actions(self, actions):
        for a in actions:
            if "sleep_ms" in a:
                time.sleep(a["sleep_ms"] / 1000.0)
            elif "write" in a:
                self.write_line(a["write"])
            elif "write_hex" in a:
                self.write_raw(bytes.fromhex(a["write_hex"]))
            elif "event" in a:
                ev = {"event": a["event"], "timestamp": a.get("timestamp", local_rfc3339()), "data": a.get("data", {})}
                self.write_line(json.dumps(ev, ensure_ascii=False, separators=(",", ":")))
            elif "exit" in a:
                log("exit", code=a["exit"])
                os._exit(a["exit"])

    def default_data(self, req):
        cmd = req.get("cmd")
        phones = self.spec.get("phones", [])
        if cmd == "ping":
            return {"status": "ok", "version": "1.0.0", "timestamp": int(time.time())}
        if cmd == "list":
            return {"cached": False, "count": len(phones), "devices": phones, "timestamp": local_rfc3339()}
        if cmd == "battery":
            udid = req.get("udid")
            for p in phones:
                if udid in (None, "", p.get("udid")):
                    bat = self.spec.get("batteries", {}).get(p.get("udid"), {
                        "currentCapacity": 2815, "designCapacity": 3227, "fullChargeCapacity": 2815,
                        "healthPercentage": 87, "cycleCount": 412, "isCharging": False,
                        "chargingState": "Not Charging", "externalConnected": True})
                    return {"batteryInfo": bat, "deviceInfo": p, "timestamp": local_rfc3339()}
            return None
        return {}

    def handle(self, req, raw):
        cmd = req.get("cmd") if isinstance(req, dict) else None
        with self.count_lock:
            idx = self.counts.get(cmd, 0)
            self.counts[cmd] = idx + 1
        rule = nth(self.spec.get("replies", {}).get(cmd), idx) or {}
        mode = rule.get("mode", "reply")
        if mode == "exit":
            log("exit", code=rule.get("code", 0), reason="after " + str(cmd))
            os._exit(rule.get("code", 0))
        self.run_actions(rule.get("before", []))
        if rule.get("delay_ms"):
            time.sleep(rule["delay_ms"] / 1000.0)
        rid = req.get("id", "") if isinstance(req, dict) else ""
        if mode == "reply":
            if "data" in rule:
                resp = {"id": rid, "success": True, "data": rule["data"]}
            else:
                data = self.default_data(req)
                if data is None:
                    resp = {"id": rid, "success": False, "data": None, "error": "设备未找到"}
                else:
                    resp = {"id": rid, "success": True, "data": data}
            self.write_line(json.dumps(resp, ensure_ascii=False, separators=(",", ":")))
        elif mode == "raw":
            self.write_line(rule.get("line", "").replace("{id}", str(rid)))
        elif mode == "error":
            resp = {"id": rid, "success": False, "data": None}
            if "error" in rule:
                resp["error"] = rule["error"]
            self.write_line(json.dumps(resp, ensure_ascii=False, separators=(",", ":")))
        elif mode == "silent":
            pass
        self.run_actions(rule.get("after", []))
        with self.count_lock:
            self.answered += 1
            n = self.answered
        limit = self.spec.get("exit_after_requests")
        if limit is not None and n >= limit:
            time.sleep(0.05)
            log("exit", code=0, reason="exit_after_requests")
            os._exit(0)

    def run(self, argv):
        log("start", mode="daemon", argv=argv, token=os.environ.get("DEVPROBE_TOKEN"))
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(sig, lambda s, f: (log("signal", signal=s), os._exit(128 + s)))
        if self.spec.get("on_start"):
            t = threading.Thread(target=self.run_actions, args=(self.spec["on_start"],), daemon=True)
            t.start()
        stdin = sys.stdin.buffer
        while True:
            line = stdin.readline()
            if not line:
                log("eof")
                break
            text = line.decode("utf-8", "replace").rstrip("\r\n")
            log("input", line=text)
            try:
                req = json.loads(text)
            except ValueError:
                req = None
            if not isinstance(req, dict):
                self.write_line(json.dumps({"id": "", "success": False, "data": None, "error": "解析请求失败"},
                                           ensure_ascii=False, separators=(",", ":")))
                continue
            t = threading.Thread(target=self.handle, args=(req, text), daemon=True)
            t.start()
            self.tasks.append(t)
            if req.get("cmd") == "quit":
                break
        for t in self.tasks:
            t.join(timeout=5)
        time.sleep(0.1)
        log("exit", code=0, reason="end of input")
        os._exit(0)


def main():
    argv = sys.argv[1:]
    script = load_script()
    if "--daemon" in argv:
        daemons = script.get("daemons", [])
        idx = daemon_index()
        spec = nth(daemons, idx) if daemons else {}
        Daemon(spec).run(argv)
    else:
        oneshot(argv, script)


if __name__ == "__main__":
    main()
