"""The installed program as a desktop session meets it.

Installs the build into fresh prefixes (`cmake --install --prefix`, and `DESTDIR` with the default
/usr/local prefix) and checks what a menu needs: both programs side by side in bin/, a desktop entry whose
Exec names the installed program (parsed by the Desktop Entry rules and resolved with the PATH of a
Debian session), and an icon that is found. The installed files carry no test hook.

usage: install_test.py <cmake> <build folder> <icon.png of the sources>
"""

import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import unittest

CMAKE, BUILD, ICON_SRC = sys.argv[1:4]
SESSION_PATH = "/usr/local/bin:/usr/bin:/bin"
# Where the icon theme looks by default ($XDG_DATA_DIRS unset).
THEME_DATA_DIRS = ["/usr/local/share", "/usr/share"]
INSTALLED = {
    "bin/brindova",
    "bin/brindova_window.so",
    "bin/devprobe",
    "share/applications/brindova.desktop",
    "share/icons/hicolor/64x64/apps/brindova.png",
}
TEST_MARKERS = [b"BRINDOVA_TEST_SCRIPT", b"__BRINDOVA_TEST__"]


class EntryError(Exception):
    pass


def unescape_string(value):
    """A desktop file's string escapes: \\s \\n \\t \\r \\\\."""
    out, i = [], 0
    while i < len(value):
        c = value[i]
        if c == "\\":
            if i + 1 >= len(value):
                raise EntryError("backslash at the end of %r" % value)
            n = value[i + 1]
            if n not in "sntr\\":
                raise EntryError("invalid escape \\%s in %r" % (n, value))
            out.append({"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}[n])
            i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


RESERVED = set(" \t\n\"'\\><~|&;$*?#()`")


def split_exec(value):
    """Exec after the string escapes: arguments split at spaces, double quotes with \\" \\` \\$ \\\\ inside;
    a reserved character outside quotes is an error; %% is a literal %, no other field code is expected."""
    args, cur, i, have = [], [], 0, False
    while i < len(value):
        c = value[i]
        if c == " ":
            if have:
                args.append("".join(cur))
            cur, have = [], False
            i += 1
        elif c == '"':
            have = True
            i += 1
            while True:
                if i >= len(value):
                    raise EntryError("unterminated quote in %r" % value)
                c = value[i]
                if c == '"':
                    i += 1
                    break
                if c == "\\":
                    if i + 1 >= len(value) or value[i + 1] not in '"`$\\':
                        raise EntryError("invalid backslash in quotes in %r" % value)
                    cur.append(value[i + 1])
                    i += 2
                else:
                    cur.append(c)
                    i += 1
        elif c in RESERVED:
            raise EntryError("unquoted reserved character %r in %r" % (c, value))
        else:
            have = True
            cur.append(c)
            i += 1
    if have:
        args.append("".join(cur))
    result = []
    for a in args:
        parts = a.split("%%")
        if any("%" in p for p in parts):
            raise EntryError("field code in %r" % a)
        result.append("%".join(parts))
    return result


def read_entry(path):
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    group, entry = None, {}
    for line in lines:
        if not line or line.startswith("#"):
            continue
        if line.startswith("["):
            group = line
            continue
        key, sep, value = line.partition("=")
        if not sep:
            raise EntryError("not a key=value line: %r" % line)
        if group == "[Desktop Entry]":
            entry[key.strip()] = value.strip(" ")
    return entry


def which(name, path):
    for d in path.split(":"):
        p = os.path.join(d, name)
        if os.path.isfile(p) and os.access(p, os.X_OK):
            return p
    return None


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n":
        raise EntryError("%s is not a PNG" % path)
    return struct.unpack(">II", head[16:24])


def install(prefix, destdir=None):
    env = dict(os.environ)
    env.pop("DESTDIR", None)
    if destdir:
        env["DESTDIR"] = destdir
    r = subprocess.run([CMAKE, "--install", BUILD, "--prefix", prefix], env=env, capture_output=True,
                       text=True, timeout=300)
    if r.returncode != 0:
        raise AssertionError("cmake --install failed:\n" + r.stdout + r.stderr)


class InstallTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="brindova-install-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def check_tree(self, root):
        found = set()
        for d, _, files in os.walk(root):
            for f in files:
                found.add(os.path.relpath(os.path.join(d, f), root))
        self.assertEqual(found, INSTALLED)
        for prog in ("bin/brindova", "bin/devprobe"):
            mode = os.stat(os.path.join(root, prog)).st_mode
            self.assertTrue(stat.S_ISREG(mode) and mode & stat.S_IXOTH, prog)
        for f in ("bin/brindova", "bin/brindova_window.so", "bin/devprobe"):
            with open(os.path.join(root, f), "rb") as fh:
                data = fh.read()
            for marker in TEST_MARKERS:
                self.assertNotIn(marker, data, f)
        # The tool beside the desktop program runs.
        r = subprocess.run([os.path.join(root, "bin/devprobe"), "--version"], capture_output=True, text=True,
                           timeout=120, env={"PATH": SESSION_PATH, "HOME": self.tmp})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.startswith("devprobe version "), r.stdout)

    def check_entry(self, prefix, destdir=""):
        """The entry as a menu of a Debian session reads it; paths in it are outside DESTDIR."""
        entry = read_entry(destdir + prefix + "/share/applications/brindova.desktop")
        self.assertEqual(entry.get("Type"), "Application")
        argv = split_exec(unescape_string(entry["Exec"]))
        self.assertEqual(len(argv), 1, argv)
        program = argv[0] if "/" in argv[0] else which(argv[0], SESSION_PATH)
        self.assertIsNotNone(program, "Exec=%s is not found on %s" % (entry["Exec"], SESSION_PATH))
        self.assertTrue(os.path.isabs(program), program)
        self.assertEqual(program, prefix + "/bin/brindova")
        self.assertTrue(os.access(destdir + program, os.X_OK), program)

        icon = unescape_string(entry["Icon"])
        if os.path.isabs(icon):
            icon_file = destdir + icon
        else:
            # A theme icon: <data dir>/icons/hicolor/<size>x<size>/apps/<name>.png, size as the folder says.
            icon_file = None
            for d in THEME_DATA_DIRS:
                apps = destdir + d + "/icons/hicolor"
                if not os.path.isdir(apps):
                    continue
                for size in sorted(os.listdir(apps)):
                    candidate = os.path.join(apps, size, "apps", icon + ".png")
                    if os.path.isfile(candidate):
                        w, h = png_size(candidate)
                        self.assertEqual(size, "%dx%d" % (w, h), candidate)
                        icon_file = candidate
                        break
                if icon_file:
                    break
            self.assertIsNotNone(icon_file, "Icon=%s is not in the icon theme's folders" % icon)
        self.assertTrue(os.path.isfile(icon_file), icon_file)
        with open(icon_file, "rb") as a, open(ICON_SRC, "rb") as b:
            self.assertEqual(a.read(), b.read())
        return entry

    def test_custom_prefix(self):
        # A prefix no PATH or icon theme knows, with characters the entry must quote or escape.
        for name in ("opt", "my apps $HOME (x) %u"):
            prefix = os.path.join(self.tmp, name, "brindova")
            install(prefix)
            self.check_tree(prefix)
            entry = self.check_entry(prefix)
            self.assertTrue(os.path.isabs(unescape_string(entry["Icon"])), entry["Icon"])

    def test_default_prefix(self):
        # The prefix menus and the icon theme read by default, staged under DESTDIR.
        dest = os.path.join(self.tmp, "stage")
        install("/usr/local", dest)
        self.assertEqual(os.listdir(dest), ["usr"])
        self.assertEqual(os.listdir(dest + "/usr"), ["local"])
        self.check_tree(dest + "/usr/local")
        entry = self.check_entry("/usr/local", dest)
        self.assertEqual(entry["Exec"], "/usr/local/bin/brindova")
        self.assertEqual(entry["Icon"], "brindova")

    def test_entry_rules(self):
        # The parser above, on the forms the entry may take.
        cases = [
            ("/opt/b/bin/brindova", ["/opt/b/bin/brindova"]),
            ('"/my apps/b"', ["/my apps/b"]),
            ('"/a\\\\$HOME/b"', ["/a$HOME/b"]),
            ('"/a\\\\\\\\b"', ["/a\\b"]),
            ("/a%%u/b", ["/a%u/b"]),
        ]
        for raw, want in cases:
            self.assertEqual(split_exec(unescape_string(raw)), want, raw)
        for bad in ("/a$HOME", "/a(b)", "/a%u", '"/a', r'"/a\b"'):
            with self.assertRaises(EntryError, msg=bad):
                split_exec(unescape_string(bad))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
