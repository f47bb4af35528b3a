"""Program code reaches the operating system only through the platform layer.

Usage: no_os_headers.py <source tree>

Lists every line of a C or C++ file outside platform/ that includes a POSIX or Linux header or names
/proc, as "<file>:<line>: <what>", and exits with 1 when there is one, 0 when there is none (2 when the
tree cannot be read). Skipped: platform/ (where such calls belong), tests/ folders at any depth, the
fixtures (testing/) and the benchmarks (bench/), which may call the system directly; build trees (a
folder holding CMakeCache.txt), node_modules and hidden folders.
"""

import os
import re
import sys

SKIPPED_TOP = {"platform", "testing", "bench"}
SKIPPED_ANYWHERE = {"tests", "node_modules"}
SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp", ".hxx", ".inl", ".ipp")

# Headers a Windows build has no counterpart of: each call behind them belongs in platform/.
OS_HEADER = re.compile(
    r'^\s*#\s*include\s*[<"]'
    r"(unistd\.h|sys/[^>\"]+|fcntl\.h|dlfcn\.h|pthread\.h|malloc\.h|sodium\.h|uuid/uuid\.h|signal\.h"
    r"|dirent\.h|spawn\.h|poll\.h|pwd\.h)"
    r'[>"]'
)
# /proc as a path of its own ("/proc", "/proc/self/exe"), not inside a longer name ("platform/process.hpp").
PROC = re.compile(r"(?<![\w.-])/proc(?![\w.-])")


def program_files(root):
    for folder, dirs, files in os.walk(root):
        rel = os.path.relpath(folder, root)
        top = rel == "."
        dirs[:] = sorted(
            d
            for d in dirs
            if not d.startswith(".")
            and d not in SKIPPED_ANYWHERE
            and not (top and d in SKIPPED_TOP)
            and not os.path.exists(os.path.join(folder, d, "CMakeCache.txt"))
        )
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.join(folder, name)


def offences(path, shown):
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            header = OS_HEADER.match(line)
            if header:
                yield f"{shown}:{number}: includes <{header.group(1)}>"
            if PROC.search(line):
                yield f"{shown}:{number}: names /proc"


def main(argv):
    if len(argv) != 2 or not os.path.isdir(argv[1]):
        print("usage: no_os_headers.py <source tree>", file=sys.stderr)
        return 2
    root = argv[1]
    found, checked = [], 0
    try:
        for path in program_files(root):
            checked += 1
            found.extend(offences(path, os.path.relpath(path, root)))
    except OSError as e:
        print(f"cannot read the source tree: {e}", file=sys.stderr)
        return 2
    if found:
        print("\n".join(found))
        files = len({line.split(":", 1)[0] for line in found})
        print(
            f"{len(found)} line(s) in {files} file(s) outside platform/ use the operating system directly: "
            "move those calls behind a platform interface"
        )
        return 1
    print(f"no POSIX or Linux header and no /proc outside platform/ ({checked} files checked)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
