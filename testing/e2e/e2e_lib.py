"""Runs the whole system for end-to-end tests, the demo's screenshot mode and the end-to-end benchmark.

A `Session` starts, in private temp folders and on ports chosen at run time:
  - the intake service stand-in (testing/standin) in stateful mode,
  - a virtual phone set: a copy of a fake-idevice scenario, the fakes first on PATH,
  - a virtual display (Xvfb, a free display number chosen by the server itself),
  - the real `brindova` window with the real `devprobe` (through testing/demo/devprobe-wrapper, so that
    its SKU lookups reach the stand-in), with the e2e agent (agent.js) injected through the test hook.

The agent talks to a small HTTP server here (`Driver`): the Python side sends one command at a time
(click, type, wait for an element, screenshot, call a native command ...) and gets its result.
Every process started here is ended when the session closes, also on failure.
Standard library only.
"""
import json
import os
import queue
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
TESTING = os.path.dirname(HERE)
ROOT = os.path.dirname(TESTING)
STANDIN = os.path.join(TESTING, "standin", "standin.py")
# The built fake programs (FAKE_IDEVICE_BIN, set by ctest; else those of the default build folder).
FAKE_BIN = os.environ.get("FAKE_IDEVICE_BIN") or os.path.join(ROOT, "build", "testing", "fake-idevice", "bin")
PLUG = os.path.join(TESTING, "fake-idevice", "plug")
UNPLUG = os.path.join(TESTING, "fake-idevice", "unplug")
SCENARIOS = os.path.join(TESTING, "scenarios")
WRAPPER = os.path.join(TESTING, "demo", "devprobe-wrapper")
AGENT_JS = os.path.join(HERE, "agent.js")
PYTHON = "/usr/bin/python3"  # Debian's own interpreter, never a version manager's shim on PATH

# The demo scenario's phones.
IPHONE12 = "00008101-001C35A20E61002E"
IPHONEXR = "00008020-000E48D1372A802E"
IPHONE13PRO = "00008110-000A2D4C1E3B801E"
IPHONE11 = "00008030-001A19E22E38802E"

TOKEN_OPERATIONS = ("ReadPhone", "QueryInboundRecord", "Inbound", "QueryCondition", "Remove", "QuerySku")


class E2EError(AssertionError):
    pass


def log(*parts):
    sys.stdout.write("[e2e %s] %s\n" % (time.strftime("%H:%M:%S"), " ".join(str(p) for p in parts)))
    sys.stdout.flush()


# How long a wait for something that must come may take (a page, an answer, a request, a process): only a
# hang takes this long, also on a heavily loaded machine.
WAIT = 120


def wait_until(what, predicate, timeout=WAIT, interval=0.1):
    """Polls `predicate` until it answers something truthy; raises E2EError after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            value = predicate()
            if value:
                return value
        except E2EError as e:
            last_error = e
        if time.monotonic() > deadline:
            raise E2EError("timed out after %.1f s waiting for %s%s"
                           % (timeout, what, "" if last_error is None else " (%s)" % last_error))
        time.sleep(interval)


# ---- processes ---------------------------------------------------------------------------------------

try:
    import ctypes
    _libc = ctypes.CDLL(None, use_errno=True)
except OSError:  # pragma: no cover
    _libc = None


def _die_with_parent():
    """In the child before exec: SIGKILL when the driver dies, even by SIGKILL (a ctest time-out)."""
    if _libc is not None:
        _libc.prctl(1, int(signal.SIGKILL), 0, 0, 0)  # PR_SET_PDEATHSIG


def _children_map():
    kids = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name, "rb") as f:
                stat = f.read().decode("utf-8", "replace")
            ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        kids.setdefault(ppid, []).append(int(name))
    return kids


def descendants(pid):
    """Pids of every living descendant of `pid`."""
    kids = _children_map()
    out, todo = [], [pid]
    while todo:
        for k in kids.get(todo.pop(), []):
            out.append(k)
            todo.append(k)
    return out


def cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return [a.decode("utf-8", "replace") for a in f.read().split(b"\0") if a]
    except OSError:
        return []


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            stat = f.read().decode("utf-8", "replace")
        return stat[stat.rindex(")") + 2] != "Z"
    except (OSError, ValueError, IndexError):
        return False


class Processes:
    """Every process this session started; `stop_all` ends them (process group, then stragglers)."""

    def __init__(self):
        self.procs = []  # (name, Popen)

    def add(self, name, proc):
        self.procs.append((name, proc))
        return proc

    def stop(self, proc, grace=3.0):
        if proc.poll() is not None:
            return
        family = descendants(proc.pid)
        for sig in (signal.SIGTERM, signal.SIGKILL):
            try:
                os.killpg(proc.pid, sig)
            except (ProcessLookupError, PermissionError):
                pass
            for pid in family:
                if alive(pid):
                    try:
                        os.kill(pid, sig)
                    except (ProcessLookupError, PermissionError):
                        pass
            try:
                proc.wait(timeout=grace)
                break
            except subprocess.TimeoutExpired:
                continue
        # Children in process groups of their own (the tool's daemons) end when their input closes;
        # give them a moment, then make sure.
        deadline = time.monotonic() + 2.0
        while time.monotonic() < deadline and any(alive(p) for p in family):
            time.sleep(0.05)
        for pid in family:
            if alive(pid):
                try:
                    os.kill(pid, signal.SIGKILL)
                except (ProcessLookupError, PermissionError):
                    pass

    def stop_all(self):
        for name, proc in reversed(self.procs):
            try:
                self.stop(proc)
            except Exception as e:  # never leave the rest running
                log("could not stop", name, e)
        self.procs = []


# ---- virtual display ---------------------------------------------------------------------------------

def start_xvfb(procs, width=1600, height=1000, timeout=60):
    xvfb = shutil.which("Xvfb")
    if not xvfb:
        raise E2EError("Xvfb is not installed (apt-get install xvfb)")
    r, w = os.pipe()
    proc = procs.add("Xvfb", subprocess.Popen(
        [xvfb, "-displayfd", str(w), "-screen", "0", "%dx%dx24" % (width, height), "-nolisten", "tcp",
         "-noreset"],
        pass_fds=(w,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        start_new_session=True, preexec_fn=_die_with_parent))
    os.close(w)
    buf = b""
    deadline = time.monotonic() + timeout
    try:
        while not buf.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or proc.poll() is not None:
                raise E2EError("Xvfb did not report its display")
            ready, _, _ = select.select([r], [], [], left)
            if ready:
                chunk = os.read(r, 64)
                if not chunk:
                    raise E2EError("Xvfb closed its display pipe")
                buf += chunk
    finally:
        os.close(r)
    return ":" + buf.decode().strip()


# ---- intake service stand-in -------------------------------------------------------------------------

class Standin:
    def __init__(self, procs, folder, seed=True, sms_code=None):
        args = [PYTHON, "-S", "-B", STANDIN, "--port", "0", "--mode", "stateful", "--exit-on-stdin-eof",
                "--log", os.path.join(folder, "standin-requests.jsonl")]
        if seed:
            args.append("--seed")
        if sms_code:
            args += ["--sms-code", sms_code]
        self.stderr = open(os.path.join(folder, "standin.stderr"), "wb")
        self.proc = procs.add("standin", subprocess.Popen(
            args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr,
            start_new_session=True, preexec_fn=_die_with_parent))
        self.sms = queue.Queue()
        self.url = None
        got_url = threading.Event()

        def read():
            for raw in self.proc.stdout:
                line = raw.decode("utf-8", "replace").rstrip("\n")
                if line.startswith("LISTENING "):
                    self.url = line.split(" ", 1)[1].strip()
                    got_url.set()
                elif line.startswith("SMS "):
                    parts = line.split()
                    if len(parts) == 3:
                        self.sms.put((parts[1], parts[2]))
        threading.Thread(target=read, daemon=True).start()
        if not got_url.wait(WAIT):
            raise E2EError("the stand-in did not start (see %s)" % self.stderr.name)

    def _get(self, path):
        with urllib.request.urlopen(self.url + path, timeout=WAIT) as r:
            return json.loads(r.read().decode("utf-8"))

    def requests(self):
        """The request log, each entry with `op` (the operation name, or the path) added."""
        out = []
        for e in self._get("/__control/log"):
            m = re.search(r"/wexlo/api/lurmo/desktop/([A-Za-z]+)$", e.get("path", ""))
            e["op"] = m.group(1) if m else e.get("path", "")
            out.append(e)
        return out

    def state(self):
        return self._get("/__control/state")

    def script(self, operation, responses):
        """Queues scripted answers for the next requests of an operation (see testing/standin)."""
        body = json.dumps({"operation": operation, "responses": responses}).encode("utf-8")
        req = urllib.request.Request(self.url + "/__control/script", data=body, method="POST",
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=WAIT) as r:
            return json.loads(r.read().decode("utf-8"))

    def ops(self, op, since=0.0):
        return [e for e in self.requests() if e["op"] == op and e["time"] >= since]

    def sms_code(self, mobile, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while True:
            try:
                m, code = self.sms.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                raise E2EError("no SMS line from the stand-in for %s" % mobile)
            if m == mobile:
                return code

    def wait_read_phone(self, udid, since=0.0, timeout=WAIT):
        return wait_until("ReadPhone of %s" % udid,
                          lambda: [e for e in self.ops("ReadPhone", since) if e["form"].get("udid") == udid],
                          timeout)[0]


# ---- the driver the injected agent talks to ----------------------------------------------------------

class Driver:
    def __init__(self):
        self.commands = queue.Queue()
        self.results = {}
        self.cond = threading.Condition()
        self.hellos = 0
        self.next_id = 0
        driver = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def _send(self, status, body):
                data = json.dumps(body).encode("utf-8")
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Access-Control-Allow-Headers", "*")
                self.send_header("Cache-Control", "no-store")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_OPTIONS(self):
                self._send(200, {})

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                raw = self.rfile.read(length) if length else b"{}"
                try:
                    result = json.loads(raw.decode("utf-8") or "{}")
                except ValueError:
                    result = {}
                with driver.cond:
                    if result.get("hello"):
                        driver.hellos += 1
                        log("agent connected from", result.get("href"))
                    elif "id" in result:
                        driver.results[result["id"]] = result
                    driver.cond.notify_all()
                try:
                    cmd = driver.commands.get(timeout=5)
                except queue.Empty:
                    cmd = {"op": "noop"}
                self._send(200, cmd)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def wait_agent(self, timeout, check=None):
        with self.cond:
            deadline = time.monotonic() + timeout
            while self.hellos == 0:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise E2EError("the injected agent never reached the driver")
                self.cond.wait(min(left, 0.5))
                if check:
                    check()

    def call(self, op, timeout=WAIT, **args):
        with self.cond:
            self.next_id += 1
            cid = self.next_id
        # The agent's own waits (for an element) end with the driver's.
        self.commands.put({"id": cid, "op": op, "args": args, "timeoutMs": int(timeout * 1000)})
        deadline = time.monotonic() + timeout + 6  # the agent may be parked in a 5 s poll
        with self.cond:
            while cid not in self.results:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise E2EError("agent gave no answer to %s %s" % (op, json.dumps(args, ensure_ascii=False)))
                self.cond.wait(left)
            result = self.results.pop(cid)
        if not result.get("ok"):
            raise E2EError("%s failed: %s" % (op, result.get("error")))
        return result.get("value")

    def close(self):
        try:
            self.commands.put({"op": "stop"})
            self.server.shutdown()
            self.server.server_close()
        except Exception:
            pass


# ---- scenario oracle ---------------------------------------------------------------------------------

def identity_map(text):
    """The tool's flat reading of `ideviceinfo` output: every line trimmed, the later key wins."""
    out = {}
    for line in text.split("\n"):
        line = line.strip()
        i = line.find(":")
        if i <= 0:
            continue
        out[line[:i].strip()] = line[i + 1:].strip()
    return out


def registry_map(text):
    """Flat reading of an `idevicediagnostics ioregentry` property list (nested keys merged)."""
    out, pending = {}, None
    for line in text.split("\n"):
        line = line.strip()
        m = re.match(r"<key>(.+?)</key>", line)
        if m:
            pending = m.group(1)
            continue
        if pending is None:
            continue
        m = re.match(r"<(integer|real|string)>(.+?)</\1>", line)
        if m:
            kind, val = m.groups()
            if kind == "integer":
                n = re.match(r"\s*([+-]?\d+)", val)
                out[pending] = int(n.group(1)) if n else 0
            elif kind == "real":
                try:
                    out[pending] = float(val)
                except ValueError:
                    out[pending] = 0.0
            else:
                out[pending] = val
            pending = None
        elif line.startswith("<true/>") or line.startswith("<false/>"):
            out[pending] = line.startswith("<true/>")
            pending = None
    return out


def gasgauge_map(text):
    out, inside, depth, pending = {}, False, 0, None
    for line in text.split("\n"):
        line = line.strip()
        if "<key>GasGauge</key>" in line:
            inside = True
            continue
        if not inside:
            continue
        if "<dict>" in line:
            depth += 1
        elif "</dict>" in line:
            if depth == 1:
                break
            depth -= 1
        elif re.search(r"<key>(.*?)</key>", line):
            k = re.search(r"<key>(.*?)</key>", line).group(1)
            pending = k or None
        elif pending is not None:
            m = re.search(r"<integer>(-?)(\d*)", line)
            if m and "</integer>" in line:
                out[pending] = int(m.group(2) or "0") * (-1 if m.group(1) else 1)
                pending = None
                continue
            m = re.search(r"<real>([^<]+)</real>", line)
            if m:
                out[pending] = float(m.group(1))
                pending = None
    return out


def _number(v):
    if isinstance(v, bool):
        return 0
    if isinstance(v, int):
        return v
    if isinstance(v, float):
        return int(v)
    return 0


def _int_or_text(v):
    if isinstance(v, bool):
        return 0
    if isinstance(v, int):
        return v
    if isinstance(v, str):
        m = re.match(r"(-?)(\d*)", v.strip())
        return int(m.group(2) or "0") * (-1 if m.group(1) else 1)
    return 0


def battery_health(folder):
    """(health percentage, cycle count) of one scenario phone, by the tool's merging rules."""
    def read(name):
        try:
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                return f.read()
        except OSError:
            return None

    domain_text = read("q_com.apple.mobile.battery.txt")
    if domain_text is None:
        return 0, 0  # unreadable battery: the record is "unknown"
    domain = identity_map(domain_text)
    cycle = design = full = 0
    reg_text = read("ioreg_AppleSmartBattery.xml")
    if reg_text is not None:
        reg = registry_map(reg_text)
        cycle = _number(reg.get("CycleCount"))
        design = _number(reg.get("DesignCapacity"))
        full = _number(reg.get("NominalChargeCapacity"))
        if not full:
            full = _number(reg.get("FullChargeCapacity"))
        if not full and _number(reg.get("MaxCapacity")) > 100:
            full = _number(reg.get("MaxCapacity"))
    if not cycle or not design:
        gg_text = read("diag_GasGauge.xml")
        if gg_text is not None:
            gg = gasgauge_map(gg_text)
            if not cycle:
                cycle = _number(gg.get("CycleCount"))
            if "DesignCapacity" in gg:
                design = _number(gg["DesignCapacity"])
            if not full:
                for k in ("NominalChargeCapacity", "FullChargeCapacity", "MaximumCapacity",
                          "EffectiveCapacity", "AdjustedCapacity"):
                    if k in gg:
                        if _number(gg[k]) > 1000:
                            full = _number(gg[k])
                        break
    # Domain values (texts in the fake's output).
    current = _int_or_text(domain.get("BatteryCurrentCapacity", ""))
    if not design:
        design = _int_or_text(domain.get("BatteryDesignCapacity", ""))
    if not full:
        for k in ("BatteryFullChargeCapacity", "FullChargeCapacity", "FullChargeCapacitymAh", "MaximumCapacity"):
            if _int_or_text(domain.get(k, "")) > 1000:
                full = _int_or_text(domain[k])
                break
    if not cycle:
        cycle = _int_or_text(domain.get("BatteryCycleCount", ""))
    if design >= 1 and full >= 1:
        pct = full / design * 100
        health = min(100.0, float(int(pct + 0.5)))
    elif cycle >= 1:
        c = float(cycle)
        if c <= 100:
            health = 100.0
        elif c <= 300:
            health = 95 - 0.05 * (c - 100)
        elif c <= 500:
            health = 90 - 0.05 * (c - 300)
        elif c <= 800:
            health = 80 - 0.033 * (c - 500)
        else:
            health = max(50.0, 70 - 0.02 * (c - 800))
    else:
        health = 100.0 if current == 100 else 0.0
    return health, cycle


def js_number_text(x):
    """How the page writes a number as text (String(n)); empty for 0."""
    if not x:
        return ""
    if float(x).is_integer():
        return str(int(x))
    return repr(float(x))


def load_sku_table():
    import importlib.util
    spec = importlib.util.spec_from_file_location("e2e_standin_module", STANDIN)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod.SKU_TABLE


def expected_read_phone(scenario_dir, udid):
    """The 14 fields of ReadPhone (all but read_time) that the phone's fake outputs call for."""
    folder = os.path.join(scenario_dir, "phones", udid)
    with open(os.path.join(folder, "info.txt"), encoding="utf-8") as f:
        ident = identity_map(f.read())
    model = ident.get("ModelNumber", "")
    sku = ""
    for key, row in load_sku_table().items():  # the tool asks with the bare model number
        if key.split(" ")[0] == model:
            sku = row["sku_id"]
            break
    if "fm-activation-locked" in ident:
        lock = {"WUVT": "有锁", "YES": "有锁", "Tk8=": "无锁", "NO": "无锁"}.get(
            ident["fm-activation-locked"], ident["fm-activation-locked"])
    else:
        lock = ident.get("ActivationState", "")
    id_lock = lock if lock in ("有锁", "无锁") else ("有锁" if lock == "Activated" else "无锁")
    health, cycles = battery_health(folder)
    return {
        "sku_id": sku,
        "serial_number": ident.get("SerialNumber", ""),
        "imei1": ident.get("InternationalMobileEquipmentIdentity", ""),
        "model_type": ident.get("ProductType", ""),
        "system_version": ident.get("ProductVersion", ""),
        "battery_health": js_number_text(health),
        "charge_count": js_number_text(cycles),
        "sales_model": model,
        "ecid": ident.get("UniqueChipID", ""),
        "udid": udid,
        "jailbreak_status": "false",
        "activation_status": "已激活" if ident.get("ActivationState") == "Activated" else "未激活",
        "id_lock_status": id_lock,
        "sales_region": ident.get("RegionInfo", ""),
    }


def device_name(scenario_dir, udid):
    with open(os.path.join(scenario_dir, "phones", udid, "info.txt"), encoding="utf-8") as f:
        return identity_map(f.read()).get("DeviceName", udid)


READ_PHONE_FIELDS = ("sku_id", "serial_number", "imei1", "model_type", "system_version", "battery_health",
                     "charge_count", "sales_model", "ecid", "udid", "jailbreak_status", "activation_status",
                     "id_lock_status", "sales_region", "read_time")


def check_read_phone(entry, scenario_dir, udid):
    form = entry["form"]
    want = expected_read_phone(scenario_dir, udid)
    problems = []
    if sorted(k for k in form if k != "token") != sorted(READ_PHONE_FIELDS):
        problems.append("fields %s" % sorted(form))
    for k, v in want.items():
        if form.get(k) != v:
            problems.append("%s: sent %r, the phone says %r" % (k, form.get(k), v))
    read_time = form.get("read_time", "")
    if not re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", read_time):
        problems.append("read_time %r" % read_time)
    else:
        t = time.mktime(time.strptime(read_time, "%Y-%m-%d %H:%M:%S"))
        if abs(t - entry["time"]) > 120:
            problems.append("read_time %r is far from the request's arrival" % read_time)
    if problems:
        raise E2EError("ReadPhone of %s does not match its phone: %s" % (udid, "; ".join(problems)))
    return want


# ---- the session -------------------------------------------------------------------------------------

class Session:
    """One run of the whole system. Use as a context manager."""

    def __init__(self, name, brindova, devprobe, screenshots, scenario="demo", plugged=(), seed=True,
                 sms_code=None, keep=False):
        self.name = name
        self.brindova = os.path.abspath(brindova)
        self.devprobe = os.path.abspath(devprobe)
        self.shots_dir = os.path.join(os.path.abspath(screenshots), name)
        self.scenario_name = scenario
        self.plugged = list(plugged)
        self.seed = seed
        self.sms_code_fixed = sms_code
        self.keep = keep
        self.procs = Processes()
        self.driver = None
        self.app = None
        self.test_lines = []
        self.shot_no = 0

    # -- set-up ---------------------------------------------------------------------------------------
    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self.__exit__(*sys.exc_info())
            raise
        return self

    def _start(self):
        for path, what in ((self.brindova, "brindova"), (self.devprobe, "devprobe")):
            if not os.access(path, os.X_OK):
                raise E2EError("%s is not built: %s" % (what, path))
        self.tmp = tempfile.mkdtemp(prefix="brindova-e2e-%s-" % self.name)
        os.makedirs(self.shots_dir, exist_ok=True)
        for old in os.listdir(self.shots_dir):
            if old.endswith(".png"):
                os.unlink(os.path.join(self.shots_dir, old))
        self.home = os.path.join(self.tmp, "home")
        self.data = os.path.join(self.tmp, "data")
        self.runtime = os.path.join(self.tmp, "runtime")
        self.workdir = os.path.join(self.tmp, "w", "x", "y")  # no stray .env above it
        for d in (self.home, self.data, self.runtime, self.workdir):
            os.makedirs(d, mode=0o700, exist_ok=True)
        # Virtual phones: a copy of the scenario with exactly the wanted phones listed.
        self.scenario = os.path.join(self.tmp, "phones")
        src = self.scenario_name if os.path.isabs(self.scenario_name) else os.path.join(SCENARIOS, self.scenario_name)
        shutil.copytree(src, self.scenario, symlinks=True)
        with open(os.path.join(self.scenario, "devices"), "w") as f:
            f.write("".join(u + "\n" for u in self.plugged))
        self.standin = Standin(self.procs, self.tmp, seed=self.seed, sms_code=self.sms_code_fixed)
        log("stand-in at", self.standin.url)
        self.display = start_xvfb(self.procs)
        log("display", self.display)
        self.driver = Driver()
        agent = os.path.join(self.tmp, "agent.js")
        with open(AGENT_JS, encoding="utf-8") as f:
            text = f.read().replace("__E2E_DRIVER_URL__", self.driver.url)
        with open(agent, "w", encoding="utf-8") as f:
            f.write(text)
        self.start_app(agent)

    def app_env(self, test_script):
        env = {k: v for k, v in os.environ.items()
               if k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")
               and not k.startswith(("API_", "BRINDOVA_", "DEVPROBE", "WAYLAND"))}
        env.update({
            "HOME": self.home,
            "XDG_DATA_HOME": self.data,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_RUNTIME_DIR": self.runtime,
            "DISPLAY": self.display,
            "GDK_BACKEND": "x11",
            "NO_AT_BRIDGE": "1",
            "LANG": "C.UTF-8",
            "LC_ALL": "C.UTF-8",
            "PATH": FAKE_BIN + os.pathsep + env.get("PATH", "/usr/bin:/bin"),
            "FAKE_IDEVICE_DIR": self.scenario,
            # The phones' muxer is the fakes' (the scenario's `usbmuxd` file): never one running on
            # this machine. Where the tool looks at the muxer's socket, it finds none.
            "USBMUXD_SOCKET_ADDRESS": "UNIX:" + os.path.join(self.tmp, "no-usbmuxd"),
            "DEVPROBE_PATH": WRAPPER,
            "BRINDOVA_DEMO_DEVPROBE": self.devprobe,
            "BRINDOVA_DEMO_SKU_HOST": self.standin.url,
            "API_ENV": "prod",
            "API_PROD_BASE_URL": self.standin.url,
            "API_TIMEOUT": str(WAIT),  # answers are waited for; the shipped 10 s could run out under load
            "BRINDOVA_TEST_SCRIPT": test_script,
        })
        return env

    def start_app(self, test_script):
        self.app_stdout = open(os.path.join(self.tmp, "brindova.stdout"), "ab")
        self.app_stderr = open(os.path.join(self.tmp, "brindova.stderr"), "ab")
        self.app = self.procs.add("brindova", subprocess.Popen(
            [self.brindova], cwd=self.workdir, env=self.app_env(test_script), stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=self.app_stderr, start_new_session=True, preexec_fn=_die_with_parent))
        app = self.app

        def read():
            for raw in app.stdout:
                self.app_stdout.write(raw)
                self.app_stdout.flush()
                line = raw.decode("utf-8", "replace").rstrip("\n")
                if line.startswith("TEST"):
                    self.test_lines.append(line)
                    log("page:", line)
        threading.Thread(target=read, daemon=True).start()

        def check():
            if app.poll() is not None:
                raise E2EError("brindova exited with %s before the page came up; stderr:\n%s"
                               % (app.returncode, self.tail(self.app_stderr.name)))
        self.driver.wait_agent(WAIT, check)

    # -- tear-down ------------------------------------------------------------------------------------
    def __exit__(self, kind, value, tb):
        if kind is not None and self.driver is not None and self.app is not None and self.app.poll() is None:
            try:
                self.shot("failure", timeout=5)
            except Exception:
                pass
        if self.driver is not None:
            self.driver.close()
        self.procs.stop_all()
        if kind is not None and getattr(self, "tmp", None):
            log("run folder kept for inspection:", self.tmp)
            for name in ("brindova.stderr", "standin.stderr"):
                path = os.path.join(self.tmp, name)
                if os.path.exists(path):
                    log("---- last lines of", name)
                    sys.stdout.write(self.tail(path, 60))
        elif getattr(self, "tmp", None) and not self.keep:
            shutil.rmtree(self.tmp, ignore_errors=True)
        return False

    @staticmethod
    def tail(path, lines=40):
        try:
            with open(path, "rb") as f:
                data = f.read().decode("utf-8", "replace").splitlines()
            return "\n".join(data[-lines:]) + "\n"
        except OSError:
            return ""

    # -- actions --------------------------------------------------------------------------------------
    def ui(self, op, timeout=WAIT, **args):
        if self.app.poll() is not None:
            raise E2EError("brindova has exited with %s" % self.app.returncode)
        return self.driver.call(op, timeout=timeout, **args)

    def shot(self, label, timeout=WAIT):
        self.shot_no += 1
        path = os.path.join(self.shots_dir, "%02d-%s.png" % (self.shot_no, label))
        self.ui("screenshot", timeout=timeout, path=path)
        wait_until("screenshot %s" % path, lambda: os.path.exists(path) and os.path.getsize(path) > 0)
        log("screenshot:", path)
        return path

    def plug(self, udid):
        subprocess.run([PYTHON, "-S", PLUG, self.scenario, udid], check=True, timeout=WAIT)
        log("plugged", udid)
        return time.time()

    def unplug(self, udid):
        subprocess.run([PYTHON, "-S", UNPLUG, self.scenario, udid], check=True, timeout=WAIT)
        log("unplugged", udid)
        return time.time()

    def calls(self):
        try:
            with open(os.path.join(self.scenario, "calls.log"), encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.strip()]
        except OSError:
            return []

    def toast(self, text, timeout=WAIT, kind=None):
        def seen():
            got = self.ui("toasts")
            return [t for t in got["seen"] if text in t["text"] and (kind is None or t["type"] == kind)]
        return wait_until("toast %r" % text, seen, timeout, interval=0.2)[0]

    def login(self, mobile="13800138000"):
        """Logs in through the login page with the code the stand-in sends by SMS."""
        self.ui("wait", selector='[data-testid="login-page"]')
        self.ui("type", selector='input[aria-label="手机号"]', value=mobile)
        self.ui("click", selector='[data-testid="send-code"]')
        code = self.standin.sms_code(mobile)
        log("SMS code", code)
        self.ui("type", selector='input[aria-label="验证码"]', value=code)
        self.ui("click", selector='[data-testid="login-page"] button[type="submit"]')
        self.ui("wait", selector='[data-testid="main-page"], [data-testid="landing-page"]')
        return code

    def token(self, mobile="13800138000"):
        toks = [t for t in self.standin.state()["tokens"] if t["mobile"] == mobile]
        if not toks:
            raise E2EError("the stand-in issued no token for %s" % mobile)
        return toks[-1]["token"]

    def daemon_pids(self):
        return [p for p in descendants(self.app.pid) if "--daemon" in cmdline(p) and alive(p)]

    def devices_shown(self):
        v = self.ui("attr", selector="[data-devices]", name="data-devices")
        return int(v[0]) if v else -1

    def record_ids_shown(self):
        return self.ui("attr", selector='[data-testid="record-cards"] [data-record-id]', name="data-record-id")


def check_tokens(requests, token):
    """Only token-carrying operations carry the token, in the form body and nowhere else."""
    problems = []
    for e in requests:
        op = e["op"]
        where = [n for n, v in e.get("headers", {}).items() if token in v]
        if token in e.get("query", ""):
            where.append("query")
        if op not in TOKEN_OPERATIONS:  # SendSms, Verify, and anything that is not an operation
            if "token" in e["form"] or token in e.get("body", ""):
                where.append("body")
        elif e["form"].get("token") != token:
            problems.append("%s at %.3f: token field %r" % (op, e["time"], e["form"].get("token")))
        if where:
            problems.append("%s at %.3f carries the token in %s" % (op, e["time"], ", ".join(where)))
    if problems:
        raise E2EError("token handling: " + "; ".join(problems))
