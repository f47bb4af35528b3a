"""The narrow path check on a small tree: each way narrow text reaches a path or an open is refused at its
root (the code names std::filesystem, the fstream family or a C runtime open), the text that only mentions
them passes, and where it looks."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import planted  # noqa: E402
from planted import assert_refused, write  # noqa: E402

REASON = "paths go through platform/ as UTF-8 text"
INCLUDES = f"includes <filesystem>: {REASON}"
NAMES = f"names std::filesystem: {REASON}"


def opens(name):
    return f"opens a file from narrow text ({name}): {REASON}"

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
    # The alias nlohmann/json.hpp declares, which names no "filesystem" where it is used.
    ("brindova/src/services/json_path.cpp", [
        ("#include <nlohmann/json.hpp>", None),
        ("auto where(const nlohmann::json& j) { return j.get<nlohmann::detail::std_fs::path>(); }", NAMES),
        ("namespace paths = nlohmann::detail::std_fs;", NAMES),
    ]),
    # An alias in the template of a generated header, and forms in files of other suffixes (.inc, .ipp).
    ("cmake/build_config.hpp.in", [
        ("#pragma once", None),
        ('namespace build_config { inline constexpr char kBase[] = "@BRINDOVA_PROD_BASE_URL@"; }', None),
        ("namespace build_config { namespace fs = std::filesystem; }", NAMES),
    ]),
    ("brindova/src/unprintable_ranges.inc", [
        ("{", None),
        ("    {0x0, 0x1F}, {0x7F, 0xA0},", None),
        ("}; inline std::filesystem::path where() { return {}; }", NAMES),
    ]),
    ("platform/src/windows/reader.ipp", [
        ("inline bool readable(const std::string& s) { return std::ifstream(s).good(); }", opens("ifstream")),
    ]),
    # Across line splices: the joined line is reported at its first line, later lines keep their numbers.
    ("devprobe/src/cli/spliced.cpp", [
        ("#include <file\\", "includes <filesystem>: " + REASON),
        ("system>", None),
        ("namespace fs = std::file\\", NAMES),
        ("system;", None),
        ("void w(const std::string& p) { std::of\\   ", opens("ofstream")),
        ("stream out(p); }", None),
        ("int after = 1; std::FILE* f = std::fo\\", opens("fopen")),
        ('pen("x", "r");', None),
    ]),
    # The fstream family and the C runtime's opens, handed UTF-8 text.
    ("brindova/src/harness/script.cpp", [
        ("#include <fstream>", f"includes <fstream>: {REASON}"),
        ('void write() { std::ofstream out("用户-narrow.txt"); }', opens("ofstream")),
    ]),
    ("brindova/src/harness/harness.cpp", [
        ("int run(const std::string& path) {", None),
        ("    std::ifstream file(path);", opens("ifstream")),
        ("}", None),
    ]),
    ("devprobe/src/config/both_ways.cpp", [
        ("void f(const std::string& p) { std::fstream f(p, std::ios::in | std::ios::out); }", opens("fstream")),
        ("std::basic_fstream<char> g;", opens("basic_fstream")),
        ("std::wofstream w;", opens("wofstream")),
        ("void h(const std::string& p) { std::filebuf b; b.open(p, std::ios::in); }", opens("filebuf")),
        ("std::basic_filebuf<char> fb;", opens("basic_filebuf")),
    ]),
    ("devprobe/src/cli/dump.cpp", [
        ("#include <cstdio>", None),
        ('std::FILE* a(const std::string& p) { return std::fopen(p.c_str(), "rb"); }', opens("fopen")),
        ('void b(const std::string& p) { freopen(p.c_str(), "w", stdout); }', opens("freopen")),
        ("int c(const std::string& p) { return ::open(p.c_str(), 0); }", opens("::open")),
        ("int d(const std::string& p) { return creat(p.c_str(), 0600); }", opens("creat")),
    ]),
    ("platform/src/windows/narrow.cpp", [
        ("HANDLE a(const std::string& p) { return CreateFileA(p.c_str(), 0, 0, nullptr, 0, 0, nullptr); }",
         opens("CreateFileA")),
        ("HMODULE b(const std::string& p) { return LoadLibraryA(p.c_str()); }", opens("LoadLibraryA")),
        ("int c(const std::string& p) { return _open(p.c_str(), _O_RDONLY); }", opens("_open")),
        ("int d(const std::string& p) { return open(p.c_str(), _O_RDONLY); }", opens("open")),
    ]),
    # A wide open is platform/'s Windows side's to make, not program code's.
    ("brindova/src/shell/wide_open.cpp", [
        ('FILE* f(const wchar_t* p) { return _wfopen(p, L"rb"); }',
         f"opens a file outside platform/'s Windows side (_wfopen): {REASON}"),
    ]),
    ("platform/src/paths_using.cpp", [
        ("using namespace std::filesystem;", NAMES),
        ("void f(const std::string& s) { path p(s); }", None),
    ]),
    # A name holding the word, and a name pasted out of pieces.
    ("brindova/src/services/held_name.cpp", [
        ("int filesystem_entries = 0;", NAMES),
        ("using my_filesystem = decltype(nlohmann_alias());", NAMES),
    ]),
    ("brindova/src/shell/pasted.cpp", [
        ("#define CAT(a, b) a##b", f"pastes tokens (##), which can make any of these names: {REASON}"),
        ("void f(const std::string& p) { std::CAT(if, stream) in(p); }", None),
    ]),
]

# Text that only mentions these, and names that merely hold a piece of one.
ALLOWED = """// std::filesystem reads narrow text in the ANSI code page: paths go through platform/.
/* namespace fs = std::filesystem;
   #include <filesystem> */
// a comment that goes on \\
   std::filesystem::path p(s); std::ofstream out(p);
// std::ifstream, fopen, ::open, CreateFileA, _wfopen and nlohmann::detail::std_fs take narrow text; a ## b.
#include <string>
#include "platform/files.hpp"
const char* note = "std::filesystem::path p(dir); // and /* not a comment";
const char* opens = "std::ifstream in(p); std::fopen(p, \\"r\\"); ::open(p); std_fs::path";
const char* spliced = "std::of\\
stream";
const char8_t* u = u8"std::filesystem";
const wchar_t* w = L"std::filesystem";
const char* raw = R"x(std::filesystem::path(")") std::ofstream )x";
const char c = 'f';
int entries = 200'000, colour = 0x1f;
std::string assets = platform::join("assets", "filesystem");
auto names = platform::dir_entries(platform::join(dir, "assets"));
auto file = platform::InputFile::open(path);
auto dev = opened.open(udid), other = holder->open(udid);
bool ready() { return std::fs_ready || std_fsx; }
std::FILE* scratch = std::tmpfile();
"""
# A member named open, declared and called: fine in program code (on platform/'s Windows side a bare open( is
# refused, as the C runtime's open is at hand there).
ALLOWED_IN_PROGRAM_CODE = """struct Reader {
    bool open() { return true; }
    bool start() { return open(); }
};
"""
# What only platform/'s Windows side may do: open a file through the wide calls.
ALLOWED_ON_WINDOWS = """auto in = InputFile::open(path);
FILE* f = _wfopen(windows::wide(path).c_str(), L"rb");
int fd = _wopen(windows::wide(path).c_str(), _O_RDONLY);
HANDLE h = CreateFileW(windows::wide(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
FILE* g = _fdopen(fd, "rb");
"""


def run(*args):
    return planted.run("narrow_paths.py", *args)


def plant_lines(root, cases):
    for path, lines in cases:
        write(root, path, "\n".join(code for code, _ in lines) + "\n")


class NarrowPathCheck(unittest.TestCase):
    def test_refuses_every_form_at_the_name(self):
        with tempfile.TemporaryDirectory() as root:
            plant_lines(root, REFUSED)
            r = run(root)
            self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
            reported = r.stdout.splitlines()
            count = 0
            for path, lines in REFUSED:
                expected = [f"{path}:{n}: {what}" for n, (_, what) in enumerate(lines, 1) if what]
                count += len(expected)
                with self.subTest(path):
                    self.assertEqual([line for line in reported if line.startswith(path + ":")], expected)
            self.assertEqual(len(reported), count + 1, r.stdout)
            self.assertIn(f"{count} place(s) make a path or open a file from narrow text", reported[-1])

    def test_passes_text_that_only_mentions_them(self):
        with tempfile.TemporaryDirectory() as root:
            for path in ("devprobe/src/cli/ok.cpp", "brindova/src/ok.inc", "platform/include/platform/ok.hpp",
                         "cmake/ok.hpp.in"):
                write(root, path, ALLOWED + ALLOWED_IN_PROGRAM_CODE)
            write(root, "platform/src/windows/ok.cpp", ALLOWED + ALLOWED_ON_WINDOWS)
            r = run(root)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertIn("5 files checked", r.stdout)

    def test_looks_where_the_windows_build_compiles_program_and_platform_code(self):
        planted_code = "#include <filesystem>\n"
        with tempfile.TemporaryDirectory() as root:
            for path in ("devprobe/tests/t.cpp", "brindova/src/tests/t.cpp", "platform/src/posix/gpu.cpp",
                         "platform/tests/t.cpp", "testing/fakes/f.cpp", "bench/b.cpp", "devprobe/src/notes.txt",
                         "brindova/ui/node_modules/x/x.hpp", "cmake/wine-run.in", "cmake/windows/program.rc.in",
                         "cmake/windows.cmake"):
                write(root, path, planted_code)
            r = run(root)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            for path in ("brindova/src/shell/s.hpp", "brindova/src/ranges.inc", "devprobe/src/main.cpp",
                         "platform/src/windows/w.cpp", "platform/src/windows/w.ipp", "platform/src/files_common.cpp",
                         "platform/include/platform/p.hpp", "cmake/build_config.hpp.in"):
                write(root, path, planted_code)
            assert_refused(self, run(root), [
                f"{path}:1: {INCLUDES}" for path in (
                    "devprobe/src/main.cpp", "brindova/src/ranges.inc", "brindova/src/shell/s.hpp",
                    "platform/include/platform/p.hpp", "platform/src/files_common.cpp", "platform/src/windows/w.cpp",
                    "platform/src/windows/w.ipp", "cmake/build_config.hpp.in")
            ], "8 place(s)", ordered=True)

    def test_usage(self):
        self.assertEqual(run().returncode, 2)
        with tempfile.TemporaryDirectory() as root:
            self.assertEqual(run(os.path.join(root, "missing")).returncode, 2)


if __name__ == "__main__":
    unittest.main()
