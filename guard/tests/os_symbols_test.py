"""The link-level guard on planted archives and objects: calls to the system are refused, each named with
its unit, object and symbol; the standard library's needs, the project's own symbols and a declared
library's functions pass."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from planted import assert_refused, run, unit, write, write_units  # noqa: E402

CXX = os.environ.get("GUARD_CXX") or shutil.which("g++") or "c++"
AR = os.environ.get("GUARD_AR") or shutil.which("ar") or "ar"

# What the planted units' files do.
SOURCES = {
    # The standard library's inline code, and a call into the project's OS layer: allowed.
    "clean.cpp": """
        #include <map>
        #include <mutex>
        #include <shared_mutex>
        #include <string>
        #include <thread>
        #include <vector>
        namespace platform { std::string get_thing(const char*); }
        std::mutex m;
        std::shared_mutex rw;
        std::string clean(const char* s) {
            std::lock_guard l(m);
            std::shared_lock r(rw);
            std::map<std::string, std::vector<int>> t{{s, {1, 2}}};
            std::this_thread::sleep_for(std::chrono::milliseconds(t.size()));
            return platform::get_thing(s) + std::to_string(t.begin()->second.size());
        }
    """,
    # The system, called directly.
    "env.cpp": """
        #include <cstdlib>
        #include <string>
        int drop(const std::string& name) { return unsetenv(name.c_str()) + (std::getenv("X") ? 1 : 0); }
    """,
    "windows.cpp": """
        extern "C" void* CreateFileW(const wchar_t*, unsigned, unsigned, void*, unsigned, unsigned, void*);
        void* open_it(const wchar_t* p) { return CreateFileW(p, 0, 0, nullptr, 3, 0, nullptr); }
    """,
    # A library's function: allowed where the unit declares the library.
    "window.cpp": """
        extern "C" int gtk_init_check(int*, char***);
        bool start() { return gtk_init_check(nullptr, nullptr) != 0; }
    """,
    # A failed assert's report: a build without NDEBUG keeps it.
    "assert.cpp": """
        #include <cassert>
        int checked(int n) { assert(n > 0 && "n counts something"); return n - 1; }
    """,
    # A function of the project that this build does not define (the embedded web UI's table, generated
    # only when the UI is built): still the project's, not the system's.
    "assets.cpp": """
        #include <cstddef>
        #include <span>
        namespace brindova { struct AssetEntry; std::span<const AssetEntry> embedded_assets(); }
        std::size_t asset_count() { return brindova::embedded_assets().size(); }
    """,
    # C++ of a namespace that is not the project's, though its name starts like one.
    "vendor.cpp": """
        namespace brindova_vendor { int probe(int); }
        int use_vendor() { return brindova_vendor::probe(1); }
    """,
    "platform.cpp": """
        #include <string>
        namespace platform { std::string get_thing(const char* s) { return s; } }
    """,
}


def compile_object(tmp, name):
    src = write(tmp, f"src/{name}", SOURCES[name])
    obj = os.path.join(tmp, "obj", name + ".o")
    os.makedirs(os.path.dirname(obj), exist_ok=True)
    subprocess.run([CXX, "-std=c++23", "-O2", "-c", src, "-o", obj], check=True, timeout=300)
    return obj


def archive(tmp, name, objects):
    path = os.path.join(tmp, "lib", f"lib{name}.a")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    subprocess.run([AR, "qc", path, *objects], check=True, timeout=60)
    return path


class OsSymbols(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        cls.obj = {name: compile_object(cls.tmp, name) for name in SOURCES}
        cls.platform = archive(cls.tmp, "platform", [cls.obj["platform.cpp"]])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def guard(self, records):
        return run("os_symbols.py", write_units(self.tmp, records), self.platform)

    def test_refuses_each_system_call_naming_unit_object_and_symbol(self):
        lib = archive(self.tmp, "devprobe_cli", [self.obj["clean.cpp"], self.obj["env.cpp"]])
        records = [
            unit(self.tmp, "devprobe_cli", "library", "devprobe", "cli", [], ["platform"], [lib]),
            unit(self.tmp, "brindova", "executable", "brindova", "", [], ["platform"], [self.obj["windows.cpp"]]),
            # GTK's functions only where the unit declares GTK.
            unit(self.tmp, "brindova_shell", "library", "brindova", "shell", [], [], [self.obj["window.cpp"]]),
            unit(self.tmp, "brindova_window", "module", "brindova", "", [], ["PkgConfig::SHELL_GTK"],
                 [self.obj["window.cpp"], self.obj["vendor.cpp"]]),
        ]
        assert_refused(self, self.guard(records), [
            "devprobe_cli (env.cpp.o): unsetenv",
            "devprobe_cli (env.cpp.o): getenv",
            "brindova (windows.cpp.o): CreateFileW",
            "brindova_shell (window.cpp.o): gtk_init_check",
            "brindova_window (vendor.cpp.o): brindova_vendor::probe(int)",
        ], "5 call(s) outside the allow-list")

    def test_the_standard_library_and_the_project_pass_and_a_missing_binary_is_an_error(self):
        lib = archive(self.tmp, "devprobe_types", [self.obj["clean.cpp"]])
        records = [
            unit(self.tmp, "devprobe_types", "library", "devprobe", "types", [], ["platform"], [lib]),
            unit(self.tmp, "brindova_window", "module", "brindova", "", [], ["PkgConfig::SHELL_GTK"],
                 [self.obj["window.cpp"]]),
        ]
        r = self.guard(records)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        # A Debug build's asserts, and a project function whose definition this build does not make.
        records.append(unit(self.tmp, "brindova_shell", "library", "brindova", "shell", [], ["platform"],
                            [archive(self.tmp, "brindova_shell", [self.obj["assert.cpp"], self.obj["assets.cpp"]])]))
        r = self.guard(records)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        records[0]["binaries"] = [os.path.join(self.tmp, "lib", "libnot_built.a")]
        self.assertEqual(self.guard(records).returncode, 2)


if __name__ == "__main__":
    unittest.main()
