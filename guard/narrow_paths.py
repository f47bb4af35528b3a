"""Program code makes no path and opens no file from narrow text, in any form.

Usage: narrow_paths.py <source tree>

On Windows this toolchain reads narrow (char) text handed to std::filesystem, to the fstream family or to
the C runtime's opens in the ANSI code page, not as UTF-8: "用户-narrow.txt" is created as
"ç”¨æˆ·-narrow.txt", and a folder so named is not found. Such text reaches a path in more ways than a
check of uses can follow (a parameter of a project function, a path held in any type, a conversion
anywhere on the way), so the rule is one a reader can see whole: the code below never names these. Paths
are UTF-8 text (std::string) handed to platform/ (platform::join, dir_entries, canonical_path, read_file,
write_file_atomic, InputFile, …), whose Windows side turns them into UTF-16 itself (windows/wide.hpp) and
opens files through the system's wide calls only.

Reads every C and C++ file (.cpp, .hpp, .h, .inc, .ipp, …, and a template of one: build_config.hpp.in) of
  - devprobe/src and brindova/src (program code),
  - platform/include (the interface program code sees),
  - platform/src and platform/src/windows (what the Windows build compiles of platform/),
  - cmake/ (the templates of the generated headers that program code includes),
tests/ folders excepted. platform/src/posix is not looked at: narrow text is the system's own there, and
std::filesystem and open() take it as it is.

Lines joined by a backslash at their end are read as one; comments and the text of string and character
literals are not code. Lists, as "<file>:<line>: <what>", each place where the code
  - includes <filesystem> or <fstream> (any header whose name holds "filesystem" or "fstream"),
  - names std::filesystem: a name holding "filesystem" (an alias of it, `using namespace` it, …), or
    std_fs, the alias that nlohmann/json.hpp declares,
  - opens a file from narrow text: a name holding "fstream" or "filebuf" (ifstream, basic_ofstream,
    filebuf, …), the C runtime's opens of a path (fopen, freopen, _open, creat, …, and the POSIX call
    written ::open), or the narrow Windows calls that take a path (CreateFileA, LoadLibraryA, …); in
    platform/src/windows also open( where no member is meant (not x.open(, x->open(, InputFile::open(),
  - opens a file through the C runtime's wide calls (_wfopen, _wopen, …) anywhere but platform/src/windows,
  - pastes tokens (##), which can make any of these names out of pieces.
fdopen is not refused: it opens no path, only wraps a descriptor. Elsewhere a bare open( is the POSIX call
only where <fcntl.h> or <io.h> is included, which guard.os_headers keeps out of program code, and the name
is that of members too (platform::InputFile::open). Exits with 1 when something is listed, 0 when nothing
is (2 when the tree cannot be read).
"""

import os
import re
import sys

from cxx_text import join_splices, strip

# Folders looked at (with their subfolders), the subfolders left out, and platform/'s Windows side.
CHECKED = ("devprobe/src", "brindova/src", "platform/include", "platform/src", "cmake")
LEFT_OUT = ("platform/src/posix",)
WINDOWS_SIDE = "platform/src/windows"
SKIPPED = {"tests", "node_modules"}
# C and C++ files; a name ending in ".in" as well is a template that configure_file turns into one.
SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp", ".hxx", ".inc", ".inl", ".ipp", ".tpp",
                   ".tcc", ".ixx", ".cppm")

NARROW_OPENS = set(
    """fopen fopen_s freopen freopen_s _fsopen _open _sopen _sopen_s creat _creat open64 openat tmpnam tmpnam_s
    OpenFile _lopen _lcreat""".split()
) | {name + "A" for name in """CreateFile CopyFile CopyFileEx MoveFile MoveFileEx ReplaceFile DeleteFile
    CreateDirectory CreateDirectoryEx RemoveDirectory FindFirstFile FindFirstFileEx GetFileAttributes
    GetFileAttributesEx SetFileAttributes GetFullPathName LoadLibrary LoadLibraryEx CreateProcess
    ShellExecute ShellExecuteEx""".split()}
WIDE_OPENS = set("_wfopen _wfopen_s _wfreopen _wfreopen_s _wfsopen _wopen _wsopen _wsopen_s _wcreat".split())

# Words after which "::name" is the global name, not a member of a class or namespace.
GLOBAL_AFTER = {"return", "else", "do", "case", "throw", "co_return", "co_await", "co_yield"}

REASON = "paths go through platform/ as UTF-8 text"
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]*)[>"]')
# Code's tokens: a number (so that 0x1f yields no name), a name, "::", "##", any other character.
TOKEN = re.compile(r"\d[\w.']*|[A-Za-z_]\w*|::|##|\S")
def what_token(tokens, k, windows_side):
    """What the token tokens[k] does against the rule, or None."""
    t = tokens[k]
    if "filesystem" in t or t == "std_fs":
        return "names std::filesystem"
    if "fstream" in t or "filebuf" in t or t in NARROW_OPENS:
        return f"opens a file from narrow text ({t})"
    if t in WIDE_OPENS and not windows_side:
        return f"opens a file outside platform/'s Windows side ({t})"
    if t == "open" and tokens[k + 1:k + 2] == ["("]:
        before, qualifier = tokens[k - 1] if k > 0 else "", tokens[k - 2] if k > 1 else ""
        # ::open, not X::open: the global name, the POSIX call.
        if before == "::" and (qualifier in GLOBAL_AFTER or not re.match(r"[\w>]", qualifier)):
            return "opens a file from narrow text (::open)"
        # Where the C runtime's headers are at hand, open( is the POSIX call unless a member's.
        if windows_side and before not in ("::", ".") and [qualifier, before] != ["-", ">"]:
            return "opens a file from narrow text (open)"
    if t == "##":
        return "pastes tokens (##), which can make any of these names"
    return None


def offences(text, windows_side=False):
    nocomment, code = strip(join_splices(text))
    for number, (line, code_line) in enumerate(zip(nocomment.split("\n"), code.split("\n")), 1):
        m = INCLUDE.match(line)
        if m:
            if "filesystem" in m.group(2) or "fstream" in m.group(2):
                close = ">" if m.group(1) == "<" else '"'
                yield number, f"includes {m.group(1)}{m.group(2)}{close}: {REASON}"
            continue
        tokens = TOKEN.findall(code_line)
        found = (what_token(tokens, k, windows_side) for k in range(len(tokens)))
        for what in dict.fromkeys(w for w in found if w):
            yield number, f"{what}: {REASON}"


def files(root):
    for folder in CHECKED:
        top = os.path.join(root, folder)
        for dirpath, dirnames, filenames in os.walk(top):
            rel = os.path.relpath(dirpath, root).replace(os.sep, "/")
            dirnames[:] = sorted(d for d in dirnames
                                 if d not in SKIPPED and f"{rel}/{d}" not in LEFT_OUT)
            for name in sorted(filenames):
                if name.removesuffix(".in").endswith(SOURCE_SUFFIXES):
                    yield os.path.join(dirpath, name)


def main(argv):
    if len(argv) != 2:
        print(__doc__.splitlines()[2], file=sys.stderr)
        return 2
    root = argv[1]
    if not any(os.path.isdir(os.path.join(root, folder)) for folder in CHECKED):
        print(f"{root}: none of {', '.join(CHECKED)} is here", file=sys.stderr)
        return 2
    found, checked = 0, 0
    for path in files(root):
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
        except OSError as e:
            print(f"{path}: {e.strerror}", file=sys.stderr)
            return 2
        checked += 1
        shown = os.path.relpath(path, root).replace(os.sep, "/")
        windows_side = shown.startswith(WINDOWS_SIDE + "/")
        for number, what in offences(text, windows_side):
            print(f"{shown}:{number}: {what}")
            found += 1
    if found:
        print(f"{found} place(s) make a path or open a file from narrow text, which Windows reads in the ANSI "
              f"code page")
        return 1
    print(f"no path made nor file opened from narrow text in program code or platform/'s Windows side "
          f"({checked} files checked)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
