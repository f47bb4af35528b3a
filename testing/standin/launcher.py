#!/usr/bin/python3 -S
"""Starts intake stand-ins for tests that cannot start a program of this machine themselves (the Windows
build's tests, which run under wine: a Windows program cannot start a Linux one with pipes).

    launcher.py serve <state file>    start in the background; prints nothing, writes {"url", "pid"} to the
                                      state file once listening; ends when `stop` is run or after --idle
                                      seconds without a request (default 1800: nothing is left running);
                                      a launcher still serving the same state file ends first
    launcher.py stop <state file>     ends the launcher and every stand-in it started

Routes (loopback only), JSON in and out:
    POST /start   {"args": ["--mode", "scripted", ...]}  → {"id": N, "url": "...", "tls_url": "..."|null}
                  a new stand-in (standin.py --port 0 --exit-on-stdin-eof <args>), as a test would start it
    POST /stop    {"id": N}                              → {}   ends that stand-in (its stdin is closed)
"""
import http.server, json, os, signal, subprocess, sys, threading, time

HERE = os.path.dirname(os.path.abspath(__file__))
STANDIN = os.path.join(HERE, "standin.py")


class Launcher:
    def __init__(self, idle):
        self.lock = threading.Lock()
        self.children = {}
        self.next_id = 1
        self.idle = idle
        self.last = time.monotonic()

    def start(self, args):
        if not isinstance(args, list) or not all(isinstance(a, str) for a in args):
            raise ValueError("args must be a list of texts")
        p = subprocess.Popen(["/usr/bin/python3", "-S", STANDIN, "--port", "0", "--exit-on-stdin-eof"] + args,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        url = tls = None
        deadline = time.monotonic() + 90  # only a hang takes this long, also on a loaded machine
        want_tls = "--tls-cert" in args
        while time.monotonic() < deadline and (url is None or (want_tls and tls is None)):
            line = p.stdout.readline().decode("utf-8", "replace")
            if not line:
                break
            if line.startswith("LISTENING_TLS "):
                tls = line.split(" ", 1)[1].strip()
            elif line.startswith("LISTENING "):
                url = line.split(" ", 1)[1].strip()
        if url is None:
            p.kill()
            p.wait()
            raise RuntimeError("stand-in did not start")
        # Later stdout lines (SMS codes) are read and dropped so the stand-in never blocks on a full pipe.
        threading.Thread(target=lambda: [None for _ in p.stdout], daemon=True).start()
        with self.lock:
            cid = self.next_id
            self.next_id += 1
            self.children[cid] = p
        return {"id": cid, "url": url, "tls_url": tls}

    def stop(self, cid):
        with self.lock:
            p = self.children.pop(cid, None)
        if p:
            self._end(p)
        return {}

    def stop_all(self):
        with self.lock:
            ps = list(self.children.values())
            self.children.clear()
        for p in ps:
            self._end(p)

    @staticmethod
    def _end(p):
        try:
            p.stdin.close()
            p.wait(timeout=3)
        except Exception:
            p.kill()
            p.wait()


def serve(state_file, idle):
    launcher = Launcher(idle)

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def do_POST(self):
            launcher.last = time.monotonic()
            try:
                n = int(self.headers.get("Content-Length") or 0)
                req = json.loads(self.rfile.read(n) or b"{}")
                if self.path == "/start":
                    ans = launcher.start(req.get("args", []))
                elif self.path == "/stop":
                    ans = launcher.stop(int(req.get("id", 0)))
                else:
                    self.send_error(404)
                    return
                code = 200
            except Exception as e:  # a bad request is answered, never ends the launcher
                ans, code = {"error": str(e)}, 400
            body = json.dumps(ans).encode()
            self.send_response(code)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True

    def finish(*_):
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, finish)

    def watchdog():
        while True:
            time.sleep(min(5.0, launcher.idle))
            if time.monotonic() - launcher.last > launcher.idle:
                finish()
                return

    threading.Thread(target=watchdog, daemon=True).start()
    me = {"url": "http://127.0.0.1:%d" % server.server_address[1], "pid": os.getpid()}
    tmp = "%s.%d.tmp" % (state_file, os.getpid())
    with open(tmp, "w") as f:
        json.dump(me, f)
    os.replace(tmp, state_file)
    try:
        server.serve_forever()
    finally:
        launcher.stop_all()
        release(state_file, me)


def release(state_file, me):
    """Removes the state file if it still names this launcher. A state file that names another launcher
    is that one's: a newer launcher takes a state file over only once the one it names has gone (`stop`
    waits for that), so while this launcher lives its state file changes hands to no one."""
    if read_state(state_file) == me:
        try:
            os.unlink(state_file)
        except FileNotFoundError:
            pass


def read_state(state_file):
    try:
        with open(state_file) as f:
            state = json.load(f)
    except (OSError, ValueError):
        return None
    return state if isinstance(state, dict) else None


def is_launcher(pid):
    """Whether `pid` is a live launcher (a state file left by a launcher that was killed may name a process
    that is not one, or one that has ended and waits to be reaped: its command line is empty)."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return os.path.basename(__file__).encode() in f.read()
    except OSError:
        return False


def stop(state_file, patience=15.0):
    """Ends the launcher named in the state file, if any, and returns once it has gone: after `patience`
    seconds (far more than a launcher takes to end its stand-ins, even on a loaded machine) it is killed,
    which ends its stand-ins too (their input closes with it). The fixtures that run `serve` and `stop`
    have a minute each."""
    state = read_state(state_file) or {}
    pid = state.get("pid")
    if not isinstance(pid, int) or pid <= 0 or pid == os.getpid() or not is_launcher(pid):
        return
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + patience
    while is_launcher(pid):
        if time.monotonic() > deadline:
            try:  # its stand-ins end by themselves when their stdin closes with it
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            deadline = float("inf")
        time.sleep(0.05)


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in ("serve", "stop"):
        sys.exit("usage: launcher.py serve|stop <state file> [--idle SECONDS]")
    state_file = os.path.abspath(sys.argv[2])
    if sys.argv[1] == "stop":
        stop(state_file)
        return
    idle = float(sys.argv[4]) if len(sys.argv) >= 5 and sys.argv[3] == "--idle" else 1800.0
    # A launcher still serving this state file (a setup run twice, or a run cut short) has ended when
    # `stop` returns; what is left is a stale file, replaced below.
    stop(state_file)
    try:
        os.unlink(state_file)
    except FileNotFoundError:
        pass
    child = os.fork()
    if child:  # the parent waits until the launcher listens (only a hang takes this long), then returns
        deadline = time.monotonic() + 40
        while time.monotonic() < deadline:
            if (read_state(state_file) or {}).get("pid") == child:
                return
            ended, status = os.waitpid(child, os.WNOHANG)
            if ended:
                sys.exit("launcher did not start (status %d)" % status)
            time.sleep(0.05)
        os.kill(child, signal.SIGKILL)
        sys.exit("launcher did not start")
    os.setsid()
    devnull = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(devnull, fd)
    serve(state_file, idle)
    os._exit(0)


if __name__ == "__main__":
    main()
