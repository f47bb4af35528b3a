"""Program code includes only what it may: the allow-list of headers outside platform/.

Usage: os_headers.py <units.json>   (written by CMake into the build folder: guard/units.json)

Every file of every unit of program code (devprobe/src, brindova/src) may include
  - the C++ standard library's headers (<string>, <cstdio>, …; not the C names <stdio.h>, <stdlib.h>),
  - the project's own headers, quoted ("platform/env.hpp", "cli/parser.hpp"),
  - the headers of a third-party library its unit declares itself (THIRD_PARTY below).
Anything else (<windows.h>, <unistd.h>, <netdb.h>, <linux/…>, a project header in angle brackets, a quoted
name the project has no header of) is reported, as is a string literal naming a path of Linux's own file
systems (/proc, /dev/…, /sys/…). Each finding is one line "<file>:<line>: <what>"; exit 1 when there is
one, 0 when there is none, 2 when the records or the tree cannot be read.
"""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import units as guard_units  # noqa: E402

STANDARD = set(
    """algorithm any array atomic barrier bit bitset charconv chrono codecvt compare complex concepts
    condition_variable coroutine deque exception execution expected filesystem flat_map flat_set format
    forward_list fstream functional future generator initializer_list iomanip ios iosfwd iostream istream
    iterator latch limits list locale map mdspan memory memory_resource mutex new numbers numeric optional
    ostream print queue random ranges ratio regex scoped_allocator semaphore set shared_mutex source_location
    span spanstream sstream stack stacktrace stdexcept stdfloat stop_token streambuf string string_view
    syncstream system_error thread tuple type_traits typeindex typeinfo unordered_map unordered_set utility
    valarray variant vector version
    cassert cctype cerrno cfenv cfloat cinttypes climits clocale cmath csetjmp csignal cstdarg cstddef
    cstdint cstdio cstdlib cstring ctime cuchar cwchar cwctype""".split()
)

# Third-party libraries by the target a unit declares: the headers they bring (a name, or a folder ending
# in "/"). The same table's symbol prefixes are what the link-level guard lets the unit call.
THIRD_PARTY = {
    "nlohmann_json::nlohmann_json": {"headers": ["nlohmann/"], "symbols": []},
    "PkgConfig::SHELL_GTK": {
        "headers": ["gtk/", "gdk/", "glib.h", "glib/", "glib-object.h", "gobject/", "gio/", "cairo.h", "pango/"],
        "symbols": ["gtk_", "gdk_", "g_", "cairo_", "pango_"],
    },
    # WebKitGTK's own network library comes with it (its headers are WebKitGTK's).
    "PkgConfig::SHELL_WEBKIT": {"headers": ["webkit2/", "jsc/", "libsoup/"], "symbols": ["webkit_", "jsc_", "soup_"]},
    "PkgConfig::SHELL_PIXBUF": {"headers": ["gdk-pixbuf/"], "symbols": ["gdk_pixbuf_", "g_"]},
    "PkgConfig::SHELL_BROTLIDEC": {"headers": ["brotli/decode.h"], "symbols": ["BrotliDecoder"]},
    "PkgConfig::SHELL_BROTLIENC": {"headers": ["brotli/encode.h"], "symbols": ["BrotliEncoder"]},
}

# A string literal that is a path of Linux's own file systems ("/proc/self/exe", "/dev/dri"); not a text
# that merely mentions one ("write /dev/stdout: …"), nor a longer name ("/device").
SYSTEM_PATH = re.compile(r'"/(proc|dev|sys)(?=[/"])')


def third_party_headers(unit):
    allowed = []
    for dep in unit.depends:
        allowed.extend(THIRD_PARTY.get(dep, {}).get("headers", []))
    return allowed


def header_allowed(name, allowed):
    return any(name.startswith(a) if a.endswith("/") else name == a for a in allowed)


def offences(tree, unit, path):
    shown = tree.shown(path)
    allowed = third_party_headers(unit)
    for number, bracket, name in guard_units.includes(path):
        if bracket == '"':
            if tree.resolve(unit, path, name) is None and ".." not in name.split("/"):
                yield f'{shown}:{number}: includes "{name}", which is no header of this project'
            continue
        if name in STANDARD or header_allowed(name, allowed):
            continue
        if tree.is_project_path(unit, name):
            yield f'{shown}:{number}: includes <{name}>: the project\'s own headers are included with quotes'
        else:
            yield (f"{shown}:{number}: includes <{name}>, neither a C++ standard header nor one of a library "
                   f"{unit.name} declares")
    for number, line in guard_units.numbered_lines(path):
        m = SYSTEM_PATH.search(line)
        if m:
            yield f"{shown}:{number}: names the system path /{m.group(1)}"


def main(argv):
    # A file of two units (two programs of one main.cpp) is counted, and its findings printed, once.
    return guard_units.check_units(
        argv, offences,
        refused=lambda n: (f"{n} include(s) or path(s) outside the allow-list: program code reaches the system "
                           "only through platform/"),
        passed=lambda tree, checked: ("every include is on the allow-list "
                                      f"({len(set(checked))} files of {len(tree.units)} units checked)"),
        notes=lambda tree: [f"{tree.shown(path)}: in no unit of this build, not checked" for path in tree.unowned])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
