"""The module fence on a planted tree: undeclared and transitively reached modules and ".." are refused."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from planted import assert_table_refused, run, unit, write, write_units  # noqa: E402

# (file under the root, its text, the lines the fence reports for it)
CASES = [
    ("devprobe/src/sku/sku.hpp", '#pragma once\n#include "types/types.hpp"\n', []),
    ("devprobe/src/types/types.hpp", '#pragma once\n#include "platform/env.hpp"\n',
     ['devprobe/src/types/types.hpp:2: includes "platform/env.hpp" of platform, which devprobe_types does not '
      "declare (DEPENDS or PRIVATE_DEPENDS)"]),
    ("devprobe/src/service/scanner.hpp", '#pragma once\n#include "sku/sku.hpp"\n#include "platform/env.hpp"\n',
     []),
    # cli declares the service only: the SKU module behind it is not cli's to include, in any spelling.
    ("devprobe/src/cli/commands.cpp",
     '#include "cli/commands.hpp"\n#include "service/scanner.hpp"\n#include "sku/sku.hpp"\n'
     '#include <sku/sku.hpp>\n#include "../sku/sku.hpp"\n#include "service/../sku/sku.hpp"\n'
     '#include "../../logger/logger.hpp"\n',
     ['devprobe/src/cli/commands.cpp:3: includes "sku/sku.hpp" of devprobe_sku, which devprobe_cli does not '
      "declare (DEPENDS or PRIVATE_DEPENDS, reached only through devprobe_service)",
      'devprobe/src/cli/commands.cpp:4: includes "sku/sku.hpp" of devprobe_sku, which devprobe_cli does not '
      "declare (DEPENDS or PRIVATE_DEPENDS, reached only through devprobe_service)",
      'devprobe/src/cli/commands.cpp:5: includes "../sku/sku.hpp": an include path holds no ".." and does not '
      'start at "/"',
      'devprobe/src/cli/commands.cpp:6: includes "service/../sku/sku.hpp": an include path holds no ".." and '
      'does not start at "/"',
      'devprobe/src/cli/commands.cpp:7: includes "../../logger/logger.hpp": an include path holds no ".." and '
      'does not start at "/"']),
    ("devprobe/src/cli/commands.hpp", "#pragma once\n", []),
    ("devprobe/src/logger/logger.hpp", "#pragma once\n", []),
    # The executable declares cli only.
    ("devprobe/src/main.cpp", '#include "cli/commands.hpp"\n#include "logger/logger.hpp"\n',
     ['devprobe/src/main.cpp:2: includes "logger/logger.hpp" of devprobe_logger, which devprobe does not '
      "declare (DEPENDS or PRIVATE_DEPENDS, reached only through devprobe_cli)"]),
    # A root header belongs to its module; a file beside a source, included by its bare name, to the source's.
    ("brindova/src/error.hpp", "#pragma once\n", []),
    ("brindova/src/error.cpp", '#include "error.hpp"\n#include "ranges.inc"\n', []),
    ("brindova/src/ranges.inc", "", []),
    ("brindova/src/models/device.hpp", '#pragma once\n#include "error.hpp"\n', []),
    ("brindova/src/shell/startup.cpp", '#include "error.hpp"\n#include "models/device.hpp"\n',
     ['brindova/src/shell/startup.cpp:1: includes "error.hpp" of brindova_json, which brindova_shell does not '
      "declare (DEPENDS or PRIVATE_DEPENDS)",
      'brindova/src/shell/startup.cpp:2: includes "models/device.hpp" of brindova_models, which brindova_shell '
      "does not declare (DEPENDS or PRIVATE_DEPENDS)"]),
    ("platform/include/platform/env.hpp", "#pragma once\n", []),
]


def units(root):
    return [
        unit(root, "devprobe_types", "library", "devprobe", "types", [], []),
        unit(root, "devprobe_logger", "library", "devprobe", "logger", [], []),
        unit(root, "devprobe_sku", "library", "devprobe", "sku", [], ["devprobe_types", "devprobe_logger"]),
        unit(root, "devprobe_service", "library", "devprobe", "service", [], ["devprobe_sku", "platform"]),
        unit(root, "devprobe_cli", "library", "devprobe", "cli", ["cli/commands.cpp"], ["devprobe_service"]),
        unit(root, "devprobe", "executable", "devprobe", "", ["main.cpp"], ["devprobe_cli"]),
        unit(root, "brindova_json", "library", "brindova", "json", ["error.cpp"], [], root_headers=["error.hpp"]),
        unit(root, "brindova_models", "library", "brindova", "models", [], ["brindova_json"]),
        unit(root, "brindova_shell", "library", "brindova", "shell", ["shell/startup.cpp"], []),
    ]


class ModuleFence(unittest.TestCase):
    def test_refuses_undeclared_modules_and_dotdot_naming_each_file(self):
        assert_table_refused(self, "module_fence.py", CASES, units, "{count} include(s) across the module fence")

    def test_declared_modules_pass_and_unreadable_records_are_an_error(self):
        with tempfile.TemporaryDirectory() as root:
            for path, text, found in CASES:
                if path.startswith("devprobe/src/") and path != "devprobe/src/cli/commands.cpp" and not found:
                    write(root, path, text)
            write(root, "devprobe/src/cli/commands.cpp", '#include "cli/commands.hpp"\n#include "sku/sku.hpp"\n')
            write(root, "platform/include/platform/env.hpp", "#pragma once\n")
            records = [u for u in units(root) if u["program"] == "devprobe" and u["name"] != "devprobe"]
            records[0]["depends"].append("platform")  # types declares what it includes
            records[4]["depends"].append("devprobe_sku")  # and so does cli
            r = run("module_fence.py", write_units(root, records))
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertEqual(run("module_fence.py", os.path.join(root, "missing.json")).returncode, 2)


if __name__ == "__main__":
    unittest.main()
