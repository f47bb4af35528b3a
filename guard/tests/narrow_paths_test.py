"""The narrow-path check on a small tree: what it refuses, the forms it lets pass, where it looks."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import planted  # noqa: E402
from planted import assert_refused, write  # noqa: E402

REFUSED = """#include <filesystem>
namespace fs = std::filesystem;
std::string a(const std::string& base) { return fs::path(base).u8string(); }
void b(const std::string& dir) {
    std::filesystem::path p(dir);
    fs::path q = dir + "x";
    fs::path r{dir};
    p /= "assets";
    auto s = q / name;
    fs::directory_iterator it(dir, ec);
    for (auto& e : fs::directory_iterator(u8"/x")) names.push_back(e.path().filename().string());
    fs::exists(dir);
    auto c = std::filesystem::canonical(dir, ec);
    fs::copy_file(fs::path(u8"/a"), target);
    auto u = fs::u8path(dir);
    std::string g = r.generic_string();
    auto t = r / u8"a" / leaf;
}
using namespace std::filesystem;

namespace stdfs = std::filesystem;
void d(const std::string& x) { stdfs::create_directories(x); }
"""
REFUSED_LINES = [
    "3: makes a path from `base`",
    "5: makes a path from `dir`",
    "6: makes a path from `dir + \"…\"`",
    "7: makes a path from `dir`",
    "8: appends a narrow string literal to p with /",
    "9: appends `name` to q with /",
    "10: makes a directory_iterator from `dir`",
    "11: turns a path into a narrow string with string() (use u8string())",
    "12: hands `dir` to std::filesystem::exists",
    "13: hands `dir` to std::filesystem::canonical",
    "14: hands `target` to std::filesystem::copy_file",
    "15: calls u8path, which takes a narrow string",
    "16: turns a path into a narrow string with generic_string() (use u8string())",
    "17: appends `leaf` to r with /",
    "19: brings std::filesystem names in without their namespace",
    "22: hands `x` to std::filesystem::create_directories",
]

ALLOWED = """#include <filesystem>
namespace fs = std::filesystem;
// fs::path(narrow) in a comment, and "fs::path(dir)" in a string, are not code.
fs::path utf8_path(const std::string& path) { return fs::path(std::u8string(path.begin(), path.end())); }
std::string utf8_text(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}
void f(const std::string& dir, const fs::path& base) {
    const char* note = "fs::path p(dir); p.string();";
    fs::path p = utf8_path(dir);
    fs::path w(L"C:\\\\x");
    fs::path empty;
    auto q = p / u8"assets" / base.filename();
    p /= std::u8string(u8"x");
    fs::directory_iterator it(utf8_path(dir), ec);
    for (const auto& e : fs::directory_iterator(u8"/dev/dri", ec))
        if (e.path().filename().u8string().starts_with(u8"renderD")) return;
    auto c = std::filesystem::canonical(std::filesystem::path(std::u8string(dir.begin(), dir.end())), ec);
    auto d = fs::current_path(ec);
    fs::create_directories(windows::wide(dir));
    fs::copy_file(p, c / u8"y");
    std::size_t half = count / 2;
    std::string s = platform::join(dir, "assets");
    int n = 200'000 / 'x';
    const char* raw = R"(fs::path(dir))";
}
"""

# A path's member functions and operators that take a path's text: (the form with {p} the path and {a} the
# argument, what the check says of it).
MEMBER_FORMS = [
    ("{p}.assign({a});", "hands `{a}` to {p}.assign()"),
    ("{p}.append({a});", "hands `{a}` to {p}.append()"),
    ("{p}.concat({a});", "hands `{a}` to {p}.concat()"),
    ("{p} += {a};", "appends `{a}` to {p} with +="),
    ("{p}.replace_filename({a});", "hands `{a}` to {p}.replace_filename()"),
    ("{p}.replace_extension({a});", "hands `{a}` to {p}.replace_extension()"),
    ("{p} = {a};", "assigns `{a}` to {p}"),
]
# Each form on a path parameter, a path variable and a path through a pointer, with a std::string, a
# const char* and a std::string_view; then the same with wide text or a path (none reported), and the same
# member names on a std::string, which is no path.
MEMBERS_HEAD = """#include <filesystem>
namespace fs = std::filesystem;
void narrow(fs::path& target, const std::string& text, const char* name, std::string_view view) {
    fs::path local;
    fs::path* pointed = &local;
"""
MEMBERS_WIDE = """void wide(fs::path& target, const std::u8string& text, const char8_t* name, std::u8string_view view,
          const fs::path& base, std::wstring_view w) {
    fs::path local = base;
""" + "\n".join("    " + form.format(p=p, a=a) for form, _ in MEMBER_FORMS
                 for p, a in (("target", "text"), ("local", "name"), ("target", "view"), ("local", "base"),
                              ("target", "w"), ("local", 'u8"x"'), ("target", "std::u8string(view)"))) + """
    fs::path(base).replace_extension(u8".json");
    local = {};
    target = std::move(local);
}
// The same names on text that is no path; `text` here is a std::string, `local` too.
void text(std::string& local, const std::string& text) {
    local.append(text);
    local += text;
    local = text;
    local.assign(text, 0, 2);
    local.replace(0, 1, text);
}
"""


def members_case():
    """The planted file and the lines reported for it."""
    lines, found = MEMBERS_HEAD.splitlines(), []
    for form, what in MEMBER_FORMS:
        for p, a in (("target", "text"), ("local", "name"), ("pointed", "view")):
            code = form.format(p=p, a=a)
            if p == "pointed":  # through the pointer: p->member(…), *p += …, *p = …
                code = code.replace("pointed.", "pointed->").replace("pointed ", "*pointed ")
            lines.append("    " + code)
            found.append(f"{len(lines)}: " + what.format(p=p, a=a))
    lines.append("    local = std::move(text);")
    found.append(f"{len(lines)}: assigns `std::move(text)` to local")
    lines.append('    fs::path(u8"x").replace_extension(view);')
    found.append(f"{len(lines)}: hands `view` to a path.replace_extension()")
    lines.append("}")
    return "\n".join(lines) + "\n" + MEMBERS_WIDE, found


def run(*args):
    return planted.run("narrow_paths.py", *args)


class NoNarrowPathsCheck(unittest.TestCase):
    def test_refuses_each_planted_form_and_passes_the_allowed_ones(self):
        with tempfile.TemporaryDirectory() as root:
            write(root, "devprobe/src/cli/planted.cpp", REFUSED)
            write(root, "brindova/src/shell/ok.cpp", ALLOWED)
            assert_refused(self, run(root), ["devprobe/src/cli/planted.cpp:" + line for line in REFUSED_LINES],
                           f"{len(REFUSED_LINES)} place(s)", ordered=True)

    def test_refuses_narrow_text_handed_to_a_paths_members(self):
        code, found = members_case()
        with tempfile.TemporaryDirectory() as root:
            write(root, "brindova/src/services/members.cpp", code)
            assert_refused(self, run(root), ["brindova/src/services/members.cpp:" + line for line in found],
                           f"{len(found)} place(s)", ordered=True)

    def test_looks_in_program_code_only(self):
        planted = "void f(const std::string& s) { std::filesystem::path p(s); }\n"
        with tempfile.TemporaryDirectory() as root:
            for path in ("devprobe/tests/t.cpp", "brindova/src/tests/t.cpp", "platform/src/posix/p.cpp",
                         "platform/tests/t.cpp", "testing/fakes/f.cpp", "bench/b.cpp", "devprobe/src/notes.txt"):
                write(root, path, planted)
            write(root, "brindova/src/ok.cpp", ALLOWED)
            r = run(root)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            write(root, "platform/src/windows/w.cpp", planted)
            write(root, "brindova/src/shell/s.hpp", planted)
            assert_refused(self, run(root), [
                "brindova/src/shell/s.hpp:1: makes a path from `s`",
                "platform/src/windows/w.cpp:1: makes a path from `s`",
            ], "place(s)", ordered=True)

    def test_usage(self):
        self.assertEqual(run().returncode, 2)


if __name__ == "__main__":
    unittest.main()
