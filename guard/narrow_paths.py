"""No std::filesystem in program code, nor in what platform/ builds for Windows.

Usage: narrow_paths.py <source tree>

On Windows this toolchain reads a narrow (char) string handed to std::filesystem in the ANSI code page, not
as UTF-8: a folder named "用户" becomes mojibake and is not found. Such a string reaches a path in more ways
than a check of uses can follow (a parameter of a project function, a path held in any type, a conversion
anywhere on the way), so the rule is one a reader can see whole: the code below never names
std::filesystem. Paths are UTF-8 text (std::string) handed to platform/ (platform::join, dir_entries,
canonical_path, …), whose Windows side turns them into UTF-16 itself (windows/wide.hpp).

Lists, as "<file>:<line>: <what>", every place in
  - devprobe/src and brindova/src (program code),
  - platform/include (the interface program code sees),
  - platform/src and platform/src/windows (what the Windows build compiles of platform/),
(tests/ folders excepted; platform/src/posix is not looked at) where
  - a header of std::filesystem is included (<filesystem>, <experimental/filesystem>, or any other whose
    name holds "filesystem"),
  - the name `filesystem` appears in code (std::filesystem, a namespace alias of it, `using` it, …).
Comments and the text of string and character literals are not code. Exits with 1 when something is
listed, 0 when nothing is (2 when the tree cannot be read).
"""

import os
import re
import sys

# Folders looked at (with their subfolders), and the subfolders left out.
CHECKED = ("devprobe/src", "brindova/src", "platform/include", "platform/src")
LEFT_OUT = ("platform/src/posix",)
SKIPPED = {"tests", "node_modules"}
SOURCE_SUFFIXES = (".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp", ".hxx", ".inl", ".ipp", ".tpp")

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]*)[>"]')
NAME = re.compile(r"\bfilesystem\b")
# A raw string literal's opening: R"delimiter( (with an optional u8, u, U or L before the R).
RAW_OPEN = re.compile(r'(?:u8|u|U|L)?R"([^()\\\s]{0,16})\(')


def strip(text):
    """The text with comments blanked (`nocomment`), and the same with the contents of string and character
    literals blanked too (`code`); line breaks stay where they were, so line numbers hold."""
    nocomment, code = [], []
    i, n = 0, len(text)

    def keep(s, literal=False):
        nocomment.append(s)
        code.append("".join(c if c == "\n" else " " for c in s) if literal else s)

    def blank(s):
        b = "".join(c if c == "\n" else " " for c in s)
        nocomment.append(b)
        code.append(b)

    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = i
            while j < n and text[j] != "\n":
                # A backslash at the end of the line continues the comment.
                j += 2 if text[j] == "\\" and j + 1 < n and text[j + 1] == "\n" else 1
            blank(text[i:j])
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            blank(text[i:j])
            i = j
        elif c in "uULR" and (m := RAW_OPEN.match(text, i)) and (i == 0 or not is_word(text[i - 1])):
            end = text.find(")" + m.group(1) + '"', m.end())
            end = n if end < 0 else end + len(m.group(1)) + 2
            keep(text[i:m.end()])
            keep(text[m.end():end], literal=True)
            i = end
        elif c in "\"'" and not (c == "'" and i > 0 and text[i - 1].isalnum() and is_digit_separator(text, i)):
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j, n)
            keep(c)
            keep(text[i + 1:j], literal=True)
            if j < n and text[j] == c:
                keep(c)
                j += 1
            i = j
        else:
            j = i + 1
            while j < n and text[j] not in "/\"'uULR":
                j += 1
            keep(text[i:j])
            i = j
    return "".join(nocomment), "".join(code)


def is_word(c):
    return c.isalnum() or c == "_"


def is_digit_separator(text, i):
    """A quote between digits of a number (200'000), not a character literal."""
    j = i - 1
    while j >= 0 and (text[j].isalnum() or text[j] in "'."):
        j -= 1
    return text[j + 1].isdigit() and i + 1 < len(text) and text[i + 1].isalnum()


def offences(text):
    nocomment, code = strip(text)
    for number, (line, code_line) in enumerate(zip(nocomment.split("\n"), code.split("\n")), 1):
        m = INCLUDE.match(line)
        if m:
            if "filesystem" in m.group(2):
                close = ">" if m.group(1) == "<" else '"'
                yield number, f"includes {m.group(1)}{m.group(2)}{close}: paths go through platform/ as UTF-8 text"
            continue
        if NAME.search(code_line):
            yield number, "names std::filesystem: paths go through platform/ as UTF-8 text"


def files(root):
    for folder in CHECKED:
        top = os.path.join(root, folder)
        for dirpath, dirnames, filenames in os.walk(top):
            rel = os.path.relpath(dirpath, root).replace(os.sep, "/")
            dirnames[:] = sorted(d for d in dirnames
                                 if d not in SKIPPED and f"{rel}/{d}" not in LEFT_OUT)
            for name in sorted(filenames):
                if name.endswith(SOURCE_SUFFIXES):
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
        for number, what in offences(text):
            print(f"{shown}:{number}: {what}")
            found += 1
    if found:
        print(f"{found} place(s) name std::filesystem, which reads narrow text in the ANSI code page on Windows")
        return 1
    print(f"no std::filesystem in program code or platform/'s Windows side ({checked} files checked)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
