"""The naming check on a small tree: each form a lowerCamel name is declared in is refused at the name, the
vocabulary's names, text that only mentions a name and the other naming styles pass, and a listed name
that left its module is reported."""

import json
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import planted  # noqa: E402
from planted import assert_refused, write  # noqa: E402

VOCABULARY = {
    "devprobe/src/assets": ["getExecutableDir"],
    "devprobe/src/daemon": ["handleList", "apiToken_"],
    "brindova/src/models": ["deviceName"],
}


def refused(name):
    return f"{name}: lowerCamel, not in the vocabulary (lower_case functions and variables, kName constants)"


# (planted file, its lines: (code, the names the check reports on that line)). One file a form.
REFUSED = [
    ("devprobe/src/cli/function.cpp", [
        ("void printReport(int rowCount) {}", ["printReport", "rowCount"]),
    ]),
    ("devprobe/src/cli/members.hpp", [
        ("#pragma once", []),
        ("struct Report {", []),
        ("    int lineCount_ = 0;", ["lineCount_"]),
        ("    void addLine();", ["addLine"]),
        ("};", []),
    ]),
    ("devprobe/src/cli/variables.cpp", [
        ("int count_lines() {", []),
        ("    int total = 0, nextOne = 1;", ["nextOne"]),
        ("    for (auto [key, itemValue] : table()) total += itemValue;", ["itemValue", "itemValue"]),
        ("    return total;", []),
        ("}", []),
    ]),
    # Split by a line splice: the name is whole once the lines are joined, and reported at its first line.
    ("devprobe/src/service/splice.cpp", [
        ("void get\\", ["getDeviceList"]),
        ("DeviceList();", []),
        ("int after_splice = 0; int afterSplice = 1;", ["afterSplice"]),
    ]),
    ("brindova/src/ranges.inc", [
        ("{0x7f, 0x9f}, // control", []),
        ("constexpr int rangeCount = 2;", ["rangeCount"]),
    ]),
    ("brindova/src/services/macro.hpp", [
        ("#define makeIt(x) (x)", ["makeIt"]),
    ]),
    # A listed name of the other program is not in this one's vocabulary.
    ("brindova/src/services/other_program.cpp", [
        ("std::string where = getExecutableDir();", ["getExecutableDir"]),
    ]),
    # A string, character or number before the name does not hide it.
    ("brindova/src/shell/after_text.cpp", [
        ('const char* url = "http://x/*"; int afterString = 1;', ["afterString"]),
        ("char quote = '\"'; int afterQuote = 1;", ["afterQuote"]),
        ("int n = 200'000; int afterNumber = 1;", ["afterNumber"]),
        ('const char* raw = R"x(a ")" b)x"; int afterRaw = 1;', ["afterRaw"]),
        ("/* a comment", []),
        ("   ends here */ int afterComment = 1;", ["afterComment"]),
    ]),
]

# The vocabulary used in its program (each name in the module that lists it, and in another module), text
# that only mentions names, and the other styles.
ALLOWED = {
    "devprobe/src/assets/assets.cpp": "std::string getExecutableDir() { return {}; }\n",
    "devprobe/src/daemon/daemon.cpp": """#include <someLibrary/someHeader.h>
#include "daemon/daemon.hpp"
// handleList answers `list`; printReport and rowCount are only words here
/* addLine(); */
void Daemon::handleList(const Request& r) { apiToken_ = getExecutableDir(); }
const char* text = "printReport rowCount";
const char8_t* u = u8"nextOne";
const char* raw = R"x(lineCount_ ")" afterRaw)x";
char c = 'x';
constexpr int kMaxLines = 100, kA = 1;
int snake_case_name = 0;
struct CapitalisedWords { int UDID; void GetDeviceInfo(); };
int x = 0xFFu + 1e5 + 0xAbCd;
""",
    "brindova/src/models/device.cpp": "struct DeviceInfo { std::string deviceName; };\n",
    "brindova/src/services/device_service.cpp": "std::string n = info.deviceName;\n",
}


def run(root, vocabulary=VOCABULARY):
    path = os.path.join(root, "vocabulary.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(vocabulary, f)
    return planted.run("naming.py", root, path)


def plant_lines(root, cases):
    for path, lines in cases:
        write(root, path, "\n".join(code for code, _ in lines) + "\n")


def plant_allowed(root):
    for path, text in ALLOWED.items():
        write(root, path, text)


class NamingCheck(unittest.TestCase):
    def test_refuses_every_form_at_the_name(self):
        with tempfile.TemporaryDirectory() as root:
            plant_allowed(root)
            plant_lines(root, REFUSED)
            expected = [f"{path}:{n}: {refused(name)}"
                        for path, lines in REFUSED for n, (_, names) in enumerate(lines, 1) for name in names]
            assert_refused(self, run(root), expected, f"{len(expected)} naming finding(s)")

    def test_passes_the_vocabulary_and_text_that_only_mentions_names(self):
        with tempfile.TemporaryDirectory() as root:
            plant_allowed(root)
            r = run(root)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertIn(f"({len(ALLOWED)} files checked)", r.stdout)

    def test_reports_a_listed_name_that_left_its_module(self):
        with tempfile.TemporaryDirectory() as root:
            plant_allowed(root)
            vocabulary = dict(VOCABULARY)
            # Gone from the tree; and found, but only in another module than the one that lists it.
            vocabulary["devprobe/src/service"] = ["getDeviceList"]
            vocabulary["brindova/src/shell"] = ["deviceName"]
            assert_refused(self, run(root, vocabulary), [
                "vocabulary.json: devprobe/src/service: getDeviceList: listed, but no longer in the module's code",
                "vocabulary.json: brindova/src/shell: deviceName: listed, but no longer in the module's code",
            ], "2 naming finding(s)")

    def test_looks_at_program_code_only(self):
        planted_code = "int rowCount = 0;\n"
        with tempfile.TemporaryDirectory() as root:
            plant_allowed(root)
            for path in ("devprobe/tests/t.cpp", "devprobe/src/tests/t.cpp", "brindova/ui/src/x.hpp",
                         "platform/src/p.cpp", "testing/support/s.cpp", "bench/b.cpp", "devprobe/src/notes.txt",
                         "brindova/src/node_modules/x/x.hpp"):
                write(root, path, planted_code)
            r = run(root)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            for path in ("devprobe/src/main.cpp", "brindova/src/harness/h.h", "devprobe/src/info/battery/b.hpp"):
                write(root, path, planted_code)
            assert_refused(self, run(root), [
                f"{path}:1: {refused('rowCount')}"
                for path in ("devprobe/src/main.cpp", "brindova/src/harness/h.h", "devprobe/src/info/battery/b.hpp")
            ], "3 naming finding(s)")

    def test_usage(self):
        self.assertEqual(planted.run("naming.py").returncode, 2)
        with tempfile.TemporaryDirectory() as root:
            self.assertEqual(planted.run("naming.py", os.path.join(root, "missing")).returncode, 2)
            plant_allowed(root)
            self.assertEqual(planted.run("naming.py", root, os.path.join(root, "missing.json")).returncode, 2)
            write(root, "bad.json", '["not", "by", "module"]')
            self.assertEqual(planted.run("naming.py", root, os.path.join(root, "bad.json")).returncode, 2)


if __name__ == "__main__":
    unittest.main()
