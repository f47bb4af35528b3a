"""Program code names nothing in lowerCamel but the system's own vocabulary, as listed here per module.

Usage: naming.py <source tree> [<vocabulary file>]

Functions, variables, members and parameters are named in lower_case, types in CapitalisedWords and
constants kName. The lowerCamel names that stay are those the system's vocabulary fixes: the tool's
established function names, the daemon's request handlers and members, and brindova's record fields named
by their JSON keys. VOCABULARY lists them by the module that declares them (its folder under the program's
src/); a file of a program may use every name listed for that program's modules.

Lists, as "<file>:<line>: <what>", every lowerCamel identifier (a lower-case letter first, an upper-case one
later; kName constants excepted) in the code of devprobe/src and brindova/src (every .cpp, .hpp, .h and
.inc file; tests/ and the web UI are not program code) that is not listed for its program, and every listed
name that no longer appears in the code of its module (the list is the vocabulary as it stands: a name
that goes leaves it). Comments and the text of string and character literals are not code; a line splice
(a backslash at the end of a line) joins its lines first. Exits with 1 when something is listed, 0 when
nothing is (2 when the tree or the vocabulary file cannot be read).

The vocabulary file, for the self-test: JSON, {"<program>/src/<module>": ["name", ...], ...}.
"""

import json
import os
import re
import sys

from cxx_text import join_splices, strip

# The vocabulary, by module folder.
VOCABULARY = {
    "devprobe/src/assets": ["getExecutableDir", "findBundledBinary"],
    "devprobe/src/mobiledevice": [
        "deviceManager", "executeIdeviceCmd", "executeIdeviceCmdNoError", "executeWithRetry",
        "loadDeviceInfoMap", "getModelName", "productType",  # getModelName's parameter
        "parseBool", "parseFloat64", "parseSize", "parsePlistGasGauge", "parsePlistIORegistry",
    ],
    "devprobe/src/info/battery": ["parseFloat64String", "parseInt64String"],
    "devprobe/src/info/storage": ["parseSizeString"],
    "devprobe/src/service": ["getDeviceInfo", "scanTimeout_", "apiToken_"],
    "devprobe/src/cli": [
        "runDoctorCommand", "outputDevicesAsTable", "outputDevicesAsJSON", "outputDeviceInfoAsText",
        "outputDeviceInfoAsJSON", "outputBatteryInfoAsText", "outputBatteryInfoAsJSON", "visualizeBatteryLevel",
        "outputStorageInfoAsText", "outputStorageInfoAsJSON", "visualizeStorageUsage",
    ],
    "devprobe/src/daemon": [
        "handleRequest", "handleList", "handleInfo", "handleBattery", "handleStorage", "handlePing",
        "responseWriter", "checkDevices", "eventPusher", "pushEvent", "apiToken_", "watchEnabled_",
        "knownDevices_",
        "apiToken", "deviceInfo", "batteryInfo",  # the pool connection's
    ],
    "brindova/src/models": [
        # DeviceInfo
        "deviceName", "productType", "modelName", "serialNumber", "modelNumber", "productVersion",
        "buildVersion", "activationState", "passcodeEnabled", "isJailbroken", "colorCn", "colorEn", "aNumber",
        "idLock", "saleArea", "lastSeen",
        # BatteryInfo
        "currentCapacity", "designCapacity", "fullChargeCapacity", "healthPercentage", "cycleCount",
        "isCharging", "chargingState", "externalConnected",
        # Device, DeviceEvent
        "deviceInfo", "batteryInfo", "eventType",
        # DeviceStockInfo (its other fields are DeviceInfo's), StockRequest
        "batteryHealth", "deviceId", "purchaseCost", "peerPrice", "salePrice",
    ],
}

PROGRAMS = ("devprobe", "brindova")
SKIPPED = {"tests", "node_modules"}
SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".inc")

LOWER_CAMEL = re.compile(r"(?<![\w$])([a-z][a-z0-9]*[A-Z][A-Za-z0-9_]*)(?![\w$])")
CONSTANT = re.compile(r"k[A-Z0-9]")
# An include of a system or library header: the name in angle brackets is not code.
ANGLE_INCLUDE = re.compile(r"^([ \t]*#[ \t]*include[ \t]*)<[^>\n]*>", re.M)


def code_of(text):
    """The text's code: line splices joined, comments, the contents of literals and the names of headers in
    angle brackets blanked; line breaks stay where they were."""
    _, code = strip(join_splices(text))
    return ANGLE_INCLUDE.sub(lambda m: m.group(1) + " " * (len(m.group(0)) - len(m.group(1))), code)


def names_in(text):
    """(line, name) of every lowerCamel identifier in the text's code, kName constants excepted."""
    code = code_of(text)
    line, at = 1, 0
    for m in LOWER_CAMEL.finditer(code):
        if not CONSTANT.match(m.group(1)):
            line += code.count("\n", at, m.start())
            at = m.start()
            yield line, m.group(1)


def module_of(rel):
    """The module folder of a file under <program>/src: the folder that holds it."""
    return os.path.dirname(rel)


def files(root):
    for program in PROGRAMS:
        top = os.path.join(root, program, "src")
        for dirpath, dirnames, filenames in os.walk(top):
            dirnames[:] = sorted(d for d in dirnames if d not in SKIPPED)
            for name in sorted(filenames):
                if name.endswith(SOURCE_SUFFIXES):
                    path = os.path.join(dirpath, name)
                    yield program, os.path.relpath(path, root).replace(os.sep, "/"), path


def check(root, vocabulary, listed_in="guard/naming.py"):
    """The findings, as "<file>:<line>: <what>" lines, and the number of files checked."""
    allowed = {p: set() for p in PROGRAMS}
    for module, names in vocabulary.items():
        allowed[module.split("/")[0]].update(names)
    found, seen, checked = [], {}, 0
    for program, rel, path in files(root):
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        checked += 1
        module = module_of(rel)
        for number, name in names_in(text):
            seen.setdefault(module, set()).add(name)
            if name not in allowed[program]:
                found.append(f"{rel}:{number}: {name}: lowerCamel, not in the vocabulary "
                             "(lower_case functions and variables, kName constants)")
    for module, names in vocabulary.items():
        for name in names:
            if name not in seen.get(module, ()):
                found.append(f"{listed_in}: {module}: {name}: listed, but no longer in the module's code")
    return found, checked


def main(argv):
    if len(argv) not in (2, 3):
        print(__doc__.splitlines()[2], file=sys.stderr)
        return 2
    root = argv[1]
    if not any(os.path.isdir(os.path.join(root, p, "src")) for p in PROGRAMS):
        print(f"{root}: neither devprobe/src nor brindova/src is here", file=sys.stderr)
        return 2
    vocabulary, listed_in = VOCABULARY, "guard/naming.py"
    if len(argv) == 3:
        try:
            with open(argv[2], encoding="utf-8") as f:
                vocabulary, listed_in = json.load(f), os.path.basename(argv[2])
        except (OSError, ValueError) as e:
            print(f"{argv[2]}: {e}", file=sys.stderr)
            return 2
        if not isinstance(vocabulary, dict) or not all(isinstance(m, str) and m.split("/")[0] in PROGRAMS and isinstance(v, list)
                   for m, v in vocabulary.items()):
            print(f"{argv[2]}: not a vocabulary by module folder", file=sys.stderr)
            return 2
    try:
        found, checked = check(root, vocabulary, listed_in)
    except OSError as e:
        print(f"{e.filename}: {e.strerror}", file=sys.stderr)
        return 2
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} naming finding(s): program code names in lower_case, and the vocabulary's "
              "lowerCamel names are listed in guard/naming.py")
        return 1
    print(f"only the vocabulary's lowerCamel names in program code ({checked} files checked)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
