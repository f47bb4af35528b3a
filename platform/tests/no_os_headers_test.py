"""The OS-header check on a small tree: what it reports, where it looks, and its exit codes."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "no_os_headers.py")

# (file, its text, the lines the check reports for it)
CASES = [
    ("devprobe/src/cli/a.cpp", "#include <cstdio>\n#include <unistd.h>\n",
     ["devprobe/src/cli/a.cpp:2: includes <unistd.h>"]),
    ("brindova/src/shell/b.hpp", "#pragma once\n#  include <sys/stat.h>\n",
     ["brindova/src/shell/b.hpp:2: includes <sys/stat.h>"]),
    ("brindova/tools/gen.cpp", '#include "dlfcn.h"\n', ["brindova/tools/gen.cpp:1: includes <dlfcn.h>"]),
    ("devprobe/src/x/c.c", "#include <uuid/uuid.h>\n#include <pwd.h>\n",
     ["devprobe/src/x/c.c:1: includes <uuid/uuid.h>", "devprobe/src/x/c.c:2: includes <pwd.h>"]),
    ("devprobe/src/m/scan.cpp", 'auto s = read_file("/proc/self/stat");\n// walks /proc\n',
     ["devprobe/src/m/scan.cpp:1: names /proc", "devprobe/src/m/scan.cpp:2: names /proc"]),
    # Not the operating system's headers, or not a program file's include.
    ("devprobe/src/ok/ok.cpp",
     '#include "platform/process.hpp"\n#include <csignal>\n#include <sys_info.h>\n'
     'const char* k = "#include <unistd.h>";\n// see platform/process.hpp and /procedures\n', []),
    ("devprobe/src/ok/notes.txt", "#include <unistd.h>\n", []),
    # Where the system is called on purpose, and what is not source.
    ("platform/src/p.cpp", "#include <unistd.h>\n", []),
    ("devprobe/tests/t.cpp", "#include <unistd.h>\n", []),
    ("brindova/src/shell/tests/t.cpp", "#include <pthread.h>\n", []),
    ("testing/fakes/f.c", "#include <signal.h>\n", []),
    ("bench/b.cpp", "#include <sys/wait.h>\n", []),
    ("out/CMakeCache.txt", "", []),
    ("out/gen/g.cpp", "#include <unistd.h>\n", []),
    ("brindova/ui/node_modules/m/m.h", "#include <unistd.h>\n", []),
    (".cache/c.cpp", "#include <unistd.h>\n", []),
    # "platform" is skipped only at the top of the tree.
    ("devprobe/src/platform/own.cpp", "#include <poll.h>\n", ["devprobe/src/platform/own.cpp:1: includes <poll.h>"]),
]


def run(root):
    return subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True, timeout=60)


class NoOsHeadersCheck(unittest.TestCase):
    def test_reports_each_offending_line_and_nothing_else(self):
        with tempfile.TemporaryDirectory() as root:
            for path, text, _ in CASES:
                full = os.path.join(root, path)
                os.makedirs(os.path.dirname(full), exist_ok=True)
                with open(full, "w", encoding="utf-8") as f:
                    f.write(text)
            r = run(root)
            self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
            lines = r.stdout.splitlines()
            expected = sorted(line for _, _, found in CASES for line in found)
            self.assertEqual(sorted(lines[:-1]), expected)
            self.assertIn("8 line(s) in 6 file(s)", lines[-1])

    def test_clean_tree_passes_and_a_missing_tree_is_an_error(self):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "devprobe/src"))
            with open(os.path.join(root, "devprobe/src/main.cpp"), "w") as f:
                f.write('#include "platform/exit.hpp"\n')
            r = run(root)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertIn("1 files checked", r.stdout)
            self.assertEqual(run(os.path.join(root, "missing")).returncode, 2)


if __name__ == "__main__":
    unittest.main()
