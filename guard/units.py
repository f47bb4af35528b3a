"""The units of program code and what each declares, as CMake recorded them (build/guard/units.json).

A unit is a module (brindova_module() in the CMake files), a program's executable or the window module. Its
record lists its sources, the root headers it owns, the targets it declares itself (DEPENDS and
PRIVATE_DEPENDS, not what those bring along) and its binaries (a library's archive, the object files of the
others). The files of a module's folder that no unit lists as a source (its headers) belong to the module.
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
        self.unowned = []
        for program in PROGRAMS:
            src = os.path.join(self.root, program, "src")
            for path in source_files(src):
                if path in self.owners:
                    continue
                module = self.folder_module(program, os.path.relpath(os.path.dirname(path), src))
                if module:
                    self.owners[path] = [module]
                else:
                    self.unowned.append(path)
        # A file beside a unit's source that the source includes by its bare name ("unprintable_ranges.inc")
        # is the unit's own.
        for u in self.units:
            for source in u.sources:
                if not os.path.isfile(source):
                    continue
                for _, bracket, name in includes(source):
                    here = os.path.normpath(os.path.join(os.path.dirname(source), name))
                    if bracket == '"' and "/" not in name and here in self.unowned:
                        self.unowned.remove(here)
                        self.owners[here] = [u]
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
