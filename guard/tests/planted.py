"""A small planted tree of program code and its units.json, for the guards' self-tests."""

import json
import os
import subprocess
import sys
import tempfile

GUARD = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def write(root, path, text):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w", encoding="utf-8") as f:
        f.write(text)
    return full


def plant(root, cases):
    """Writes the files of a table of cases: (file under the root, its text, the lines a guard reports)."""
    for path, text, _ in cases:
        write(root, path, text)


def reported(cases):
    """Every line the guard reports for a table of cases."""
    return [line for _, _, found in cases for line in found]


def unit(root, name, kind, program, folder, sources, depends, binaries=(), root_headers=()):
    src = os.path.join(root, program, "src")
    return {
        "name": name,
        "kind": kind,
        "program": program,
        "folder": folder,
        "sources": [os.path.join(src, s) for s in sources],
        "root_headers": list(root_headers),
        "depends": list(depends),
        "binaries": list(binaries),
    }


def write_units(root, units):
    path = os.path.join(root, "build", "guard", "units.json")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        json.dump({"source_root": root, "units": units}, f)
    return path


def run(script, *args):
    r = subprocess.run([sys.executable, os.path.join(GUARD, script), *args], capture_output=True, text=True,
                       timeout=120)
    # What the guard said, for the test's log.
    print(f"--- {script} (exit {r.returncode})\n{r.stdout}{r.stderr}", end="")
    return r


def assert_refused(test, r, expected, summary, ordered=False):
    """The guard's run `r` failed with exactly the finding lines `expected` (in any order unless `ordered`),
    then a last line holding `summary`."""
    test.assertEqual(r.returncode, 1, r.stdout + r.stderr)
    lines = r.stdout.splitlines()
    if ordered:
        test.assertEqual(lines[:-1], list(expected))
    else:
        test.assertEqual(sorted(lines[:-1]), sorted(expected))
    test.assertIn(summary, lines[-1])


def assert_table_refused(test, script, cases, units, summary):
    """Plants a table of cases in a fresh tree with the records units(root), runs the guard `script` on it
    and checks that it reports exactly the table's lines, then `summary` ("{count}" is their number)."""
    with tempfile.TemporaryDirectory() as root:
        plant(root, cases)
        expected = reported(cases)
        r = run(script, write_units(root, units(root)))
        assert_refused(test, r, expected, summary.format(count=len(expected)))
