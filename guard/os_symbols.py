"""Program code calls the system only through platform/: the link-level guard.

Usage: os_symbols.py <units.json> <project binary>…   (Linux build; after the build)

The project binaries besides the units' own (the platform archive, the embedded web UI's objects) define
symbols the units may use.

Lists the undefined symbols of each unit's binaries (`nm -u`: a module's static library, the object files
of an executable or of the window module) and accepts only
  - C++ symbols of the standard library (std::, __gnu_cxx::, operator new/delete, …) or of the project:
    defined by any unit's binaries or the project binaries given, or named in one of the project's own
    namespaces (brindova::, devprobe::, platform::), which no system library defines. A build leaves some
    of these undefined: without the web UI, the shell module still calls brindova::embedded_assets(),
    whose definition is generated from the UI's build output and linked only into the window module and
    the shell's tests, which such a build does not make.
  - the C and runtime symbols that the standard library's inline code needs (C_RUNTIME below: the C++ ABI,
    memory and text functions, number conversion, the locks behind std::mutex and std::shared_mutex), the
    report of a failed assert() (a build without NDEBUG keeps them), and writes to the standard streams
    the C runtime has already opened (fopen and the like are refused),
  - the functions of a third-party library the unit declares itself (os_headers.THIRD_PARTY).
Every other symbol (unsetenv, open, getenv, CreateFileW, …) is reported as "<unit> (<object>): <symbol>";
exit 1 when there is one, 0 when there is none, 2 when a binary cannot be read (not built yet?).
"""

import os
import re
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import os_headers  # noqa: E402
import units as guard_units  # noqa: E402

C_RUNTIME = set(
    """
    __gxx_personality_v0 _Unwind_Resume __dynamic_cast __dso_handle _GLOBAL_OFFSET_TABLE_ __stack_chk_fail
    __libc_single_threaded __tls_get_addr __cxa_atexit __cxa_thread_atexit __cxa_thread_atexit_impl
    memcpy memmove memset memcmp memchr strlen strcmp strncmp strchr strrchr strstr strerror
    strtod strtof strtold strtol strtoll strtoul strtoull snprintf vsnprintf localeconv __errno_location
    isspace isdigit isalpha isalnum isxdigit isupper islower isprint ispunct iscntrl tolower toupper
    round floor ceil trunc fmod pow sqrt log log10 exp frexp ldexp modf nan
    pthread_mutex_lock pthread_mutex_unlock pthread_mutex_trylock pthread_mutex_timedlock
    pthread_mutex_clocklock pthread_rwlock_rdlock pthread_rwlock_wrlock pthread_rwlock_unlock
    pthread_rwlock_tryrdlock pthread_rwlock_trywrlock pthread_rwlock_timedrdlock pthread_rwlock_timedwrlock
    pthread_rwlock_clockrdlock pthread_rwlock_clockwrlock pthread_rwlock_destroy
    pthread_cond_wait pthread_cond_timedwait pthread_cond_clockwait pthread_cond_signal pthread_cond_broadcast
    pthread_cond_destroy pthread_once pthread_key_create __pthread_key_create pthread_getspecific
    pthread_setspecific pthread_self pthread_equal nanosleep sched_yield
    abort stdin stdout stderr printf fprintf vprintf vfprintf puts fputs fputc putchar putc fwrite fflush
    __assert_fail __assert_perror_fail __assert _assert _wassert
    """.split()
)
# The C++ ABI's own functions and the compiler's arithmetic helpers (128-bit division, bit counts).
C_RUNTIME_PATTERN = re.compile(r"^(__cxa_\w+|_Unwind_\w+|__(u?(div|mod|mul)[tdsx]i3|popcount\w+|clz\w+|ctz\w+))$")
# Mangled names of the C++ standard library: std:: (St, and the abbreviations Sa Sb Ss Si So Sd),
# __gnu_cxx::, __cxxabiv1::, operator new and delete; also their special names (typeinfo, vtables).
STD_MANGLED = re.compile(
    r"^_Z(T[IVST])?(N[rVKRO]*)?(S[tabsiod]|9__gnu_cxx|10__cxxabiv1)|^_Z(n[wa]|d[la])"
)
# Mangled names in the project's own namespaces: functions and members (N…), their typeinfo and vtables
# (TI, TS, TV, TT), thread-local wrappers (TH, TW), guard variables (GV) and local statics (Z).
PROJECT_NAMESPACES = ("brindova", "devprobe", "platform")
PROJECT_MANGLED = re.compile(
    r"^_Z(?:T[IVSTHW]|GV|Z)*N[rVKRO]*(?:" + "|".join(f"{len(n)}{n}" for n in PROJECT_NAMESPACES) + r")"
)


def undefined(binary):
    """(object, symbol) of each undefined symbol of an archive or object file."""
    out = subprocess.run(["nm", "-u", "-A", binary], capture_output=True, text=True, timeout=120)
    if out.returncode != 0:
        raise OSError(f"nm cannot read {binary}: {out.stderr.strip()}")
    for line in out.stdout.splitlines():
        where, _, rest = line.rpartition(": ")
        symbol = rest.split()[-1] if rest.split() else ""
        if symbol:
            yield os.path.basename(where.split(":")[-1] or where), symbol


def defined_in(binary):
    out = subprocess.run(["nm", "--defined-only", binary], capture_output=True, text=True, timeout=120)
    if out.returncode != 0:
        raise OSError(f"nm cannot read {binary}: {out.stderr.strip()}")
    return {fields[-1] for fields in map(str.split, out.stdout.splitlines()) if len(fields) >= 3}


def defined(binaries, pool):
    names = set()
    for found in pool.map(defined_in, binaries):
        names |= found
    return names


def demangle(symbols):
    if not symbols:
        return {}
    out = subprocess.run(["c++filt"], input="\n".join(symbols), capture_output=True, text=True, timeout=120)
    return dict(zip(symbols, out.stdout.splitlines()))


def allowed(symbol, unit, project):
    if symbol in project or STD_MANGLED.match(symbol) or PROJECT_MANGLED.match(symbol):
        return True
    if symbol.startswith("_Z"):
        return False  # C++ of no library the project may use
    if symbol in C_RUNTIME or C_RUNTIME_PATTERN.match(symbol):
        return True
    for dep in unit.depends:
        if any(symbol.startswith(p) for p in os_headers.THIRD_PARTY.get(dep, {}).get("symbols", [])):
            return True
    return False


def main(argv):
    if len(argv) < 3:
        return guard_units.usage("os_symbols.py <units.json> <project binary>…")
    try:
        tree = guard_units.load(argv[1])
        binaries = [b for u in tree.units for b in u.binaries]
        with ThreadPoolExecutor(max_workers=4) as pool:
            project = defined(binaries + argv[2:], pool)
            jobs = [(unit, pool.submit(lambda b: list(undefined(b)), b)) for unit in tree.units for b in unit.binaries]
            found = []
            for unit, job in jobs:
                for obj, symbol in job.result():
                    if not allowed(symbol, unit, project):
                        found.append((unit.name, obj, symbol))
    except (OSError, ValueError, KeyError, subprocess.SubprocessError) as e:
        return guard_units.unreadable("the units or their binaries", e)
    found = list(dict.fromkeys(found))
    names = demangle(sorted({s for _, _, s in found}))
    return guard_units.conclude(
        [f"{unit} ({obj}): {names.get(symbol, symbol)}" for unit, obj, symbol in found],
        refused=lambda n: f"{n} call(s) outside the allow-list: program code reaches the system only through platform/",
        passed=f"every undefined symbol is on the allow-list ({len(binaries)} binaries of {len(tree.units)} units)")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
