"""The header allow-list on a planted tree: what it refuses, what it lets through, its exit codes."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from planted import assert_table_refused, run, unit, write, write_units  # noqa: E402

# (file under the root, its text, the lines the guard reports for it)
CASES = [
    ("devprobe/src/cli/os.cpp",
     "#include <cstdio>\n#include <windows.h>\n#include <netdb.h>\n#include <string>\n"
     "#include <stdlib.h>\n#include <linux/limits.h>\n#include <sched.h>\n",
     ["devprobe/src/cli/os.cpp:2: includes <windows.h>, neither a C++ standard header nor one of a library "
      "devprobe_cli declares",
      "devprobe/src/cli/os.cpp:3: includes <netdb.h>, neither a C++ standard header nor one of a library "
      "devprobe_cli declares",
      "devprobe/src/cli/os.cpp:5: includes <stdlib.h>, neither a C++ standard header nor one of a library "
      "devprobe_cli declares",
      "devprobe/src/cli/os.cpp:6: includes <linux/limits.h>, neither a C++ standard header nor one of a "
      "library devprobe_cli declares",
      "devprobe/src/cli/os.cpp:7: includes <sched.h>, neither a C++ standard header nor one of a library "
      "devprobe_cli declares"]),
    # The project's own headers: quoted, and only names the project has.
    ("devprobe/src/cli/own.cpp",
     '#include "cli/own.hpp"\n#include "platform/env.hpp"\n#include <platform/env.hpp>\n#include "windows.h"\n',
     ["devprobe/src/cli/own.cpp:3: includes <platform/env.hpp>: the project's own headers are included with "
      "quotes",
      'devprobe/src/cli/own.cpp:4: includes "windows.h", which is no header of this project']),
    ("devprobe/src/cli/own.hpp", '#pragma once\n#include <expected>\n#include "types/types.hpp"\n', []),
    # Third-party headers: only where the unit declares the library itself. A header is judged with its
    # own module (types), not with the module whose source includes it (cli).
    ("devprobe/src/types/types.hpp", "#pragma once\n#include <nlohmann/json.hpp>\n", []),
    ("devprobe/src/cli/json.cpp", "#include <nlohmann/json.hpp>\n",
     ["devprobe/src/cli/json.cpp:1: includes <nlohmann/json.hpp>, neither a C++ standard header nor one of a "
      "library devprobe_cli declares"]),
    ("brindova/src/shell/web_window.cpp",
     '#include <gtk/gtk.h>\n#include <webkit2/webkit2.h>\n#include "shell/web_window.hpp"\n',
     ["brindova/src/shell/web_window.cpp:2: includes <webkit2/webkit2.h>, neither a C++ standard header nor "
      "one of a library brindova_window declares"]),
    # A header that only the window module includes still belongs to the shell module's folder.
    ("brindova/src/shell/web_window.hpp", "#pragma once\n#include <unistd.h>\n",
     ["brindova/src/shell/web_window.hpp:2: includes <unistd.h>, neither a C++ standard header nor one of a "
      "library brindova_shell declares"]),
    ("brindova/src/shell/app_config.cpp", "#include <gdk-pixbuf/gdk-pixbuf.h>\n#include <gtk/gtk.h>\n",
     ["brindova/src/shell/app_config.cpp:2: includes <gtk/gtk.h>, neither a C++ standard header nor one of a "
      "library brindova_shell declares"]),
    # Paths of Linux's own file systems as string literals; a text that mentions one is no path.
    ("devprobe/src/cli/paths.cpp",
     'auto a = read("/proc/self/stat");\nauto b = "/dev/dri";\nauto c = "write /dev/stdout: ";\n'
     'auto d = "/device";\n',
     ['devprobe/src/cli/paths.cpp:1: names the system path /proc',
      'devprobe/src/cli/paths.cpp:2: names the system path /dev']),
    # Not program code: the tests, the OS layer.
    ("devprobe/tests/t.cpp", "#include <unistd.h>\n", []),
    ("platform/src/posix/env.cpp", "#include <unistd.h>\n", []),
    ("platform/include/platform/env.hpp", "#pragma once\n", []),
]


def units(root):
    return [
        unit(root, "devprobe_types", "library", "devprobe", "types", [], ["nlohmann_json::nlohmann_json"]),
        unit(root, "devprobe_cli", "library", "devprobe", "cli", ["cli/os.cpp", "cli/own.cpp", "cli/json.cpp",
                                                                  "cli/paths.cpp"],
             ["devprobe_types", "platform"]),
        unit(root, "brindova_shell", "library", "brindova", "shell", ["shell/app_config.cpp"],
             ["PkgConfig::SHELL_PIXBUF"]),
        unit(root, "brindova_window", "module", "brindova", "", ["shell/web_window.cpp"],
             ["brindova_shell", "PkgConfig::SHELL_GTK"]),
    ]


class OsHeaders(unittest.TestCase):
    def test_refuses_each_header_off_the_list_and_names_its_file(self):
        assert_table_refused(self, "os_headers.py", CASES, units, "{count} include(s)")

    def test_allowed_headers_pass_and_unreadable_records_are_an_error(self):
        with tempfile.TemporaryDirectory() as root:
            write(root, "devprobe/src/cli/ok.cpp",
                  '#include <cstdio>\n#include <string>\n#include <nlohmann/json.hpp>\n#include "platform/env.hpp"\n')
            write(root, "platform/include/platform/env.hpp", "#pragma once\n")
            records = [unit(root, "devprobe_cli", "library", "devprobe", "cli", ["cli/ok.cpp"],
                            ["nlohmann_json::nlohmann_json", "platform"])]
            r = run("os_headers.py", write_units(root, records))
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertIn("1 files of 1 units checked", r.stdout)
            self.assertEqual(run("os_headers.py", os.path.join(root, "missing.json")).returncode, 2)

    def test_only_what_the_build_compiles_is_judged(self):
        # A build without the window module (no web UI) or without the test hook compiles neither
        # web_window.cpp nor test_hook.cpp, nor the header only test_hook.cpp includes: none is blamed on
        # the shell module whose folder holds them.
        with tempfile.TemporaryDirectory() as root:
            write(root, "brindova/src/shell/startup.cpp", '#include "shell/startup.hpp"\n')
            write(root, "brindova/src/shell/startup.hpp", "#pragma once\n#include <string>\n")
            write(root, "brindova/src/shell/web_window.cpp", "#include <gtk/gtk.h>\n#include <X11/Xlib.h>\n")
            write(root, "brindova/src/shell/test_hook.cpp", '#include "shell/test_hook.hpp"\n#include <gtk/gtk.h>\n')
            write(root, "brindova/src/shell/test_hook.hpp", "#pragma once\n#include <webkit2/webkit2.h>\n")
            shell = unit(root, "brindova_shell", "library", "brindova", "shell", ["shell/startup.cpp"], [])
            r = run("os_headers.py", write_units(root, [shell]))
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertEqual(r.stdout.splitlines(), [
                "brindova/src/shell/test_hook.cpp: in no unit of this build, not checked",
                "brindova/src/shell/test_hook.hpp: in no unit of this build, not checked",
                "brindova/src/shell/web_window.cpp: in no unit of this build, not checked",
                "every include is on the allow-list (2 files of 1 units checked)",
            ])
            # Once a unit compiles them, they are judged: the source with the unit, the header with its module.
            window = unit(root, "brindova_test_window", "module", "brindova", "",
                          ["shell/web_window.cpp", "shell/test_hook.cpp"], ["brindova_shell", "PkgConfig::SHELL_GTK"])
            r = run("os_headers.py", write_units(root, [shell, window]))
            self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
            self.assertEqual(sorted(r.stdout.splitlines()[:-1]), [
                "brindova/src/shell/test_hook.hpp:2: includes <webkit2/webkit2.h>, neither a C++ standard header "
                "nor one of a library brindova_shell declares",
                "brindova/src/shell/web_window.cpp:2: includes <X11/Xlib.h>, neither a C++ standard header nor one "
                "of a library brindova_test_window declares",
            ])


if __name__ == "__main__":
    unittest.main()
