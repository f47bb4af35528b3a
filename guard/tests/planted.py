"""A small planted tree of program code and its units.json, for the guards' self-tests."""

import json
import os
import subprocess
import sys

GUARD = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def write(root, path, text):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w", encoding="utf-8") as f:
        f.write(text)
    return full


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
