#!/usr/bin/python3 -S
"""Fake idevice_id / ideviceinfo / idevicediagnostics (libimobiledevice 1.3.0 as shipped by Debian 12).

One file serves all three programs: the program is chosen by the name it was started under
(bin/idevice_id, bin/ideviceinfo and bin/idevicediagnostics are symlinks to this file), or by the
first argument when started as fake_idevice.py. Answers come from the scenario folder named by
FAKE_IDEVICE_DIR; see ../README.md for the layout. Start-up is kept minimal on purpose: only os, sys
and time are imported up front (benchmarks start these programs thousands of times).
"""
import os
import sys
import time

VERSION = "1.3.0"
PROGRAMS = ("idevice_id", "ideviceinfo", "idevicediagnostics")

# lockdownd error codes with the texts the 1.3.0 library prints for them.
LOCKDOWN_TEXT = {
    -3: "PropertyList error",
    -4: "Pairing failed",
    -5: "SSL error",
    -7: "Receive timeout",
    -8: "Mux error",
    -12: "Missing value",
    -13: "Get value prohibited",
    -17: "Password protected",
    -18: "User denied pairing",
    -19: "Pairing dialog response pending",
    -21: "Invalid HostID",
    -27: "Invalid service",
    -34: "Service prohibited",
    -37: "Find My iPhone/iPod/iPad protected",
    -256: "Unknown Error",
}
NAMED_LOCKDOWN = {
    "passcode": -17,
    "denied": -18,
    "pending": -19,
    "invalid-hostid": -21,
    "mux-error": -8,
}
DIAG_MODES = ("service-refused", "relay-connect", "relay-failure", "no-diagnostics")
PLAIN_MODES = ("no-usbmuxd", "not-found", "refused") + DIAG_MODES

# Domains the real ideviceinfo knows; any other -q value draws a warning on stderr. A domain counts as
# known when one of these names occurs in it.
KNOWN_DOMAINS = (
    "com.apple.disk_usage",
    "com.apple.disk_usage.factory",
    "com.apple.mobile.battery",
    "com.apple.iqagent",
    "com.apple.purplebuddy",
    "com.apple.PurpleBuddy",
    "com.apple.mobile.chaperone",
    "com.apple.mobile.third_party_termination",
    "com.apple.mobile.lockdownd",
    "com.apple.mobile.lockdown_cache",
    "com.apple.xcode.developerdomain",
    "com.apple.international",
    "com.apple.mobile.data_sync",
    "com.apple.mobile.tethered_sync",
    "com.apple.mobile.mobile_application_usage",
    "com.apple.mobile.backup",
    "com.apple.mobile.nikita",
    "com.apple.mobile.restriction",
    "com.apple.mobile.user_preferences",
    "com.apple.mobile.sync_data_class",
    "com.apple.mobile.software_behavior",
    "com.apple.mobile.iTunes.SQLMusicLibraryPostProcessCommands",
    "com.apple.mobile.iTunes.accessories",
    "com.apple.mobile.internal",
    "com.apple.mobile.wireless_lockdown",
    "com.apple.fairplay",
    "com.apple.iTunes",
    "com.apple.mobile.iTunes.store",
    "com.apple.mobile.iTunes",
)

EMPTY_IOREG_ENTRY = (
    b'<?xml version="1.0" encoding="UTF-8"?>\n'
    b'<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">\n'
    b'<plist version="1.0">\n'
    b"<dict>\n"
    b"\t<key>IORegistry</key>\n"
    b"\t<dict/>\n"
    b"</dict>\n"
    b"</plist>\n"
    b"\n"
)

UDID_CHARS = frozenset("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-")


class Usage(Exception):
    """Argument shape the fake does not model."""


class ScenarioError(Exception):
    """Malformed control file in the scenario folder."""


class Done(Exception):
    """Ends a run with an exit status after the output was written."""

    def __init__(self, status):
        super().__init__(status)
        self.status = status


# ---------------------------------------------------------------------------------------------- output

def write_all(fd, data):
    if isinstance(data, str):
        data = data.encode("utf-8", "surrogateescape")
    view = memoryview(data)
    while view:
        try:
            n = os.write(fd, view)
        except InterruptedError:
            continue
        except OSError:
            return  # reader went away: nothing more to say
        view = view[n:]


def out(data):
    write_all(1, data)


def err(data):
    write_all(2, data)


def finish(status, stdout=b"", stderr=b""):
    if stdout:
        out(stdout)
    if stderr:
        err(stderr)
    raise Done(status)


# ------------------------------------------------------------------------------------------ scenario

def read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except (FileNotFoundError, NotADirectoryError, IsADirectoryError):
        return None


def read_control(path):
    """Text of a control file with surrounding blanks removed; None when absent or empty."""
    data = read_bytes(path)
    if data is None:
        return None
    text = data.decode("utf-8", "replace").strip()
    return text or None


def safe_name(component):
    """Whether an argument may become part of an answer file's name."""
    return bool(component) and "/" not in component and "\0" not in component


def json_string(s):
    parts = ['"']
    for ch in s:
        o = ord(ch)
        if ch == '"':
            parts.append('\\"')
        elif ch == "\\":
            parts.append("\\\\")
        elif 0xD800 <= o <= 0xDFFF:
            parts.append("\\ufffd")  # a byte that was not UTF-8: strict JSON readers refuse lone surrogates
        elif o < 0x20 or o == 0x7F:
            parts.append("\\u%04x" % o)
        else:
            parts.append(ch)
    parts.append('"')
    return "".join(parts)


def log_call(scenario, argv):
    line = '{"time": %.6f, "pid": %d, "argv": [%s]}\n' % (
        time.time(), os.getpid(), ", ".join(json_string(a) for a in argv))
    data = line.encode("utf-8")
    fd = os.open(os.path.join(scenario, "calls.log"), os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o644)
    try:
        os.write(fd, data)  # one write on an O_APPEND descriptor: lines of parallel runs never mix
    finally:
        os.close(fd)


def list_devices(scenario):
    data = read_bytes(os.path.join(scenario, "devices"))
    if not data:
        return []
    udids = []
    for raw in data.split(b"\n"):
        try:
            line = raw.decode("ascii").strip()
        except UnicodeDecodeError:
            continue
        if not line or line.startswith("#") or not UDID_CHARS.issuperset(line):
            continue
        udids.append(line)
    return udids


USBMUXD_MODES = ("running", "stopped", "udev")


def usbmuxd_running(scenario):
    """Whether the scenario's usbmuxd runs now: always (no `usbmuxd` file, or `running`), never
    (`stopped`), or as Debian's udev rule runs it (`udev`): only while a phone is plugged in."""
    path = os.path.join(scenario, "usbmuxd")
    mode = read_control(path)
    if mode is None or mode == "running":
        return True
    if mode == "stopped":
        return False
    if mode == "udev":
        return bool(list_devices(scenario))
    raise ScenarioError("bad usbmuxd file %s: %r (expected one of %s)" % (path, mode, ", ".join(USBMUXD_MODES)))


def delay_of(path):
    text = read_control(path)
    if text is None:
        return 0.0
    try:
        value = float(text)
    except ValueError:
        raise ScenarioError("bad delay file %s: %r" % (path, text))
    if not value >= 0 or value == float("inf"):
        raise ScenarioError("bad delay file %s: %r" % (path, text))
    return value


def parse_mode(path, text):
    parts = text.split()
    mode = parts[0]
    count = None
    if len(parts) == 2:
        try:
            count = int(parts[1])
        except ValueError:
            count = -1
        if count < 0:
            raise ScenarioError("bad count in fail file %s: %r" % (path, text))
    elif len(parts) > 2:
        raise ScenarioError("bad fail file %s: %r (expected MODE or MODE N)" % (path, text))
    if mode in NAMED_LOCKDOWN or mode in PLAIN_MODES:
        return mode, count
    if mode.startswith("lockdown="):
        try:
            code = int(mode[len("lockdown="):])
        except ValueError:
            code = None
        if code in LOCKDOWN_TEXT:
            return mode, count
    raise ScenarioError("unknown failure mode in %s: %r" % (path, text))


def lockdown_code(mode):
    if mode in NAMED_LOCKDOWN:
        return NAMED_LOCKDOWN[mode]
    if mode.startswith("lockdown="):
        return int(mode[len("lockdown="):])
    return None


def take_failure(path, applies):
    """The failure mode of a fail file when it applies to this run (counting it), else None."""
    text = read_control(path)
    if text is None:
        return None
    mode, count = parse_mode(path, text)
    if not applies(mode):
        return None
    if count is None:
        return mode
    import fcntl
    fd = os.open(path + ".count", os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        served_text = os.read(fd, 64).decode("ascii", "replace").strip()
        try:
            served = int(served_text) if served_text else 0
        except ValueError:
            served = 0
        if served >= count:
            return None
        os.lseek(fd, 0, os.SEEK_SET)
        os.ftruncate(fd, 0)
        os.write(fd, b"%d\n" % (served + 1))
        return mode
    finally:
        os.close(fd)  # releases the lock


class Run:
    def __init__(self, prog, scenario):
        self.prog = prog
        self.scenario = scenario

    def phone_dir(self, udid):
        if not safe_name(udid) or udid in (".", ".."):
            return None
        return os.path.join(self.scenario, "phones", udid)

    def sleep(self, *paths):
        total = delay_of(os.path.join(self.scenario, "delay"))
        for p in paths:
            if p:
                total += delay_of(p)
        if total > 0:
            time.sleep(total)

    def failure(self, paths, applies):
        for p in paths:
            if p:
                mode = take_failure(p, applies)
                if mode is not None:
                    return mode
        return None

    def overrides(self, answer_path):
        """(exit status, stderr bytes) set for an answer, defaults 0 and b""."""
        status = 0
        stderr = b""
        if answer_path:
            text = read_control(answer_path + ".exit")
            if text is not None:
                try:
                    status = int(text)
                except ValueError:
                    raise ScenarioError("bad exit file %s.exit: %r" % (answer_path, text))
                if not 0 <= status <= 255:
                    raise ScenarioError("exit status out of range in %s.exit: %r" % (answer_path, text))
            stderr = read_bytes(answer_path + ".stderr") or b""
        return status, stderr


# ----------------------------------------------------------------------------------------- idevice_id

def idevice_id(run, args):
    mode_list = None  # "-l" or "all"
    target = None
    if not args:
        mode_list = "all"
    elif len(args) == 1 and args[0] in ("-l", "--list"):
        mode_list = "-l"
    elif len(args) == 1 and args[0] in ("-v", "--version"):
        finish(0, "idevice_id %s\n" % VERSION)
    elif len(args) == 1 and not args[0].startswith("-"):
        target = args[0]
    else:
        raise Usage()

    base = os.path.join(run.scenario, "idevice_id")
    run.sleep(base + ".delay")
    failed = not usbmuxd_running(run.scenario) or run.failure(
        [os.path.join(run.scenario, "fail"), base + ".fail"], lambda m: m == "no-usbmuxd")
    if target is not None:
        devices = [] if failed else list_devices(run.scenario)
        if target not in devices:
            finish(254, stderr="ERROR: No device with UDID %s attached.\n" % target)
        pdir = run.phone_dir(target)
        if pdir:
            fail = run.failure([os.path.join(pdir, "fail")],
                               lambda m: lockdown_code(m) is not None or m == "not-found")
            if fail == "not-found":
                finish(254, stderr="ERROR: No device with UDID %s attached.\n" % target)
            if fail is not None:
                finish(1, stderr="fake idevice_id: failure mode %s is not modelled for 'idevice_id UDID'\n" % fail)
        name = extract_key(read_bytes(os.path.join(pdir, "info.txt")) if pdir else None, "DeviceName")
        finish(0, name or b"\n")

    if failed:
        finish(255, stderr="ERROR: Unable to retrieve device list!\n")
    status, stderr = run.overrides(base)
    raw = read_bytes(base + ".stdout") if mode_list == "-l" else None
    if raw is None:
        suffix = "\n" if mode_list == "-l" else " (USB)\n"
        raw = "".join(u + suffix for u in list_devices(run.scenario)).encode("ascii")
    finish(status, raw, stderr)


# ---------------------------------------------------------------------------------------- ideviceinfo

def extract_key(listing, key):
    """What `ideviceinfo -k KEY` prints, taken from the full listing of the same domain.

    A scalar prints its value and a newline; a dict its entries and an array its items, each one level
    less indented. None when the key is not a top-level entry of the listing.
    """
    if not listing:
        return None
    kb = key.encode("utf-8", "surrogateescape")
    lines = listing.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    prefix = kb + b": "
    array_prefix = kb + b"["
    for i, line in enumerate(lines):
        if line.startswith(b" "):
            continue
        is_array = False
        if line.startswith(prefix):
            value = line[len(prefix):]
        elif line.startswith(array_prefix) and line.endswith(b"]: ") and line[len(array_prefix):-3].isdigit():
            is_array = True
            value = b""
        else:
            continue
        children = []
        for child in lines[i + 1:]:
            if not child.startswith(b" "):
                break
            children.append(child[1:] + b"\n")
        if children:
            return b"".join(children)
        if is_array:
            return b""
        return value + b"\n"
    return None


def ideviceinfo(run, args):
    opts = {}
    i = 0
    while i < len(args):
        a = args[i]
        if a in ("-v", "--version") and len(args) == 1:
            finish(0, "ideviceinfo %s\n" % VERSION)
        flag = {"-u": "u", "--udid": "u", "-q": "q", "--domain": "q", "-k": "k", "--key": "k"}.get(a)
        if flag is None or i + 1 >= len(args) or not args[i + 1]:
            raise Usage()
        opts[flag] = args[i + 1]
        i += 2

    udid = opts.get("u")
    domain = opts.get("q")
    key = opts.get("k")
    devices = list_devices(run.scenario)
    if udid is None and devices:
        udid = devices[0]
    pdir = run.phone_dir(udid) if udid is not None else None

    answer = None
    if pdir is not None:
        name = "info.txt"
        ok = True
        if domain is not None:
            ok = safe_name(domain)
            name = "q_%s.txt" % domain
            if key is not None:
                ok = ok and safe_name(key)
                name = "q_%s_k_%s.txt" % (domain, key)
        elif key is not None:
            ok = safe_name(key)
            name = "k_%s.txt" % key
        if ok:
            answer = os.path.join(pdir, name)

    run.sleep(pdir and os.path.join(pdir, "delay"), answer and answer + ".delay")

    def not_found():
        if "u" in opts:
            finish(255, "ERROR: Device %s not found!\n" % udid)
        finish(255, "ERROR: No device found!\n")

    if udid is None or udid not in devices or not usbmuxd_running(run.scenario):
        not_found()
    fail = run.failure(
        [os.path.join(run.scenario, "fail"), pdir and os.path.join(pdir, "fail"), answer and answer + ".fail"],
        lambda m: m in ("no-usbmuxd", "not-found", "refused") or lockdown_code(m) is not None)
    if fail in ("no-usbmuxd", "not-found"):
        not_found()
    code = lockdown_code(fail) if fail else None
    if code is not None:
        finish(255, stderr="ERROR: Could not connect to lockdownd: %s (%d)\n" % (LOCKDOWN_TEXT[code], code))

    if domain is not None and not any(known in domain for known in KNOWN_DOMAINS):
        err('WARNING: Sending query with unknown domain "%s".\n' % domain)
    if fail == "refused":
        finish(0)

    status, stderr = run.overrides(answer)
    data = read_bytes(answer) if answer else None
    if data is None and key is not None and pdir is not None and answer is not None:
        listing = read_bytes(os.path.join(pdir, "info.txt" if domain is None else "q_%s.txt" % domain))
        data = extract_key(listing, key)
    finish(status, data or b"", stderr)


# --------------------------------------------------------------------------------- idevicediagnostics

def idevicediagnostics(run, args):
    udid = None
    has_udid = False
    words = []
    i = 0
    while i < len(args):
        a = args[i]
        if a in ("-u", "--udid"):
            if i + 1 >= len(args) or not args[i + 1]:
                raise Usage()
            udid = args[i + 1]
            has_udid = True
            i += 2
        elif a in ("-v", "--version") and len(args) == 1:
            finish(0, "idevicediagnostics %s\n" % VERSION)
        elif a.startswith("-"):
            raise Usage()
        else:
            words.append(a)
            i += 1
    if not words:
        raise Usage()
    command = words[0]
    if command == "ioregentry" and len(words) == 2:
        name = "ioreg_%s.xml" % words[1]
        what = "IORegistry"
        ok = safe_name(words[1])
    elif command == "diagnostics" and len(words) <= 2:
        kind = words[1] if len(words) == 2 else "All"
        name = "diag_%s.xml" % kind
        what = "diagnostics"
        ok = safe_name(kind)
    else:
        raise Usage()

    devices = list_devices(run.scenario)
    if udid is None and devices:
        udid = devices[0]
    pdir = run.phone_dir(udid) if udid is not None else None
    answer = os.path.join(pdir, name) if pdir is not None and ok else None

    run.sleep(pdir and os.path.join(pdir, "delay"), answer and answer + ".delay")

    def not_found():
        if has_udid:
            finish(1, "No device found with udid %s.\n" % udid)
        finish(1, "No device found.\n")

    if udid is None or udid not in devices or not usbmuxd_running(run.scenario):
        not_found()
    fail = run.failure(
        [os.path.join(run.scenario, "fail"), pdir and os.path.join(pdir, "fail"), answer and answer + ".fail"],
        lambda m: m in ("no-usbmuxd", "not-found") or m in DIAG_MODES or lockdown_code(m) is not None)
    if fail in ("no-usbmuxd", "not-found"):
        not_found()
    code = lockdown_code(fail) if fail else None
    if code is not None:
        finish(1, "ERROR: Could not connect to lockdownd, error code %d\n" % code)
    if fail == "service-refused":
        finish(1, "ERROR: Could not start diagnostics service!\n")
    if fail == "relay-connect":
        finish(1, "ERROR: Could not connect to diagnostics_relay!\n")
    if fail == "relay-failure":
        finish(1, "ERROR: Unable to retrieve %s from device.\n" % what)
    if fail == "no-diagnostics":
        finish(1)

    status, stderr = run.overrides(answer)
    data = read_bytes(answer) if answer else None
    if data is None:
        if command == "ioregentry":
            data = EMPTY_IOREG_ENTRY
        else:
            data = b"ERROR: Unable to retrieve diagnostics from device.\n"
            if status == 0:
                status = 1
    finish(status, data, stderr)


# ----------------------------------------------------------------------------------------------- main

def main(argv):
    prog = os.path.basename(argv[0])
    if prog.endswith(".py"):
        prog = prog[:-3]
    args = list(argv[1:])
    if prog not in PROGRAMS:
        if args and args[0] in PROGRAMS:
            prog = args.pop(0)
        else:
            err("fake_idevice: run me as idevice_id, ideviceinfo or idevicediagnostics\n")
            return 1
    scenario = os.environ.get("FAKE_IDEVICE_DIR", "")
    if not scenario or not os.path.isdir(scenario):
        err("fake %s: FAKE_IDEVICE_DIR does not name a scenario folder (%r)\n" % (prog, scenario))
        return 1
    try:
        log_call(scenario, [prog] + args)
        run = Run(prog, scenario)
        {"idevice_id": idevice_id, "ideviceinfo": ideviceinfo, "idevicediagnostics": idevicediagnostics}[prog](run, args)
        return 0
    except Done as d:
        return d.status
    except Usage:
        err("fake %s: unsupported arguments: %s\n" % (prog, " ".join(args) if args else "(none)"))
        return 1
    except ScenarioError as e:
        err("fake %s: %s\n" % (prog, e))
        return 1
    except OSError as e:
        err("fake %s: %s\n" % (prog, e))
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
