"""The std::filesystem check on a small tree: each way a narrow string reaches a path is refused at its root
(the code names std::filesystem), the text that only mentions it passes, and where it looks."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import planted  # noqa: E402
from planted import assert_refused, write  # noqa: E402

INCLUDES = "includes <filesystem>: paths go through platform/ as UTF-8 text"
NAMES = "names std::filesystem: paths go through platform/ as UTF-8 text"

# (planted file, its lines: (code, what the check says of that line, or None)). One file a form, so that
# each form's row shows by itself.
REFUSED = [
    # A path parameter of a project function, declared in a header and handed a std::string elsewhere: the
    # caller names no path at all, the declaration is what is refused.
    ("devprobe/src/cli/load.hpp", [
        ("#pragma once", None),
        ("#include <filesystem>", INCLUDES),
        ("namespace devprobe::cli {", None),
        ("void load(const std::filesystem::path& where);", NAMES),
        ("}", None),
    ]),
    ("devprobe/src/cli/load_caller.cpp", [
        ('#include "cli/load.hpp"', None),
        ("void call(const std::string& s) { devprobe::cli::load(s); }", None),
    ]),
    # The same through an alias declared in another header.
    ("brindova/src/services/paths.hpp", [
        ("#include <filesystem>", INCLUDES),
        ("namespace fs = std::filesystem;", NAMES),
        ("using Path = fs::path;", None),
    ]),
    ("brindova/src/services/keep.cpp", [
        ('#include "services/paths.hpp"', None),
        ("void keep(const Path& where);", None),
        ("void call(const std::string& s) { keep(s); }", None),
    ]),
    # Paths held in a map, an optional, a pair.
    ("brindova/src/services/held_map.cpp", [
        ("#include <map>", None),
        ("void f(std::map<std::string, std::filesystem::path>& m, const std::string& s) {", NAMES),
        ('    m["k"] = s;', None),
        ('    m.emplace("j", s);', None),
        ("}", None),
    ]),
    ("brindova/src/services/held_optional.cpp", [
        ("#include <optional>", None),
        ("std::optional<std::filesystem::path> f(const std::string& s) { return s; }", NAMES),
    ]),
    ("brindova/src/services/held_pair.cpp", [
        ("#include <utility>", None),
        ("void f(const std::string& s) {", None),
        ("    std::pair<std::filesystem::path, int> p{s, 1};", NAMES),
        ("    p.first = s;", None),
        ("}", None),
    ]),
    # What an earlier, longer check followed use by use: constructors, operators, member functions,
    # containers and class members, string() and u8path, a using-directive.
    ("devprobe/src/cli/uses.cpp", [
        ("#include <filesystem>", INCLUDES),
        ("namespace stdfs = std::filesystem;", NAMES),
        ("void b(const std::string& dir, const char* c) {", None),
        ("    stdfs::path p(dir);", None),
        ('    p /= "assets";', None),
        ("    p.replace_extension(c);", None),
        ("    std::vector<stdfs::path> all{dir};", None),
        ("    auto u = stdfs::u8path(dir);", None),
        ("    std::string g = p.generic_string();", None),
        ("    std::filesystem::exists(dir);", NAMES),
        ("}", None),
        ("struct Holder {", None),
        ("    std::filesystem::path where;", NAMES),
        ("};", None),
        ("using namespace std::filesystem;", NAMES),
    ]),
    # UTF-8 (char8_t) or UTF-16 text handed to std::filesystem is refused as well: the rule is that the
    # code does not name it, not how it is used.
    ("brindova/src/shell/wide.cpp", [
        ("#include <experimental/filesystem>", "includes <experimental/filesystem>: paths go through platform/ "
                                                "as UTF-8 text"),
        ("auto a(const std::string& s) { return std::filesystem::path(std::u8string(s.begin(), s.end())); }",
         NAMES),
        ('auto b() { return std::filesystem::path(L"C:\\\\x"); }', NAMES),
        ('bool c() { return std :: filesystem :: exists(u8"/dev/dri"); }', NAMES),
    ]),
    # A string or comment before the name does not hide it.
    ("brindova/src/shell/after_text.cpp", [
        ('const char* url = "http://x/*"; namespace fs = std::filesystem;', NAMES),
        ("/* a comment", None),
        ("   ends here */ std::filesystem::path p;", NAMES),
        ("int n = 200'000; std::filesystem::path q;", NAMES),
        ("char c = '\"'; std::filesystem::path r;", NAMES),
        ('#include "filesystem"', 'includes "filesystem": paths go through platform/ as UTF-8 text'),
    ]),
    # The interface program code sees, and what the Windows build compiles of platform/.
    ("platform/include/platform/where.hpp", [
        ("#pragma once", None),
        ("#include <filesystem>", INCLUDES),
        ("namespace platform { std::filesystem::path where(); }", NAMES),
    ]),
    ("platform/src/windows/found.cpp", [
        ('#include "wide.hpp"', None),
        ("std::filesystem::path found(const std::string& s) { return windows::wide(s); }", NAMES),
    ]),
    ("platform/src/paths_shared.cpp", [
        ("void f(const std::string& s) { std::filesystem::create_directories(s); }", NAMES),
    ]),
]

# Text that only mentions std::filesystem, and names that merely hold the word.
ALLOWED = """// std::filesystem reads narrow text in the ANSI code page: paths go through platform/.
/* namespace fs = std::filesystem;
   #include <filesystem> */
// a comment that goes on \\
   std::filesystem::path p(s);
#include <string>
#include "platform/files.hpp"
const char* note = "std::filesystem::path p(dir); // and /* not a comment";
const char8_t* u = u8"std::filesystem";
const wchar_t* w = L"std::filesystem";
const char* raw = R"x(std::filesystem::path(")") )x";
const char c = 'f';
int filesystem_entries = 200'000;
std::string my_filesystem = platform::join("assets", "filesystem");
auto names = platform::dir_entries(platform::join(dir, "assets"));
"""


def run(*args):
    return planted.run("narrow_paths.py", *args)


def plant_lines(root, cases):
    for path, lines in cases:
        write(root, path, "\n".join(code for code, _ in lines) + "\n")


class NoFilesystemCheck(unittest.TestCase):
    def test_refuses_every_form_at_the_name(self):
        with tempfile.TemporaryDirectory() as root:
            plant_lines(root, REFUSED)
            r = run(root)
            self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
            reported = r.stdout.splitlines()
            count = 0
            for path, lines in REFUSED:
                with self.subTest(path):
                    expected = [f"{path}:{n}: {what}" for n, (_, what) in enumerate(lines, 1) if what]
                    self.assertEqual([line for line in reported if line.startswith(path + ":")], expected)
                    count += len(expected)
            self.assertEqual(len(reported), count + 1, r.stdout)
            self.assertIn(f"{count} place(s) name std::filesystem", reported[-1])

    def test_passes_text_that_only_mentions_it(self):
        with tempfile.TemporaryDirectory() as root:
            for path in ("devprobe/src/cli/ok.cpp", "platform/src/windows/ok.cpp", "platform/include/platform/ok.hpp"):
                write(root, path, ALLOWED)
            r = run(root)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertIn("3 files checked", r.stdout)

    def test_looks_where_the_windows_build_compiles_program_and_platform_code(self):
        planted_code = "#include <filesystem>\n"
        with tempfile.TemporaryDirectory() as root:
            for path in ("devprobe/tests/t.cpp", "brindova/src/tests/t.cpp", "platform/src/posix/gpu.cpp",
                         "platform/tests/t.cpp", "testing/fakes/f.cpp", "bench/b.cpp", "devprobe/src/notes.txt",
                         "brindova/ui/node_modules/x/x.hpp"):
                write(root, path, planted_code)
            r = run(root)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            for path in ("brindova/src/shell/s.hpp", "devprobe/src/main.cpp", "platform/src/windows/w.cpp",
                         "platform/src/files_common.cpp", "platform/include/platform/p.hpp"):
                write(root, path, planted_code)
            assert_refused(self, run(root), [
                f"{path}:1: {INCLUDES}" for path in (
                    "devprobe/src/main.cpp", "brindova/src/shell/s.hpp", "platform/include/platform/p.hpp",
                    "platform/src/files_common.cpp", "platform/src/windows/w.cpp")
            ], "5 place(s)", ordered=True)

    def test_usage(self):
        self.assertEqual(run().returncode, 2)
        with tempfile.TemporaryDirectory() as root:
            self.assertEqual(run(os.path.join(root, "missing")).returncode, 2)


if __name__ == "__main__":
    unittest.main()
