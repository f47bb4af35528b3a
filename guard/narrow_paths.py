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
  - a standard container of paths (vector, deque, list, forward_list, the sets) is handed anything but those
    forms as an element (push_back, push_front, emplace_back, emplace_front, insert, emplace, emplace_hint,
    insert_after, emplace_after, a braced initialiser); an element (v[i], v.front(), v.back(), v.at(i), of
    a std::array too) is a path like any other,
  - u8path() is called (deprecated; it takes a narrow string),
  - .string() or .generic_string() turns a path into a narrow string,
  - `using` brings std::filesystem names in without their namespace (which this check would not see).
A path type is std::filesystem's, named through a namespace alias (fs::path), a using-declaration or a type
alias. A name declared as a path in the same file (a variable, parameter or a function returning one) counts
as a path, and so does a name declared as wide text (std::u8string, char8_t*, std::wstring, their views) as
an argument; where a file declares one name both so and as something else (a std::string `out` in one
function, a path `out` in another), a use is of the declaration nearest before it.

A data member declared as a path or a container of paths, in a class of the file or of a project header it
includes (directly or through other headers), is checked where it is used as `x.member` or `x->member`, as a
bare name in the body of one of its class's member functions, and in its class's constructors' initialiser
lists. The class of `x` is the one its declaration in the file names; when that names a class the check does
not read (a std:: or third-party type) the use is not judged; when the file does not declare `x` (a member,
an `auto`, an element, a function's result) the member counts when every class read that has a member of
that name declares it alike. Functions declared there as returning a path give a path.

Comments and the text of string literals are ignored. Exits with 1 when something is listed, 0 when nothing
is (2 when the tree cannot be read).
"""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import units as guard_units  # noqa: E402

CHECKED = ("devprobe/src", "brindova/src", "platform/src/windows")
SKIPPED = {"tests", "node_modules"}
SOURCE_SUFFIXES = (".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp", ".hxx", ".inl", ".ipp")
PROGRAMS = ("devprobe", "brindova")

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
# Standard containers of paths, by how they take an element: sequences (push_back, insert(pos, x),
# emplace(pos, …)), forward_list (insert_after, emplace_after), sets (insert(x), insert(hint, x), emplace(…),
# emplace_hint(hint, …)) and arrays (elements only).
CONTAINERS = {"vector": "seq", "deque": "seq", "list": "seq", "forward_list": "fwd", "set": "set",
              "multiset": "set", "unordered_set": "set", "unordered_multiset": "set", "array": "arr"}
CONTAINER_KINDS = set(CONTAINERS.values())
PUSHED = ("push_back", "push_front", "emplace_back", "emplace_front")
INSERTED = PUSHED + ("insert", "emplace", "emplace_hint", "insert_after", "emplace_after")
# Kinds of a name that hold paths: a path, or a container of them.
HOLDS_PATHS = {"path"} | CONTAINER_KINDS
# An object expression: names, subscripts, calls and member accesses (h, a.b->c, v[i].d, v.front().e, ns::x).
CHAIN = (r"(?:\w+::)*\w+(?:\s*\[[^\[\]]*\]|\s*\([^()]*\))*"
         r"(?:\s*(?:\.|->)\s*\w+(?:\s*\[[^\[\]]*\]|\s*\([^()]*\))*)*")
# A data member at the top level of a class body (its nested brackets blanked): its type, `&`/`*`, name.
MEMBER = re.compile(r"(?:^|(?<=[;{}]))\s*(?:(?:static|inline|mutable|constexpr|const|volatile)\s+)*"
                    r"(?P<type>(?:::)?[A-Za-z_][\w:]*(?:\s*<[^;{}]*?>)?(?:\s*const\b)?)\s*(?P<ptr>[&*]*)\s*"
                    r"(?P<name>\w+)\s*(?=[;={\[,])")
# What may stand between a member function's parameters and its body (or its initialiser list).
QUALIFIERS = re.compile(r"(?:\s*(?:const|volatile|noexcept(?:\s*\([^()]*\))?|override|final|&&|&|"
                        r"->\s*[\w:]+(?:\s*<[^;{}]*?>)?\s*[&*]*))*\s*")
# Words before a name that make `name = x` an assignment, not a declaration of `name`.
STATEMENT_WORDS = {"else", "do", "return", "co_return", "case"}
NOT_TYPES = STATEMENT_WORDS | {"throw", "new", "delete", "sizeof", "goto", "co_yield", "co_await", "operator",
                               "typename", "using", "namespace", "struct", "class", "enum", "public", "private",
                               "protected", "const", "friend", "typedef", "static_assert"}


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


def split_top(text):
    """The comma-separated pieces of `text` at its top level (brackets and <…> nest)."""
    pieces, depth, start = [], 0, 0
    for j, ch in enumerate(text):
        if ch in "([{<":
            depth += 1
        elif ch in ")]}>":
            depth -= 1
        elif ch == "," and depth == 0:
            pieces.append(text[start:j])
            start = j + 1
    pieces.append(text[start:])
    return [p.strip() for p in pieces if p.strip()]


def blank_nested(text):
    """`text` with what stands inside its brackets blanked (the brackets and line breaks kept)."""
    out, depth = [], 0
    for ch in text:
        if ch in ")]}":
            depth = max(0, depth - 1)
        out.append(ch if depth == 0 or ch == "\n" else " ")
        if ch in "([{":
            depth += 1
    return "".join(out)


class Declarations:
    """What a file and the project headers it includes declare that the check reads: std::filesystem's
    namespace aliases; the names standing for a path type or a container of paths (using-declarations and
    type aliases: name → "path", "directory_iterator", … or a container kind); the functions returning a
    path; each class's data members (class → {member: (kind, type)})."""

    def __init__(self):
        self.ns_aliases, self.types, self.path_functions, self.classes = set(), {}, set(), {}

    def merge(self, other):
        self.ns_aliases |= other.ns_aliases
        self.types.update(other.types)
        self.path_functions |= other.path_functions
        for name, members in other.classes.items():
            mine = self.classes.setdefault(name, {})
            for member, entry in members.items():
                # Two classes of one name (in two namespaces) that disagree on a member: not judged.
                mine[member] = entry if mine.get(member, entry) == entry else (None, "")
        return self


class Checker:
    def __init__(self, code, seen=None):
        self.code = code
        seen = seen or Declarations()
        here = self.here = Declarations()
        here.ns_aliases = set(re.findall(r"\bnamespace\s+(\w+)\s*=\s*(?:::)?std::filesystem\s*;", code))
        self.ns = "(?:std::filesystem|" + "|".join(sorted({"fs"} | seen.ns_aliases | here.ns_aliases)) + ")"
        ns = self.ns
        # Path types named without their namespace, in the order the file gives them (an alias may name an
        # earlier one): using-declarations (refused below, but read) and type aliases.
        self.types = dict(seen.types)
        for m in re.finditer(r"\busing\s+(?:namespace\s+" + ns + r"|" + ns + r"::(\w+))\s*;"
                             r"|\busing\s+(\w+)\s*=\s*([^;]+);|\btypedef\s+([^;]+?)\s*\b(\w+)\s*;", code):
            if m.group(1):
                if m.group(1) in PATH_TYPES:
                    here.types[m.group(1)] = m.group(1)
            elif m.group(2) or m.group(4):
                kind = self.type_kind(m.group(3) or m.group(4))
                if kind in PATH_TYPES or kind in CONTAINER_KINDS:
                    here.types[m.group(2) or m.group(5)] = kind
            else:
                here.types.update((t, t) for t in PATH_TYPES)
            self.types.update(here.types)
        aliases = sorted(self.types)
        self.type_at = re.compile(r"(?:" + ns + r"::(?P<std>" + "|".join(PATH_TYPES) + r")|(?<![\w.>:])(?P<alias>" +
                                  ("|".join(aliases) if aliases else r"(?!x)x") + r"))\b(?!\s*::)(?P<space>\s*)")
        path_alias = "|".join(a for a in aliases if self.types[a] == "path") or r"(?!x)x"
        path_type = r"(?:" + ns + r"::path|(?<![\w.>:])(?:" + path_alias + r"))\b"
        self.path_type = path_type
        names = set()
        # Declared with a path type: variables, parameters, functions returning a path.
        names.update(re.findall(path_type + r"\s*(?:const\s*)?[&*]*\s*(\w+)", code))
        # auto x = fs::canonical(…) and the like.
        auto_path = re.compile(r"\s*=\s*" + ns + r"::(?:path|" + "|".join(sorted(ONE_PATH | TWO_PATHS)) + r")\b")
        names.update(re.findall(r"\bauto\s*(?:const\s*)?&?\s*(\w+)" + auto_path.pattern, code))
        self.path_names = names - {"const"}
        here.path_functions = set(re.findall(path_type + r"\s*(?:const\s*)?[&*]*\s*(\w+)\s*\(", code))
        self.path_functions = seen.path_functions | here.path_functions
        # Every declaration "<type> [const] [&*] name" (followed by what ends a declarator), with its kind:
        # "path", "wide", a container kind or "other", and its type. A file may give one name several types
        # (a std::string `out` in one function, a path `out` in another): a use is of the declaration
        # nearest before it.
        decl = re.compile(r"\b([A-Za-z_][\w:]*)\s*(<[^;(){}]*?>)?\s*(?:const\b\s*)?[&*]*\s*\b(\w+)\s*(?=[;={(,)\[])")
        self.decls = {}  # name → [(index, kind, type)]
        for m in decl.finditer(code):
            base, name = m.group(1), m.group(3)
            if base in NOT_TYPES:
                continue
            if base == "auto":
                kind = "path" if auto_path.match(code, m.end()) else "other"
            else:
                kind = self.type_kind(base + (m.group(2) or ""))
            self.decls.setdefault(name, []).append((m.start(3), "path" if kind in PATH_TYPES else kind,
                                                    base + (m.group(2) or "")))
        self.wide_names = {n for n, ds in self.decls.items() if any(k == "wide" for _, k, _ in ds)}
        self.container_names = {n for n, ds in self.decls.items() if any(k in CONTAINER_KINDS for _, k, _ in ds)}
        self.declared = {}
        for name, ds in self.decls.items():
            if name in self.path_names or name in self.wide_names or name in self.container_names:
                self.declared[name] = [(where, kind) for where, kind, _ in ds]
        # The classes of the file and of the headers it includes, and each member name's declarations.
        here.classes = self.read_classes()
        self.classes = Declarations().merge(seen).merge(here).classes
        self.member_index = {}  # member → [(class, kind, type)]
        for cls, members in self.classes.items():
            for member, (kind, type_text) in members.items():
                self.member_index.setdefault(member, []).append((cls, kind, type_text))

    def type_kind(self, text):
        """What a type's text names: "path" (or "directory_iterator", …), a container kind, "wide" or
        "other"."""
        t = re.sub(r"\s+", "", re.sub(r"\b(?:const|volatile|typename|struct|class)\b", " ", text))
        t = t[2:] if t.startswith("::") else t
        m = re.fullmatch(self.ns + r"::(" + "|".join(PATH_TYPES) + ")", t)
        if m:
            return m.group(1)
        if t in self.types:
            return self.types[t]
        m = re.fullmatch(r"(?:std::)?(\w+)<(.*)>", t)
        if m and m.group(1) in CONTAINERS:
            element = split_top(m.group(2))
            return CONTAINERS[m.group(1)] if element and self.type_kind(element[0]) == "path" else "other"
        return "wide" if WIDE_TYPE.fullmatch(t) else "other"

    def read_classes(self):
        """The data members of each class (struct) the file defines: class → {member: (kind, type)}."""
        code, classes = self.code, {}
        for m in re.finditer(r"\b(?:struct|class)\s+(?:\[\[[^\]]*\]\]\s*|alignas\s*\([^()]*\)\s*)*(\w+)\s*"
                             r"(?:final\s*)?(?::[^;{}()]*)?\{", code):
            if re.search(r"\benum\s+$", code[max(0, m.start() - 12):m.start()]):
                continue
            open_at = m.end() - 1
            body = blank_nested(code[open_at + 1:arguments(code, open_at)[1] - 1])
            # Access specifiers and preprocessor lines end a declaration as `;` does.
            body = re.sub(r"\b(?:public|private|protected)\s*:|(?m:^[ \t]*#.*$)",
                          lambda a: ";" + " " * (len(a.group(0)) - 1), body)
            members = classes.setdefault(m.group(1), {})
            for d in MEMBER.finditer(body):
                if d.group("type").split("<")[0].strip() in NOT_TYPES | {"auto"}:
                    continue
                kind = "other" if "*" in d.group("ptr") else self.type_kind(d.group("type"))
                members[d.group("name")] = ("path" if kind in PATH_TYPES else kind, d.group("type"))
        return classes

    def nearest(self, name, at):
        """The declaration (index, kind, type) of `name` nearest before `at`, or None."""
        before = [d for d in self.decls.get(name, []) if at is not None and d[0] < at]
        return before[-1] if before else None

    def kind_at(self, name, at):
        """What `name` is at index `at`: the kind of its nearest declaration before it; else (a class member
        declared further down, or no index) its kind when all its declarations agree, "other" when they
        do not, None when the file declares it as no path, container of paths and no wide text."""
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

    def class_of_type(self, text):
        """The class a type's text names: its name when this check read it, "" when the type is not known
        (auto), None when it is some other type."""
        t = re.sub(r"\s+", "", re.sub(r"\b(?:const|volatile|typename|struct|class)\b", " ", text)).rstrip("&*")
        m = re.fullmatch(r"(?:std::)?(?:unique_ptr|shared_ptr|optional|reference_wrapper)<(.*?)(?:,.*)?>", t)
        if m:
            return self.class_of_type(m.group(1))
        if t in ("auto", "") or t.startswith("decltype"):
            return ""
        m = re.fullmatch(r"(?:[\w:]*::)?(\w+)(?:<.*>)?", t)
        return m.group(1) if m and m.group(1) in self.classes else None

    @staticmethod
    def element_type(text):
        """The element type of a standard container's type text (a map's value); "" when `text` is "" (not
        known), None when it is no standard container."""
        if not text:
            return text
        t = re.sub(r"\s+", "", re.sub(r"\b(?:const|volatile|typename)\b", " ", text)).rstrip("&*")
        m = re.fullmatch(r"(?:std::)?(\w+)<(.*)>", t)
        if not m:
            return None
        args = split_top(m.group(2))
        if m.group(1) in CONTAINERS or m.group(1) == "span":
            return args[0] if args else None
        if m.group(1) in ("map", "unordered_map") and len(args) > 1:
            return args[1]
        return None

    def member_type(self, cls, member):
        """The type of `member` of class `cls`; when `cls` is "" (not known), the type every class read
        gives a member of that name, "" when they differ."""
        if cls:
            entry = self.classes[cls].get(member)
            return entry[1] if entry and entry[0] is not None else None
        types = {t for _, kind, t in self.member_index.get(member, []) if kind is not None}
        return types.pop() if len(types) == 1 else ""

    def type_of(self, obj, at):
        """The type (its text) of the object expression `obj` at index `at`: "" when the check cannot tell,
        None when it is not judged (it is of a type the check does not read)."""
        obj = obj.strip()
        if re.fullmatch(r"\w+", obj) and obj != "this":
            d, ranged = self.nearest(obj, at), None
            for ranged in re.compile(r"\bfor\s*\(\s*(?:const\s+)?([\w:]+(?:\s*<[^;{}()]*>)?)\s*(?:const\s*)?&{0,2}"
                                     r"\s*" + obj + r"\s*:(?!:)\s*").finditer(self.code, 0, at):
                pass
            if ranged and (not d or d[0] < ranged.start()):  # for (auto& x : xs): an element of xs
                if ranged.group(1) != "auto":
                    return ranged.group(1)
                return self.element_type(self.type_of(self.code[ranged.end():self.statement_end(ranged.end())], at))
            if d:
                return "" if d[2] == "auto" else d[2]
            return self.member_type("", obj)  # a member of the class whose function this is, or not known
        m = re.fullmatch(r"(" + CHAIN + r"|this)\s*(?:\.|->)\s*(\w+)", obj)
        if m:
            cls = self.class_of(m.group(1), at)
            return None if cls is None else self.member_type(cls, m.group(2))
        m = re.fullmatch(r"(" + CHAIN + r")\s*(?:\[.*\]|(?:\.|->)\s*(?:front|back)\s*\(\s*\)|(?:\.|->)\s*at\s*\(.*\))",
                         obj, re.S)
        if m:
            t = self.type_of(m.group(1), at)
            return None if t is None else self.element_type(t)
        return ""

    def class_of(self, obj, at):
        """The class of the object expression `obj` at index `at`: as for class_of_type."""
        t = self.type_of(obj, at)
        return None if t is None else self.class_of_type(t)

    def designated(self, at):
        """The class that a designated initialiser `.member = x` at index `at` initialises, as for
        class_of_type ("" when the braces stand after no type: a call's argument, `= {…}`)."""
        depth = 0
        for j in range(at - 1, max(0, at - 2000), -1):
            ch = self.code[j]
            if ch in ")]}":
                depth += 1
            elif ch in "([":
                depth -= 1
            elif ch == "{":
                if depth == 0:
                    m = re.search(r"([\w:]+(?:\s*<[^;{}()]*>)?)\s*(\w+)?\s*$", self.code[max(0, j - 200):j])
                    if not m:
                        return ""
                    if m.group(2) is None:
                        cls = self.class_of_type(m.group(1))
                    elif m.group(1) in NOT_TYPES:
                        cls = self.class_of_type(m.group(2))  # return Holder{…}
                    else:
                        cls = self.class_of_type(m.group(1))  # Holder made{…}
                    return cls or ""
                depth -= 1
            if depth < 0:
                return ""
        return ""

    def kind_in(self, cls, member):
        """The kind of `member` of class `cls` ("" when the class is not known: the kind every class read
        gives a member of that name; None when they differ, or when `cls` is None)."""
        if cls:
            return self.classes[cls].get(member, (None, ""))[0]
        if cls is None:
            return None
        kinds = {kind for _, kind, _ in self.member_index.get(member, [])}
        return kinds.pop() if len(kinds) == 1 else None

    def member_kind(self, obj, member, at):
        """The kind of `obj.member` at index `at` (None when it is not judged)."""
        return self.kind_in(self.class_of(obj, at), member)

    def expr_kind(self, a, at):
        """The kind of a name, a member access or an element of a container of paths (None when unknown)."""
        if re.fullmatch(r"\w+", a):
            kind = self.kind_at(a, at)
            if kind is None and not self.nearest(a, at):
                kinds = {kind for _, kind, _ in self.member_index.get(a, [])}
                kind = kinds.pop() if len(kinds) == 1 else None  # a member of the function's class
            return kind
        m = re.fullmatch(r"(" + CHAIN + r"|this)\s*(?:\.|->)\s*(\w+)", a)
        if m:
            return self.member_kind(m.group(1), m.group(2), at)
        m = re.fullmatch(r"(" + CHAIN + r")\s*(?:\[.*\]|(?:\.|->)\s*(?:front|back)\s*\(\s*\)|(?:\.|->)\s*at\s*\(.*\))",
                         a, re.S)
        if m and self.expr_kind(m.group(1), at) in CONTAINER_KINDS:
            return "path"
        return None

    def returns_path(self, a):
        """Whether `a` is a call of a function that returns a path (declared in the file or a header)."""
        m = re.match(r"(?:" + CHAIN + r"\s*(?:\.|->)\s*|(?:\w+::)*)(\w+)\s*\(", a)
        return bool(m) and m.group(1) in self.path_functions and arguments(a, m.end() - 1)[1] == len(a)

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
        if re.match("^(?:" + self.ns + r"::(?:path|" + "|".join(sorted(ONE_PATH)) + r")|" + self.path_type +
                    r")\s*[({]", a):
            return True  # itself checked where it stands
        return self.expr_kind(a, at) in ("path", "wide") or self.returns_path(a)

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

    def held(self, kind, after, found, what):
        """Checks the use of a path or a container of paths (of `kind`) that ends at `after`."""
        if kind == "path":
            self.appended(after, found, what)
            self.members(after, found, what)
        elif kind in CONTAINER_KINDS:
            self.container(after, kind, found, what)

    def container(self, after, kind, found, what):
        """Checks what the container of paths ending at `after` is handed as an element, and what an element
        of it (v[i], v.front(), v.back(), v.at(i)) is handed as a path."""
        code = self.code
        m = re.compile(r"\s*(?:\.|->)\s*(" + "|".join(INSERTED) + r")\s*\(").match(code, after)
        if m and kind != "arr":
            args, _ = arguments(code, m.end() - 1)
            for a in self.element_arguments(kind, m.group(1), args, m.start()):
                for e in split_top(a[1:-1]) if a.startswith("{") and a.endswith("}") else [a]:
                    if not self.allowed(e, m.end()):
                        found.append((self.line(after), f"hands {describe(e)} to {what}.{m.group(1)}()"))
            return
        m = re.compile(r"\s*(?:(\[)|(?:\.|->)\s*(?:front|back)\s*\(\s*\)|(?:\.|->)\s*at\s*(\())").match(code, after)
        if m:
            end = arguments(code, m.end() - 1)[1] if m.group(1) or m.group(2) else m.end()
            self.held("path", end, found, what + re.sub(r"\s+", "", code[after:end]))

    def element_arguments(self, kind, method, args, at):
        """The arguments of a container's `method` that become (or make) an element."""
        if method in PUSHED:
            return args[:1]
        if kind == "set":
            if method == "emplace" or (method == "insert" and len(args) == 1):
                return args[:1]
            if method == "emplace_hint" or (method == "insert" and len(args) == 2 and
                                            not self.iterator(args[1], at)):
                return args[1:2]
            return []
        if method in ("insert", "insert_after") and len(args) == 2:
            return args[1:]
        if method in ("emplace", "emplace_after"):
            return args[1:2]
        return []

    def iterator(self, arg, at):
        """Whether `arg` may be an iterator (the end of a range handed to a set's insert)."""
        a = arg.strip()
        if re.fullmatch(r"(?:std::)?(?:next|prev|c?r?begin|c?r?end)\s*\(.*\)", a, re.S) or \
                re.search(r"(?:\.|->)\s*c?r?(?:begin|end)\s*\(\s*\)$", a):
            return True
        if re.fullmatch(r"\w+", a):
            d = self.nearest(a, at)
            return not d or d[2] == "auto" or "iterator" in d[2]
        return False

    def initialised(self, after, found):
        """Checks the elements of a braced initialiser `{…}` or `= {…}` of a container of paths."""
        m = re.compile(r"\s*=?\s*\{").match(self.code, after)
        if m:
            for a in arguments(self.code, m.end() - 1)[0]:
                if not self.allowed(a, m.end()):
                    found.append((self.line(m.end()), f"makes a path from {describe(a)}"))

    def offences(self):
        code, ns, found = self.code, self.ns, []
        for m in re.finditer(r"\busing\s+(?:namespace\s+)?" + ns + r"\b", code):
            found.append((self.line(m.start()), "brings std::filesystem names in without their namespace"))
        for m in re.finditer(r"\bu8path\s*\(", code):
            found.append((self.line(m.start()), "calls u8path, which takes a narrow string"))
        for m in re.finditer(r"(?:\.|->)\s*(generic_string|string)\s*\(\s*\)", code):
            found.append((self.line(m.start()), f"turns a path into a narrow string with {m.group(1)}() "
                                                "(use u8string())"))
        # Constructions: fs::path(x), fs::path{x}, fs::path p(x), fs::path p{x}, fs::path p = x.
        for m in self.type_at.finditer(code):
            kind, pos = m.group("std") or self.types[m.group("alias")], m.end()
            if kind not in PATH_TYPES:
                continue  # a container alias
            if code.startswith(("(", "{"), pos):
                args, end = arguments(code, pos)
                self.check_constructed(kind, args, m.start(), found)
                if kind == "path":
                    self.appended(end, found, "a path")
                    self.members(end, found, "a path")
                continue
            d = re.compile(r"(\w+)\s*([({=])").match(code, pos)
            if not d or not m.group("space"):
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
        # Handing elements to a container of paths named in this file.
        for name in self.container_names:
            for m in re.finditer(r"(?<![\w.>:])" + re.escape(name) + r"\b(?!\s*\()", code):
                kind = self.kind_at(name, m.start())
                if kind not in CONTAINER_KINDS:
                    continue
                if self.declares(m.start()):
                    self.initialised(m.end(), found)
                else:
                    self.container(m.end(), kind, found, name)
        self.member_uses(found)
        self.member_functions(found)
        return sorted(set(found))

    def member_uses(self, found):
        """Checks each use `x.member` / `x->member` of a data member that holds paths."""
        code = self.code
        names = sorted(n for n, entries in self.member_index.items() if any(k in HOLDS_PATHS for _, k, _ in entries))
        if not names:
            return
        for m in re.finditer(r"(?:\.|->)\s*(" + "|".join(names) + r")\b(?!\s*\()", code):
            before = re.search(r"(?<![\w:])(?:" + CHAIN + r")\s*$", code[max(0, m.start() - 200):m.start()])
            if before:
                start = m.start() - len(before.group(0))
                kind = self.member_kind(before.group(0), m.group(1), m.start())
            else:  # `{.member = x, …}`, or the member of what no name shows (f().member)
                start = m.start()
                designated = code[m.start()] == "." and re.search(r"[{,]\s*$", code[max(0, m.start() - 80):m.start()])
                kind = self.kind_in(self.designated(m.start()) if designated else "", m.group(1))
            self.held(kind, m.end(), found, re.sub(r"\s+", "", code[start:m.end()]))

    def member_functions(self, found):
        """Checks the members that hold paths where the bodies of their class's member functions name them
        bare (the class defined in a header, the function here), and in its constructors' initialiser
        lists."""
        code = self.code
        held = {}
        for cls, members in self.classes.items():
            mine = {n: k for n, (k, _) in members.items() if k in HOLDS_PATHS}
            if mine:
                held[cls] = mine
        if not held:
            return
        for m in re.finditer(r"(?<![\w.>~:])((?:\w+::)*)(~?\w+)\s*\(", code):
            qualifier = m.group(1)[:-2].split("::")[-1] if m.group(1) else ""
            cls = qualifier if qualifier in held else (m.group(2) if not qualifier and m.group(2) in held else None)
            if not cls:
                continue
            _, end = arguments(code, m.end() - 1)
            q = QUALIFIERS.match(code, end)
            body = q.end()
            if m.group(2) == cls and code.startswith(":", body) and not code.startswith("::", body):
                items = self.initialisers(body + 1)
                if items is None:
                    continue
                items, body = items
                for name, bracket, args, where in items:
                    kind = held[cls].get(name)
                    if kind == "path":
                        args = args[:1]
                    elif kind not in CONTAINER_KINDS or bracket != "{":
                        continue
                    for a in args:
                        if not self.allowed(a, where):
                            found.append((self.line(where), f"makes a path from {describe(a)}"))
            if not code.startswith("{", body):
                continue
            _, close = arguments(code, body)
            for name, kind in held[cls].items():
                for u in re.compile(r"(?<![\w.>:])" + re.escape(name) + r"\b(?!\s*\()").finditer(code, body, close):
                    d = self.nearest(name, u.start())
                    if (d and d[0] >= m.start()) or self.declares(u.start()):
                        continue  # a name of the function's own
                    self.held(kind, u.end(), found, name)

    def initialisers(self, at):
        """The items of a constructor's initialiser list from `at` (after its `:`): ([(name, bracket, arguments,
        index)], index of the body's `{`), or None when the text is no initialiser list."""
        items, pos = [], at
        while True:
            m = re.compile(r"\s*([\w:]+(?:\s*<[^;{}()]*>)?)\s*([({])").match(self.code, pos)
            if not m:
                return None
            args, end = arguments(self.code, m.end() - 1)
            items.append((m.group(1), m.group(2), args, m.start(1)))
            n = re.compile(r"\s*(,|\{)").match(self.code, end)
            if not n:
                return None
            if n.group(1) == "{":
                return items, n.end() - 1
            pos = n.end()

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


class Sources:
    """The tree's files, each with what it and the project headers it includes declare."""

    def __init__(self, root):
        self.root = os.path.abspath(root)
        self.texts, self.declared = {}, {}

    def text(self, path):
        if path not in self.texts:
            with open(path, encoding="utf-8", errors="replace") as f:
                self.texts[path] = f.read()
        return self.texts[path]

    def code(self, path):
        return strip(self.text(path))

    def headers(self, path):
        """The project headers `path` includes, found the way the build's include folders find them."""
        path = os.path.abspath(path)
        parts = os.path.relpath(path, self.root).split(os.sep)
        folders = []
        if parts[0] in PROGRAMS:
            folders.append(os.path.join(self.root, parts[0], "src"))
        folders.append(os.path.join(self.root, "platform", "include"))
        for line in self.text(path).splitlines():
            m = guard_units.INCLUDE.match(line)
            if not m:
                continue
            here = [os.path.dirname(path)] if m.group(1) == '"' else []
            for folder in here + folders:
                header = os.path.normpath(os.path.join(folder, m.group(2).strip()))
                if header.startswith(self.root + os.sep) and os.path.isfile(header):
                    yield header
                    break

    def seen(self, path, active=frozenset()):
        """What the headers `path` includes declare, directly or through other headers."""
        result = Declarations()
        for header in self.headers(path):
            if header in active:
                continue
            if header not in self.declared:
                inherited = self.seen(header, active | {path})
                self.declared[header] = Declarations().merge(inherited).merge(
                    Checker(self.code(header), inherited).here)
            result.merge(self.declared[header])
        return result

    def offences(self, path, shown):
        return [f"{shown}:{line}: {what}" for line, what in Checker(self.code(path), self.seen(path)).offences()]


def main(argv):
    if len(argv) != 2 or not os.path.isdir(argv[1]):
        return guard_units.usage("narrow_paths.py <source tree>")
    root = argv[1]
    found, checked, sources = [], 0, Sources(root)
    try:
        for path in program_files(root):
            checked += 1
            found.extend(sources.offences(path, os.path.relpath(path, root).replace(os.sep, "/")))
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
