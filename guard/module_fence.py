"""The module fence: each unit includes only its own headers and those of the targets it declares.

Usage: module_fence.py <units.json>   (written by CMake into the build folder: guard/units.json)

For every #include of a project header ("config/config.hpp", "platform/env.hpp", "error.hpp") in a file of
a unit of program code, the header's module must be the unit itself or one it names in its own DEPENDS or
PRIVATE_DEPENDS: a module reached only through another module's declarations does not count. An include
path holding ".." or starting at "/" is refused whatever it names. Each finding is one line
"<file>:<line>: <what>"; exit 1 when there is one, 0 when there is none, 2 when the records or the tree
cannot be read.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import units as guard_units  # noqa: E402


def offences(tree, unit, path):
    shown = tree.shown(path)
    for number, bracket, name in guard_units.includes(path):
        parts = name.split("/")
        if ".." in parts or name.startswith("/"):
            yield f'{shown}:{number}: includes "{name}": an include path holds no ".." and does not start at "/"'
            continue
        owner = tree.resolve(unit, path, name)
        if owner is None:
            continue  # not the project's (the allow-list of os_headers.py judges those)
        kind, target = owner
        if kind == "own" or target == unit.name or target in unit.depends:
            continue
        via = [d for d in unit.depends if target in tree.reach(d)]
        how = f", reached only through {', '.join(via)}" if via else ""
        yield (f'{shown}:{number}: includes "{name}" of {target}, which {unit.name} does not declare '
               f"(DEPENDS or PRIVATE_DEPENDS{how})")


def main(argv):
    return guard_units.check_units(
        argv, offences,
        refused=lambda n: f"{n} include(s) across the module fence: declare the module, or do without it",
        passed=lambda tree, checked: ("every include stays within its unit's own declarations "
                                      f"({len(checked)} files of {len(tree.units)} units)"))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
