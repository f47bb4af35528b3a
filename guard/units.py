"""The units of program code and what each declares, as CMake recorded them (build/guard/units.json).

A unit is a module (brindova_module() in the CMake files), a program's executable or the window module. Its
record lists the sources this build compiles for it, the root headers it owns, the targets it declares
itself (DEPENDS and PRIVATE_DEPENDS, not what those bring along) and its binaries (a library's archive, the
object files of the others).

A unit's files are what the build compiles of it: its sources, and the project headers they include,
directly or through other headers. A header belongs to the module of its folder (a module's headers are
its interface, and the module declares what they include) or, for a root header, to the module that lists
it; a header in no module's folder belongs to the unit whose source includes it. A file of the programs'
src/ folders that no compiled source reaches (a source of a target this configuration does not build, or
a header only such a source includes) is in no unit and is not checked: the guards judge the build they
are part of.
"""

import json
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]*)[>"]')
PROGRAMS = ("devprobe", "brindova")
# Targets outside the programs that a unit may declare: the OS layer and the generated build settings.
PLATFORM = "platform"
BUILD_CONFIG = "build_config"


class Unit:
    def __init__(self, record, root):
        self.name = record["name"]
        self.kind = record["kind"]
        self.program = record["program"]
        self.folder = record.get("folder", "")
        self.sources = [os.path.normpath(s) for s in record.get("sources", [])]
        self.root_headers = record.get("root_headers", [])
        self.depends = list(dict.fromkeys(record.get("depends", [])))
        self.binaries = [b for b in record.get("binaries", []) if b]
        self.src = os.path.join(root, self.program, "src")
        self.files = []  # filled by Tree


class Tree:
    """The source tree, its units, and who owns each file of the programs' src/ folders."""

    def __init__(self, root, records):
        self.root = os.path.normpath(root)
        self.units = [Unit(r, self.root) for r in records]
        self.by_name = {u.name: u for u in self.units}
        self.owners = {}  # file → [unit]
        for u in self.units:
            for s in u.sources:
                self.owners.setdefault(s, []).append(u)
        for u in self.units:
            for h in u.root_headers:
                self.owners.setdefault(os.path.join(u.src, h), []).append(u)
        # The headers the compiled sources (and the root headers) reach, each with its owner.
        todo = [(u, path) for path, units in self.owners.items() for u in units]
        while todo:
            u, path = todo.pop()
            if not os.path.isfile(path):
                continue
            for _, _, name in includes(path):
                header = self.locate(u, path, name)
                if header is None or header in self.owners:
                    continue
                owner = self.header_module(u.program, header) or u
                self.owners[header] = [owner]
                todo.append((owner, header))
        self.unowned = [path for program in PROGRAMS
                        for path in source_files(os.path.join(self.root, program, "src"))
                        if path not in self.owners]
        for path, units in self.owners.items():
            for u in units:
                u.files.append(path)
        for u in self.units:
            u.files.sort()

    def folder_module(self, program, rel_folder):
        """The library module whose folder holds `rel_folder` most closely (folders under src/)."""
        best = None
        for u in self.units:
            if u.program != program or u.kind != "library" or not u.folder:
                continue
            if rel_folder == u.folder or rel_folder.startswith(u.folder + "/"):
                if best is None or len(u.folder) > len(best.folder):
                    best = u
        return best

    def header_module(self, program, path):
        """The library module that owns the header at `path`: the one listing it as a root header, else the
        one whose folder holds it most closely."""
        src = os.path.join(self.root, program, "src")
        rel = os.path.relpath(path, src)
        for u in self.units:
            if u.program == program and rel in u.root_headers:
                return u
        return self.folder_module(program, os.path.dirname(rel))

    def locate(self, unit, including_file, name):
        """The file of the program's src/ folder that an include of `name` in `including_file` names, the
        way the build's include folders find it; None for any other header (the platform's, the standard
        library's, a third party's, or none at all)."""
        parts = name.split("/")
        if ".." in parts or name.startswith("/"):
            return None
        if "/" not in name:
            here = os.path.normpath(os.path.join(os.path.dirname(including_file), name))
            if os.path.isfile(here):
                return here
        owner = self.resolve(unit, including_file, name)
        if owner is None or owner[0] != "unit" or owner[1] not in self.by_name:
            return None
        path = os.path.normpath(os.path.join(unit.src, name))
        return path if os.path.isfile(path) else None

    def shown(self, path):
        return os.path.relpath(path, self.root)

    def resolve(self, unit, including_file, name):
        """The owner of a project header named `name` in an include of `including_file`: ("own", None),
        ("unit", <unit name>) or None when the project has no such header."""
        parts = name.split("/")
        if ".." in parts or name.startswith("/"):
            return None
        here = os.path.join(os.path.dirname(including_file), name)
        if "/" not in name and os.path.isfile(here):
            owners = self.owners.get(os.path.normpath(here))
            if not owners or unit in owners:
                return ("own", None)
        if parts[0] == "platform" and os.path.isfile(os.path.join(self.root, "platform", "include", name)):
            return ("unit", PLATFORM)
        if name == "build_config.hpp":
            return ("unit", BUILD_CONFIG)
        for u in self.units:
            if u.program == unit.program and name in u.root_headers:
                return ("unit", u.name)
        module = None
        if len(parts) > 1:
            module = self.folder_module(unit.program, "/".join(parts[:-1]))
        if module and os.path.isfile(os.path.join(module.src, name)):
            return ("unit", module.name)
        return None

    def is_project_path(self, unit, name):
        """Does `name` name a header of this project (whatever the include's brackets)?"""
        return self.resolve(unit, os.path.join(unit.src, "x"), name) is not None

    def reach(self, unit_name):
        """Every target `unit_name` reaches through declarations, itself excluded."""
        seen, todo = set(), [unit_name]
        while todo:
            u = self.by_name.get(todo.pop())
            if not u:
                continue
            for d in u.depends:
                if d not in seen:
                    seen.add(d)
                    todo.append(d)
        return seen


SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp", ".hxx", ".inc", ".inl", ".ipp")


def source_files(folder, suffixes=SOURCE_SUFFIXES, skipped=("node_modules",)):
    """The source files below `folder`, in a stable order (hidden folders and `skipped` ones passed over)."""
    for here, dirs, files in os.walk(folder):
        dirs[:] = sorted(d for d in dirs if not d.startswith(".") and d not in skipped)
        for name in sorted(files):
            if name.endswith(suffixes):
                yield os.path.normpath(os.path.join(here, name))


def numbered_lines(path):
    """(line number, line) of each line of a file."""
    with open(path, encoding="utf-8", errors="replace") as f:
        yield from enumerate(f, 1)


def includes(path):
    """(line number, bracket, name) of each #include of a file."""
    for number, line in numbered_lines(path):
        m = INCLUDE.match(line)
        if m:
            yield number, m.group(1), m.group(2).strip()


def load(units_json):
    with open(units_json, encoding="utf-8") as f:
        data = json.load(f)
    return Tree(data["source_root"], data["units"])


# ---- What every guard's command line does

def usage(text):
    """Exit code 2, with how the guard is called."""
    print(f"usage: {text}", file=sys.stderr)
    return 2


def unreadable(what, error):
    """Exit code 2: the guard's input could not be read."""
    print(f"cannot read {what}: {error}", file=sys.stderr)
    return 2


def conclude(found, refused, passed):
    """Prints each finding once, in the order found, then refused(count) and answers 1; or prints `passed`
    and answers 0 when there is none."""
    found = list(dict.fromkeys(found))
    if found:
        print("\n".join(found))
        print(refused(len(found)))
        return 1
    print(passed)
    return 0


def check_units(argv, offences, refused, passed, notes=lambda tree: []):
    """The command line of a guard over the units' files: `<script> <units.json>`.

    offences(tree, unit, path) yields the finding lines of one file of a unit. The lines of notes(tree) come
    first; then the findings as conclude() prints them, with passed(tree, checked) as the line of a clean
    tree (checked: the path of every file looked at, once per unit holding it). Exit 2 when the records
    or the tree cannot be read."""
    if len(argv) != 2:
        return usage(f"{os.path.basename(argv[0])} <units.json>")
    try:
        tree = load(argv[1])
        found, checked = [], []
        for unit in tree.units:
            for path in unit.files:
                checked.append(path)
                found.extend(offences(tree, unit, path))
    except (OSError, ValueError, KeyError) as e:
        return unreadable("the units or the tree", e)
    for line in notes(tree):
        print(line)
    return conclude(found, refused, passed(tree, checked))
