"""No std::filesystem path is made from a narrow string in program code.

Usage: narrow_paths.py <source tree>

On Windows this toolchain reads a narrow (char) string handed to std::filesystem in the ANSI code page, not
as UTF-8: a folder named "用户" becomes mojibake and is not found. Program code therefore builds paths with
platform/ (platform::join, …) or hands std::filesystem UTF-8 as char8_t (std::u8string, u8"…") or UTF-16
(std::wstring, L"…", windows::wide(…)), and reads paths back with u8string().

Lists, as "<file>:<line>: <what>", every place in devprobe/src, brindova/src and platform/src/windows
(tests/ folders excepted) where
  - a path, directory iterator or directory entry is constructed from anything but those forms,
  - a std::filesystem function is handed a path argument in any other form (a std::string converts to a
    path on the way in),
  - `/` or `/=` appends anything but those forms to a path,
  - a path's member function that takes a path's text (assign, append, concat, replace_filename,
    replace_extension), `+=` or an assignment `p = x` hands it anything but those forms,
  - u8path() is called (deprecated; it takes a narrow string),
  - .string() or .generic_string() turns a path into a narrow string,
  - `using` brings std::filesystem names in without their namespace (which this check would not see).
A name declared as a path in the same file (a variable, parameter or a function returning one) counts as a
path, and so does a name declared as wide text (std::u8string, char8_t*, std::wstring, their views) as an
argument; where a file declares one name both so and as something else (a std::string `out` in one
function, a path `out` in another), a use of it is of the declaration nearest before it. Comments and the
text of string literals are ignored. Exits with 1 when something is listed, 0 when nothing is (2 when the
tree cannot be read).
"""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import units as guard_units  # noqa: E402

CHECKED = ("devprobe/src", "brindova/src", "platform/src/windows")
SKIPPED = {"tests", "node_modules"}
SOURCE_SUFFIXES = (".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp", ".hxx", ".inl", ".ipp")

# std::filesystem functions whose first argument is a path, and those whose first two are.
ONE_PATH = {
    "absolute", "canonical", "weakly_canonical", "exists", "is_directory", "is_regular_file", "is_symlink",
    "is_empty", "is_other", "is_fifo", "is_socket", "is_block_file", "is_character_file", "status",
    "symlink_status", "file_size", "create_directory", "create_directories", "remove", "remove_all",
    "last_write_time", "permissions", "read_symlink", "space", "resize_file", "hard_link_count",
    "current_path",
}
TWO_PATHS = {
    "rename", "copy", "copy_file", "copy_symlink", "equivalent", "relative", "proximate", "create_symlink",
    "create_directory_symlink", "create_hard_link",
}
PATH_TYPES = ("path", "directory_iterator", "recursive_directory_iterator", "directory_entry")
# Types of text that a path takes without the ANSI code page.
WIDE_TYPE = re.compile(r"(?:std::)?(?:u8string|u8string_view|wstring|wstring_view)|char8_t|wchar_t")
# A path's member functions that take a path's text (each converts a narrow string as the constructor does).
PATH_MEMBERS = ("assign", "append", "concat", "replace_filename", "replace_extension")
# Words before a name that make `name = x` an assignment, not a declaration of `name`.
STATEMENT_WORDS = {"else", "do", "return", "co_return", "case"}
NOT_TYPES = STATEMENT_WORDS | {"throw", "new", "delete", "sizeof", "goto", "co_yield", "co_await", "operator",
                               "typename", "using", "namespace", "struct", "class", "enum", "public", "private",
                               "protected", "const"}


def strip(text):
    """The text with comments blanked and each literal replaced by a marker of its kind: U8LIT (u8"…"),
    WLIT (L"…", u"…", U"…"), NLIT (a narrow string), CLIT (a character). Line breaks are kept."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
            continue
        if text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j) or " ")
            i = j
            continue
        m = re.compile(r'(u8|u|U|L)?(R)?"').match(text, i)
        if m and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            start = m.end()
            if m.group(2):  # raw: R"delim( … )delim"
                paren = text.find("(", start)
                delim = text[start:paren]
                j = text.find(")" + delim + '"', paren)
                j = n if j < 0 else j + len(delim) + 2
            else:
                j = start
                while j < n and text[j] != '"' and text[j] != "\n":
                    j += 2 if text[j] == "\\" else 1
                j += 1
            kind = {"u8": "U8LIT", None: "NLIT"}.get(m.group(1), "WLIT")
            out.append(kind + "\n" * text.count("\n", i, j))
            i = j
            continue
        if c == "'":
            j = i + 1
            while j < n and text[j] != "'" and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append("CLIT")
            i = j + 1
            continue
        if c.isdigit():  # a number, with its digit separators (200'000)
            j = i + 1
            while j < n and (text[j].isalnum() or text[j] in "._'" or (text[j] in "+-" and text[j - 1] in "eEpP")):
                j += 1
            out.append(text[i:j].replace("'", ""))
            i = j
            continue
        if c.isalpha() or c == "_":
            j = i + 1
            while j < n and (text[j].isalnum() or text[j] == "_"):
                j += 1
            out.append(text[i:j])
            i = j
            continue
        out.append(c)
        i += 1
    return "".join(out)


def arguments(code, open_at):
    """The top-level arguments of the bracket at `open_at` and the index after its closing bracket."""
    close = {"(": ")", "{": "}", "[": "]"}
    stack, args, start = [], [], open_at + 1
    for j in range(open_at, len(code)):
        ch = code[j]
        if ch in close:
            stack.append(close[ch])
        elif stack and ch == stack[-1]:
            stack.pop()
            if not stack:
                args.append(code[start:j])
                return [a.strip() for a in args if a.strip() or len(args) > 1], j + 1
        elif ch == "," and len(stack) == 1:
            args.append(code[start:j])
            start = j + 1
    return [], len(code)


def is_parameter_list(args):
    """Whether bracketed text declares parameters ("const std::string& p, int n") rather than passing values."""
    decl = re.compile(r"^(?:const\s+)?[\w:<>,\s]*?[\w>]\s*(?:[&*]+\s*|\s+)\w+(?:\s*=.*)?$", re.S)
    return bool(args) and all(decl.match(a) and not a.startswith(("return ", "new ")) for a in args)


class Checker:
    def __init__(self, code):
        self.code = code
        aliases = re.findall(r"\bnamespace\s+(\w+)\s*=\s*std::filesystem\s*;", code)
        self.ns = "(?:std::filesystem|" + "|".join(["fs"] + aliases) + ")"
        ns = self.ns
        names = set()
        # Declared with a path type: variables, parameters, functions returning a path.
        names.update(re.findall(ns + r"::path\s*(?:const\s*)?[&*]*\s*(\w+)", code))
        # auto x = fs::canonical(…) and the like.
        names.update(re.findall(r"\bauto\s*(?:const\s*)?&?\s*(\w+)\s*=\s*" + ns + r"::(?:path|" +
                                "|".join(sorted(ONE_PATH | TWO_PATHS)) + r")\b", code))
        self.path_names = names - {"const"}
        # Every declaration "<type> [const] [&*] name" (followed by what ends a declarator) of a name that the
        # file declares as a path or as wide text (std::u8string, char8_t*, std::wstring, …) somewhere, with
        # its kind: "path", "wide" or "other". A file may give one name several types (a std::string `out` in
        # one function, a path `out` in another): a use is of the declaration nearest before it.
        auto_path = re.compile(r"\s*=\s*" + ns + r"::(?:path|" + "|".join(sorted(ONE_PATH | TWO_PATHS)) + r")\b")
        path_type = re.compile(ns + r"::(?:" + "|".join(PATH_TYPES) + r")")
        decl = re.compile(r"\b([A-Za-z_][\w:]*)\s*(?:<[^;(){}]*?>)?\s*(?:const\b\s*)?[&*]*\s*\b(\w+)\s*(?=[;={(,)\[])")
        found = []
        for m in decl.finditer(code):
            kind, name = m.group(1), m.group(2)
            if kind in NOT_TYPES:
                continue
            if path_type.fullmatch(kind) or (kind == "auto" and auto_path.match(code, m.end())):
                found.append((name, m.start(2), "path"))
            elif WIDE_TYPE.fullmatch(kind):
                found.append((name, m.start(2), "wide"))
            else:
                found.append((name, m.start(2), "other"))
        self.wide_names = {name for name, _, kind in found if kind == "wide"}
        self.declared = {}
        for name, where, kind in found:
            if name in self.path_names or name in self.wide_names:
                self.declared.setdefault(name, []).append((where, kind))

    def kind_at(self, name, at):
        """What `name` is at index `at`: the kind of its nearest declaration before it; else (a class member
        declared further down, or no index) its kind when all its declarations agree, "other" when they
        do not, None when the file declares it as no path and no wide text."""
        decls = self.declared.get(name, [])
        before = [kind for where, kind in decls if at is not None and where < at]
        if before:
            return before[-1]
        kinds = {kind for _, kind in decls} | ({"path"} if name in self.path_names else set())
        return kinds.pop() if len(kinds) == 1 else ("other" if kinds else None)

    def is_path_at(self, name, at):
        """Whether `name` at index `at` is a path (a name declared as one anywhere counts when no declaration
        before `at` says otherwise)."""
        decls = [kind for where, kind in self.declared.get(name, []) if where < at]
        return decls[-1] == "path" if decls else name in self.path_names

    def allowed(self, arg, at=None):
        """A path argument (found at index `at`) in a form that is not read in the ANSI code page."""
        a = arg.strip()
        while a.startswith("(") and a.endswith(")"):
            a = a[1:-1].strip()
        # p / x / y: a path when its first piece is one (what is appended is checked where it stands).
        depth = 0
        for j, ch in enumerate(a):
            depth += ch in "([{"
            depth -= ch in ")]}"
            if ch == "/" and depth == 0 and j > 0:
                return self.allowed(a[:j], at)
        if a in ("", "U8LIT", "WLIT", "{}"):
            return True
        moved = re.fullmatch(r"std::(?:move|forward<[^()]*>)\s*\((.*)\)", a, re.S)
        if moved:
            return self.allowed(moved.group(1), at)
        if re.match(r"^(?:std::)?(?:u8string|wstring|u8string_view|wstring_view)\b", a):
            return True
        if re.match(r"^(?:platform::)?(?:windows::)?wide\s*\(", a):
            return True
        if re.search(r"(?:\.|->)(?:u8string|wstring|path|filename|parent_path|lexically_normal|stem|extension)"
                     r"\s*\(\s*\)$", a):
            return True
        m = re.match(r"^(\w+)\s*(\(.*\))?$", a, re.S)
        if m and m.group(2) and m.group(1) in self.path_names:
            return True  # a function returning a path
        if m and not m.group(2) and self.kind_at(m.group(1), at) in ("path", "wide"):
            return True
        if re.match("^" + self.ns + r"::(?:path|" + "|".join(sorted(ONE_PATH)) + r")\s*[({]", a):
            return True  # itself checked where it stands
        return False

    def line(self, index):
        return self.code.count("\n", 0, index) + 1

    def appended(self, after, found, what):
        """Checks what `/` or `/=` appends to a path ending at `after` (each piece of a chain a / b / c)."""
        operand = re.compile(r"(U8LIT|WLIT|NLIT|CLIT|[\w:]+(?:\s*\((?:[^()]|\([^()]*\))*\))?"
                             r"(?:(?:\.|->)\w+\s*\(\s*\))*)")
        while True:
            m = re.compile(r"\s*/=?\s*").match(self.code, after)
            if not m:
                return
            o = operand.match(self.code, m.end())
            if not o:
                return
            if not self.allowed(o.group(1), o.start()):
                found.append((self.line(after), f"appends {describe(o.group(1))} to {what} with /"))
            after = o.end()

    def statement_end(self, start):
        """The index where the expression starting at `start` ends: `;`, or `,` or a closing bracket at its
        own depth."""
        depth = 0
        for j in range(start, len(self.code)):
            ch = self.code[j]
            if ch in "([{":
                depth += 1
            elif ch in ")]}":
                if depth == 0:
                    return j
                depth -= 1
            elif (ch == ";" or ch == ",") and depth == 0:
                return j
        return len(self.code)

    def members(self, after, found, what):
        """Checks what the path ending at `after` is handed: a member function's path argument, `+=`, or
        `= x` (where the text before the path is no declaration of it)."""
        code = self.code
        m = re.compile(r"\s*(?:\.|->)\s*(" + "|".join(PATH_MEMBERS) + r")\s*\(").match(code, after)
        if m:
            args, _ = arguments(code, m.end() - 1)
            for a in args:
                if not self.allowed(a, m.end()):
                    found.append((self.line(after), f"hands {describe(a)} to {what}.{m.group(1)}()"))
            return
        m = re.compile(r"\s*(\+=|=(?!=))\s*").match(code, after)
        if not m:
            return
        value = code[m.end():self.statement_end(m.end())]
        if self.allowed(value, m.end()):
            return
        if m.group(1) == "+=":
            found.append((self.line(after), f"appends {describe(value)} to {what} with +="))
        else:
            found.append((self.line(after), f"assigns {describe(value)} to {what}"))

    def offences(self):
        code, ns, found = self.code, self.ns, []
        for m in re.finditer(r"\busing\s+(?:namespace\s+)?std::filesystem\b", code):
            found.append((self.line(m.start()), "brings std::filesystem names in without their namespace"))
        for m in re.finditer(r"\bu8path\s*\(", code):
            found.append((self.line(m.start()), "calls u8path, which takes a narrow string"))
        for m in re.finditer(r"(?:\.|->)\s*(generic_string|string)\s*\(\s*\)", code):
            found.append((self.line(m.start()), f"turns a path into a narrow string with {m.group(1)}() "
                                                "(use u8string())"))
        # Constructions: fs::path(x), fs::path{x}, fs::path p(x), fs::path p{x}, fs::path p = x.
        for m in re.finditer(ns + r"::(" + "|".join(PATH_TYPES) + r")\b(\s*)", code):
            kind, pos = m.group(1), m.end()
            if code.startswith(("(", "{"), pos):
                args, end = arguments(code, pos)
                self.check_constructed(kind, args, m.start(), found)
                if kind == "path":
                    self.appended(end, found, "a path")
                    self.members(end, found, "a path")
                continue
            d = re.compile(r"(\w+)\s*([({=])").match(code, pos)
            if not d or not m.group(2):
                continue
            if d.group(2) == "=":
                end = code.find(";", d.end())
                self.check_constructed(kind, [code[d.end():end]], m.start(), found)
                continue
            args, end = arguments(code, d.end() - 1)
            if is_parameter_list(args):
                continue  # a function returning a path
            self.check_constructed(kind, args, m.start(), found)
        # Functions that take paths.
        for m in re.finditer(ns + r"::(\w+)\s*\(", code):
            name = m.group(1)
            if name not in ONE_PATH and name not in TWO_PATHS:
                continue
            args, _ = arguments(code, m.end() - 1)
            for a in args[: 2 if name in TWO_PATHS else 1]:
                if re.fullmatch(r"\w*ec|\w*error\w*", a.strip()):
                    continue  # the error_code of current_path(ec)
                if not self.allowed(a, m.start()):
                    found.append((self.line(m.start()), f"hands {describe(a)} to std::filesystem::{name}"))
        # Appending to, assigning to and changing a path named in this file.
        for name in self.path_names:
            for m in re.finditer(r"(?<![\w.>])" + re.escape(name) + r"\b(?!\s*\()", code):
                if not self.is_path_at(name, m.start()):
                    continue
                self.appended(m.end(), found, name)
                if not self.declares(m.start()):
                    self.members(m.end(), found, name)
        return sorted(set(found))

    def declares(self, at):
        """Whether the name at `at` is being declared: a type stands before it, maybe with `&` or `*` (but
        `*p = x` dereferences a pointer to a path: no declaration)."""
        word = re.search(r"([\w>]*)\s*[&*]*\s*$", self.code[max(0, at - 80):at]).group(1)
        return bool(word) and word not in STATEMENT_WORDS

    def check_constructed(self, kind, args, at, found):
        if kind == "directory_iterator" or kind == "recursive_directory_iterator":
            args = args[:1]
        if kind == "path":
            args = args[:1]
        for a in args:
            if re.fullmatch(r"\w*ec|\w*error\w*|(?:std::filesystem::|fs::)?directory_options::\w+", a.strip()):
                continue
            if not self.allowed(a, at):
                found.append((self.line(at), f"makes a {kind} from {describe(a)}"))


def describe(arg):
    a = " ".join(arg.split())
    if a == "NLIT":
        return "a narrow string literal"
    if a == "CLIT":
        return "a character"
    a = a.replace("NLIT", '"…"').replace("U8LIT", 'u8"…"').replace("WLIT", 'L"…"')
    return "`" + (a if len(a) <= 60 else a[:57] + "...") + "`"


def program_files(root):
    for top in CHECKED:
        yield from guard_units.source_files(os.path.join(root, top), SOURCE_SUFFIXES, SKIPPED)


def offences(path, shown):
    with open(path, encoding="utf-8", errors="replace") as f:
        code = strip(f.read())
    return [f"{shown}:{line}: {what}" for line, what in Checker(code).offences()]


def main(argv):
    if len(argv) != 2 or not os.path.isdir(argv[1]):
        return guard_units.usage("narrow_paths.py <source tree>")
    root = argv[1]
    found, checked = [], 0
    try:
        for path in program_files(root):
            checked += 1
            found.extend(offences(path, os.path.relpath(path, root).replace(os.sep, "/")))
    except OSError as e:
        return guard_units.unreadable("the source tree", e)
    return guard_units.conclude(
        found,
        refused=lambda n: (f"{n} place(s) build a std::filesystem path from a narrow string, which Windows reads "
                           "in the ANSI code page: use platform::join and friends, or std::u8string / u8\"…\" "
                           "and u8string()"),
        passed=f"no std::filesystem path from a narrow string in program code ({checked} files checked)")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
