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


# Paths held in class members and standard containers. The classes are declared in project headers (one
# including the other) with std::filesystem::path, the fs:: alias and type aliases.
HELD_HEADERS = {
    "brindova/src/services/paths.hpp": """#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Path = std::filesystem::path;
using Paths = std::vector<Path>;
// A path from UTF-8 text.
Path utf8_path(const std::string& text);
""",
    "brindova/src/services/holder.hpp": """#pragma once
#include <deque>
#include <list>
#include <set>
#include <string>

#include "services/paths.hpp"

namespace brindova::services {
// A folder, the folders found in it, and its names as text.
struct Holder {
    std::filesystem::path where;
    std::vector<fs::path> roots;
    std::string label;  // UTF-8
    std::u8string title;
    Holder* next = nullptr;
};

class Keeper {
public:
    explicit Keeper(const std::string& text);
    void keep(const std::string& text);

private:
    fs::path where_;
    std::deque<std::filesystem::path> queue_;
    std::set<fs::path> seen_;
    std::list<Path> recent_;
    Paths all_;
};
}  // namespace brindova::services
""",
}


def in_function(rows):
    """Lines of a function that takes a Holder and narrow text (s, c, v), around `rows`."""
    return ([('#include "services/holder.hpp"', None), ("", None), ("namespace brindova::services {", None),
             ("void row(Holder& h, Holder* p, const std::string& s, const char* c, std::string_view v) {", None)]
            + [("    " + code, what) for code, what in rows]
            + [("}", None), ("}  // namespace brindova::services", None)])


# (planted file, its lines: (code, what the check says of that line, or None)). One file a form, so that
# each form's row shows by itself.
HELD_CASES = [
    ("brindova/src/services/member_assign.cpp", in_function([
        ("h.where.assign(s);", "hands `s` to h.where.assign()"),
        ("p->where.assign(c);", "hands `c` to p->where.assign()"),
        ("h.next->where.assign(v);", "hands `v` to h.next->where.assign()"),
    ])),
    ("brindova/src/services/member_equals.cpp", in_function([
        ("h.where = s;", "assigns `s` to h.where"),
        ('p->where = "x";', "assigns a narrow string literal to p->where"),
        ("h.next->where = std::string(v);", "assigns `std::string(v)` to h.next->where"),
    ])),
    ("brindova/src/services/container_emplace_back.cpp", in_function([
        ("h.roots.emplace_back(s);", "hands `s` to h.roots.emplace_back()"),
        ('p->roots.emplace_back("x");', "hands a narrow string literal to p->roots.emplace_back()"),
        ("std::vector<std::filesystem::path> found;", None),
        ("found.emplace_back(v);", "hands `v` to found.emplace_back()"),
    ])),
    ("brindova/src/services/container_push_back.cpp", in_function([
        ("h.roots.push_back(c);", "hands `c` to h.roots.push_back()"),
        ("Paths all;", None),
        ("all.push_back(s);", "hands `s` to all.push_back()"),
        ("std::vector<fs::path>* pointed = &all;", None),
        ("pointed->push_back(v);", "hands `v` to pointed.push_back()"),
    ])),
    # A member path is a path: /, /=, +=, its member functions; a container's elements are paths.
    ("brindova/src/services/member_operations.cpp", in_function([
        ("h.where /= s;", "appends `s` to h.where with /"),
        ("auto q = p->where / c;", "appends `c` to p->where with /"),
        ("h.where += v;", "appends `v` to h.where with +="),
        ("p->where.replace_extension(s);", "hands `s` to p->where.replace_extension()"),
        ("h.roots[0] = c;", "assigns `c` to h.roots[0]"),
        ("p->roots.back().append(v);", "hands `v` to p->roots.back().append()"),
        ("Holder made{.where = s};", "assigns `s` to .where"),
        ("for (auto& each : h.next->next->roots) each.u8string();", None),
    ])),
    # `where` is a path in Holder and text in Named: the object's class decides, whatever holds the object.
    ("brindova/src/services/member_of_its_class.cpp", [
        ('#include "services/holder.hpp"', None),
        ("namespace brindova::services {", None),
        ("struct Named {", None),
        ("    std::string where;", None),
        ("};", None),
        ("void row(Holder& h, Named& n, std::vector<Holder>& many, const std::string& s) {", None),
        ("    h.where = s;", "assigns `s` to h.where"),
        ("    n.where = s;", None),
        ("    many[0].where = s;", "assigns `s` to many[0].where"),
        ("    many.front().where.assign(s);", "hands `s` to many.front().where.assign()"),
        ("    for (auto& each : many) each.where = s;", "assigns `s` to each.where"),
        ("    for (const Named& each : {n}) each.where.size();", None),
        ("    Holder made{.label = s, .where = s};", "assigns `s` to .where"),
        ("    Named named{.where = s};", None),
        ("    auto& unknown = pick(); unknown.where = s;", None),
        ("}", None),
        ("}  // namespace brindova::services", None),
    ]),
    ("devprobe/src/cli/containers.cpp", [
        ("#include <deque>", None), ("#include <filesystem>", None), ("#include <forward_list>", None),
        ("#include <list>", None), ("#include <set>", None), ("#include <string>", None),
        ("namespace stdfs = std::filesystem;", None),
        ("void each(const std::string& s, const char* c, std::string_view v) {", None),
        ("    std::deque<stdfs::path> d;", None),
        ("    d.push_front(s);", "hands `s` to d.push_front()"),
        ("    d.emplace(d.begin(), c);", "hands `c` to d.emplace()"),
        ("    std::list<std::filesystem::path> l;", None),
        ("    l.insert(l.end(), v);", "hands `v` to l.insert()"),
        ("    l.insert(l.end(), {u8\"x\", s});", "hands `s` to l.insert()"),
        ("    std::set<stdfs::path> seen;", None),
        ("    seen.insert(s);", "hands `s` to seen.insert()"),
        ("    seen.emplace(c);", "hands `c` to seen.emplace()"),
        ("    seen.insert(seen.end(), v);", "hands `v` to seen.insert()"),
        ("    std::forward_list<stdfs::path> f;", None),
        ("    f.emplace_after(f.before_begin(), s);", "hands `s` to f.emplace_after()"),
        ("    std::vector<stdfs::path> listed{u8\"x\", c};", "makes a path from `c`"),
        ("}", None),
    ]),
    # A class defined in a header, its constructor and member function here: its members by their bare names.
    ("brindova/src/services/keeper.cpp", [
        ('#include "services/holder.hpp"', None),
        ("namespace brindova::services {", None),
        ("Keeper::Keeper(const std::string& text)", None),
        ("    : where_(text),", "makes a path from `text`"),
        ("      queue_{u8\"x\", text},", "makes a path from `text`"),
        ("      all_(2) {}", None),
        ("void Keeper::keep(const std::string& text) {", None),
        ("    where_ = text;", "assigns `text` to where_"),
        ("    queue_.push_back(text);", "hands `text` to queue_.push_back()"),
        ("    seen_.insert(text);", "hands `text` to seen_.insert()"),
        ("    recent_.emplace_front(text);", "hands `text` to recent_.emplace_front()"),
        ("    all_.emplace_back(text);", "hands `text` to all_.emplace_back()"),
        ("    this->where_.assign(text);", "hands `text` to this->where_.assign()"),
        ("    std::string where_ = text;", None),
        ("    where_ = text;", None),
        ("}", None),
        ("}  // namespace brindova::services", None),
    ]),
    # A class of the file itself, with `path` brought in by a using-declaration (refused as well).
    ("brindova/src/shell/bare.cpp", [
        ("#include <filesystem>", None), ("#include <set>", None), ("#include <string>", None),
        ("using std::filesystem::path;", "brings std::filesystem names in without their namespace"),
        ("struct Bare {", None),
        ("    explicit Bare(const std::string& s) : where(s) {}", "makes a path from `s`"),
        ("    void set(const char* c) { where = c; }", "assigns `c` to where"),
        ("    path where;", None),
        ("    std::set<path> seen;", None),
        ("};", None),
        ("void bare(Bare& b, const std::string& s) {", None),
        ("    b.where = s;", "assigns `s` to b.where"),
        ("    b.seen.insert(s);", "hands `s` to b.seen.insert()"),
        ("}", None),
    ]),
]

# What must pass: wide text and paths into path members and containers, narrow text into text members and
# containers of text (a path kept as UTF-8 from platform::join), a member of the same name that is no path,
# and a member of a class this check does not read.
HELD_ALLOWED = {
    "brindova/src/services/wide.cpp": """#include "services/holder.hpp"

namespace brindova::services {
void wide(Holder& h, Holder* p, const std::u8string& u, std::u8string_view uv, const char8_t* c8,
          const std::string& s) {
    h.where.assign(u);
    h.where = u8"x";
    p->where = uv;
    p->where.replace_extension(u8".json");
    h.where = utf8_path(platform::join(s, "assets"));
    h.where = h.roots.front();
    h.where = p->roots[0] / u8"x";
    h.roots.push_back(u);
    h.roots.emplace_back(c8);
    p->roots.push_back(h.where);
    h.roots.push_back(p->where / u8"x");
    h.roots.emplace_back(std::u8string(s.begin(), s.end()));
    h.roots.insert(h.roots.end(), p->roots.begin(), p->roots.end());
    h.next->roots = p->roots;
    h.title = u;
    Paths all{u, h.where};
    std::set<Path> seen;
    seen.insert(p->roots.begin(), p->roots.end());
    seen.insert(h.where);
}
}  // namespace brindova::services
""",
    "brindova/src/services/text.cpp": """#include <thing/widget.hpp>

#include "services/holder.hpp"

namespace brindova::services {
struct Named {
    std::string where;
    std::vector<std::string> roots;
};
void text(Holder& h, Named& n, Named* q, thing::Widget& w, const std::string& s, const char* c) {
    h.label = s;
    h.label.assign(c);
    h.label = platform::join(s, "assets");
    n.where = s;
    n.where.assign(c);
    q->where = platform::join(s, "x");
    n.roots.push_back(s);
    q->roots.emplace_back(c);
    std::vector<std::string> names;
    names.push_back(s);
    names.emplace_back("x");
    names.insert(names.begin(), s);
    std::set<std::string> seen;
    seen.insert(c);
    w.where = s;
    auto& any = pick();
    any.where = s;
}
}  // namespace brindova::services
""",
    "platform/src/windows/found.cpp": """#include <filesystem>
#include <string>
#include <vector>

#include "wide.hpp"

namespace fs = std::filesystem;
struct Found {
    fs::path where;
    std::vector<fs::path> roots;
};
void wide(Found& f, const std::wstring& w, std::wstring_view wv, const std::string& s) {
    f.where = w;
    f.where.assign(L"C:\\\\x");
    f.roots.push_back(wv);
    f.roots.emplace_back(windows::wide(s));
    f.roots.push_back(f.where / L"x");
}
""",
}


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

    def test_refuses_narrow_text_held_in_members_and_containers(self):
        with tempfile.TemporaryDirectory() as root:
            for path, text in HELD_HEADERS.items():
                write(root, path, text)
            for path, lines in HELD_CASES:
                write(root, path, "\n".join(code for code, _ in lines) + "\n")
            r = run(root)
            expected = {path: [f"{path}:{n}: {what}" for n, (_, what) in enumerate(lines, 1) if what]
                        for path, lines in HELD_CASES}
            self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
            reported = r.stdout.splitlines()
            for path, lines in expected.items():
                with self.subTest(path):
                    self.assertEqual([line for line in reported if line.startswith(path + ":")], lines)
            count = sum(len(lines) for lines in expected.values())
            self.assertEqual(len(reported), count + 1, r.stdout)
            self.assertIn(f"{count} place(s)", reported[-1])

    def test_passes_wide_text_held_in_members_and_narrow_text_held_as_text(self):
        with tempfile.TemporaryDirectory() as root:
            for path, text in {**HELD_HEADERS, **HELD_ALLOWED}.items():
                write(root, path, text)
            r = run(root)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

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
