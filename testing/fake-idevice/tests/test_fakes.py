"""Self-tests of the fake libimobiledevice programs, their helpers and the shipped scenarios.

Run: ctest -R '^fixtures\.fakes\.' in a build folder, or
  FAKE_IDEVICE_BIN=<build>/testing/fake-idevice/bin /usr/bin/python3 -m unittest discover -s testing/fake-idevice/tests
FAKE_IDEVICE_BIN names the folder of the built fake programs (ctest sets it).
The reference samples the fakes are checked against byte for byte live in testing/fake-idevice/samples.
"""
import json
import os
import plistlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE = os.path.dirname(HERE)
BIN = os.environ.get("FAKE_IDEVICE_BIN", "")
if not BIN or not os.path.isfile(os.path.join(BIN, "idevice_id")):
    raise SystemExit("FAKE_IDEVICE_BIN must name the folder of the built fake programs (got %r)" % BIN)
SCENARIOS = os.path.join(os.path.dirname(FAKE), "scenarios")
SAMPLES = os.path.join(FAKE, "samples")
# How long a run that is expected to end may take: only a hang takes this long, also on a loaded machine.
LIMIT = 120

U12 = "00008101-001C35A20E61002E"
UXR = "00008020-000E48D1372A802E"
U13 = "00008110-000A2D4C1E3B801E"
U11 = "00008030-001A19E22E38802E"

BATTERY = "com.apple.mobile.battery"
DISK = "com.apple.disk_usage"


def sample_command(udid, name):
    """The command line whose stdout a reference sample file holds (see the samples' README)."""
    if name == "info.txt" or name.startswith("info_"):
        return ["ideviceinfo", "-u", udid]
    if name == "battery.txt":
        return ["ideviceinfo", "-u", udid, "-q", BATTERY]
    if name == "disk_usage.txt":
        return ["ideviceinfo", "-u", udid, "-q", DISK]
    if name.startswith("battery_k_"):
        return ["ideviceinfo", "-u", udid, "-q", BATTERY, "-k", name[len("battery_k_"):-4]]
    if name.startswith("disk_usage_k_"):
        return ["ideviceinfo", "-u", udid, "-q", DISK, "-k", name[len("disk_usage_k_"):-4]]
    if name.startswith("k_"):
        return ["ideviceinfo", "-u", udid, "-k", name[2:-4]]
    if name == "ioreg_AppleSmartBattery.xml":
        return ["idevicediagnostics", "-u", udid, "ioregentry", "AppleSmartBattery"]
    if name == "gasgauge.xml":
        return ["idevicediagnostics", "-u", udid, "diagnostics", "GasGauge"]
    raise AssertionError("unmapped sample " + name)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)


class FakeCase(unittest.TestCase):
    """Each test gets a private copy of a scenario."""

    scenario = "demo"

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="fakes-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.dir = os.path.join(self.tmp, "sc")
        r = subprocess.run([os.path.join(FAKE, "make-scenario"), self.scenario, self.dir],
                           capture_output=True, timeout=LIMIT)
        self.assertEqual(r.returncode, 0, r.stderr)

    def run_fake(self, argv, timeout=LIMIT, env=None):
        e = dict(os.environ)
        e["FAKE_IDEVICE_DIR"] = self.dir
        if env:
            e.update(env)
        return subprocess.run([os.path.join(BIN, argv[0])] + argv[1:], capture_output=True, env=e,
                              timeout=timeout)

    def expect(self, argv, status, stdout=b"", stderr=b""):
        r = self.run_fake(argv)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (status, stdout, stderr), argv)

    def phone(self, udid, name=""):
        return os.path.join(self.dir, "phones", udid, name)

    def calls(self):
        try:
            with open(os.path.join(self.dir, "calls.log"), encoding="utf-8") as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []


class FakesSamples(FakeCase):
    """Every reference sample comes back byte for byte through its command line."""

    def setUp(self):
        # The samples are part of the repository: a missing folder is a failure, never a skip.
        self.assertTrue(os.path.isfile(os.path.join(SAMPLES, "idevice_id_l.txt")), "reference samples missing: " + SAMPLES)
        super().setUp()

    def plug_both(self):
        write(os.path.join(self.dir, "devices"), "%s\n%s\n" % (U12, UXR))

    def check_samples(self, derive_keys):
        self.plug_both()
        checked = 0
        for folder, udid in (("iphone12", U12), ("iphonexr", UXR)):
            pdir = self.phone(udid)
            if derive_keys:  # no k_ answer files: the values must come out of the full listings
                for n in os.listdir(pdir):
                    if "_k_" in n or n.startswith("k_"):
                        os.unlink(os.path.join(pdir, n))
            for name in sorted(os.listdir(os.path.join(SAMPLES, folder))):
                if name.startswith("info_"):
                    continue
                expected = read(os.path.join(SAMPLES, folder, name))
                r = self.run_fake(sample_command(udid, name))
                self.assertEqual((r.returncode, r.stderr), (0, b""), name)
                self.assertEqual(r.stdout, expected, "%s/%s" % (folder, name))
                checked += 1
        self.assertEqual(checked, 28)  # 14 samples per phone

    def test_every_sample_from_answer_files(self):
        self.check_samples(derive_keys=False)

    def test_key_values_derived_from_listings_match_samples(self):
        self.check_samples(derive_keys=True)

    def test_device_list_sample(self):
        self.plug_both()
        self.expect(["idevice_id", "-l"], 0, read(os.path.join(SAMPLES, "idevice_id_l.txt")))

    def test_xr_variants(self):
        for variant in ("info_activation-lock-off.txt", "info_no-findmy-keys.txt"):
            shutil.copy(self.phone(UXR, "alt/" + variant), self.phone(UXR, "info.txt"))
            self.expect(["ideviceinfo", "-u", UXR], 0, read(os.path.join(SAMPLES, "iphonexr", variant)))

    def test_single_phone_scenarios_hold_the_sample_bytes(self):
        names = {"battery.txt": "q_%s.txt" % BATTERY, "disk_usage.txt": "q_%s.txt" % DISK,
                 "gasgauge.xml": "diag_GasGauge.xml"}
        for folder, udid in (("iphone12", U12), ("iphonexr", UXR)):
            for name in os.listdir(os.path.join(SAMPLES, folder)):
                fake = names.get(name, name)
                if name.startswith("battery_k_"):
                    fake = "q_%s_k_%s" % (BATTERY, name[len("battery_k_"):])
                elif name.startswith("disk_usage_k_"):
                    fake = "q_%s_k_%s" % (DISK, name[len("disk_usage_k_"):])
                elif name.startswith("info_"):
                    fake = "alt/" + name
                self.assertEqual(read(os.path.join(SCENARIOS, folder, "phones", udid, fake)),
                                 read(os.path.join(SAMPLES, folder, name)), "%s/%s" % (folder, name))


class FakesAnswers(FakeCase):
    """Answers that are not plain files: absent files, derived keys, listings, versions, bad arguments."""

    def test_device_listing_forms(self):
        self.expect(["idevice_id", "-l"], 0, ("%s\n%s\n%s\n" % (U12, UXR, U13)).encode())
        self.expect(["idevice_id"], 0, ("%s (USB)\n%s (USB)\n%s (USB)\n" % (U12, UXR, U13)).encode())
        self.expect(["idevice_id", U13], 0, "Alex\u2019s iPhone\n".encode())
        self.expect(["idevice_id", U11], 254, stderr=b"ERROR: No device with UDID %s attached.\n" % U11.encode())
        for prog in ("idevice_id", "ideviceinfo", "idevicediagnostics"):
            self.expect([prog, "-v"], 0, b"%s 1.3.0\n" % prog.encode())
        write(self.phone(U13, "fail"), "pending")
        r = self.run_fake(["idevice_id", U13])
        self.assertEqual((r.returncode, r.stdout), (1, b""))
        self.assertIn(b"not modelled", r.stderr)

    def test_absent_answers_behave_like_the_real_programs(self):
        cases = [
            (["ideviceinfo", "-u", U13, "-k", "NoSuchKey"], 0, b"", b""),
            (["ideviceinfo", "-u", U13, "-q", BATTERY, "-k", "NoSuchKey"], 0, b"", b""),
            (["ideviceinfo", "-u", U13, "-q", "com.apple.mobile.backup"], 0, b"", b""),
            (["ideviceinfo", "-u", U13, "-q", "com.example.nosuchdomain"], 0, b"",
             b'WARNING: Sending query with unknown domain "com.example.nosuchdomain".\n'),
            (["ideviceinfo", "-u", U13, "-q", "a/../../x"], 0, b"", b'WARNING: Sending query with unknown domain "a/../../x".\n'),
            (["ideviceinfo", "-u", U13, "-k", "../info.txt"], 0, b"", b""),
            (["idevicediagnostics", "-u", U13, "ioregentry", "AppleARMPMUCharger"], 0,
             read(os.path.join(FAKE, "tests", "empty_ioreg_entry.xml")), b""),
            (["idevicediagnostics", "-u", U13, "diagnostics", "WiFi"], 1,
             b"ERROR: Unable to retrieve diagnostics from device.\n", b""),
        ]
        for argv, status, out, err in cases:
            self.expect(argv, status, out, err)

    def test_derived_key_values(self):
        cases = [
            ("ProductType", b"iPhone14,2\n"),
            ("DeviceName", "Alex\u2019s iPhone\n".encode()),
            ("SoftwareBundleVersion", b"\n"),
            ("TimeZoneOffsetFromUTC", b"-25200.000000\n"),
            ("SupportedDeviceFamilies", b"0: 1\n"),
            ("BasebandKeyHashInformation", None),  # dict: dedented entries
            ("AKeyStatus", b""),  # nested keys are not top-level keys
        ]
        for key, expected in cases:
            r = self.run_fake(["ideviceinfo", "-u", U13, "-k", key])
            self.assertEqual(r.returncode, 0)
            if expected is None:
                self.assertTrue(r.stdout.startswith(b"AKeyStatus: 2\nSKeyHash: "), r.stdout)
                self.assertTrue(r.stdout.endswith(b"\nSKeyStatus: 0\n"), r.stdout)
            else:
                self.assertEqual(r.stdout, expected, key)
        self.expect(["ideviceinfo", "-u", U13, "-q", BATTERY, "-k", "BatteryCurrentCapacity"], 0, b"64\n")
        self.expect(["ideviceinfo", "-k", "ProductType"], 0, b"iPhone13,2\n")  # no -u: first listed phone
        write(self.phone(U13, "k_ProductType.txt"), b"explicit\n")  # an answer file wins
        self.expect(["ideviceinfo", "-u", U13, "-k", "ProductType"], 0, b"explicit\n")

    def test_options_in_any_order_and_long_forms(self):
        self.expect(["ideviceinfo", "-k", "TotalDiskCapacity", "-q", DISK, "-u", U13], 0, b"256000000000\n")
        self.expect(["ideviceinfo", "--udid", U13, "--domain", DISK, "--key", "TotalDiskCapacity"], 0, b"256000000000\n")
        gas = read(self.phone(U13, "diag_GasGauge.xml"))
        self.expect(["idevicediagnostics", "diagnostics", "GasGauge", "-u", U13], 0, gas)

    def test_listed_phone_without_folder_has_no_answers(self):
        other = "00008120-0011223344556677"
        subprocess.run([os.path.join(FAKE, "plug"), self.dir, other], check=True, timeout=LIMIT)
        self.expect(["ideviceinfo", "-u", other], 0)
        self.expect(["ideviceinfo", "-u", other, "-k", "ProductType"], 0)

    def test_unsupported_argument_shapes(self):
        for argv in (["ideviceinfo", "-x"], ["ideviceinfo", "-u"], ["ideviceinfo", "-u", ""],
                     ["ideviceinfo", "-u", U13, "-n"], ["ideviceinfo", "stray"],
                     ["idevicediagnostics"], ["idevicediagnostics", "-u", U13, "ioreg"],
                     ["idevicediagnostics", "-u", U13, "ioregentry"], ["idevicediagnostics", "-u", U13, "shutdown"],
                     ["idevicediagnostics", "-u", U13, "diagnostics", "GasGauge", "extra"],
                     ["idevice_id", "-l", "-d"], ["idevice_id", "--bogus"]):
            r = self.run_fake(argv)
            self.assertEqual((r.returncode, r.stdout), (1, b""), argv)
            self.assertIn(b"unsupported arguments", r.stderr, argv)

    def test_missing_or_bad_scenario_folder(self):
        for value in ("", os.path.join(self.tmp, "nope")):
            r = self.run_fake(["idevice_id", "-l"], env={"FAKE_IDEVICE_DIR": value})
            self.assertEqual(r.returncode, 1)
            self.assertIn(b"FAKE_IDEVICE_DIR", r.stderr)

    def test_exit_stderr_and_list_overrides(self):
        write(self.phone(U13, "info.txt.exit"), "3\n")
        write(self.phone(U13, "info.txt.stderr"), b"boom\n")
        r = self.run_fake(["ideviceinfo", "-u", U13])
        self.assertEqual((r.returncode, r.stderr), (3, b"boom\n"))
        self.assertEqual(r.stdout, read(self.phone(U13, "info.txt")))
        write(os.path.join(self.dir, "idevice_id.stdout"), b"\r\n%s\r\n\r\n%s\r\n" % (U12.encode(), UXR.encode()))
        self.expect(["idevice_id", "-l"], 0, b"\r\n%s\r\n\r\n%s\r\n" % (U12.encode(), UXR.encode()))
        # A negative status is what main returns: -1 is 255 here, as the real programs' `return -1`.
        for text, code in (("-1\n", 255), ("-255\n", 1), ("255\n", 255)):
            write(self.phone(U13, "info.txt.exit"), text)
            self.assertEqual(self.run_fake(["ideviceinfo", "-u", U13]).returncode, code, text)
        for text in ("many\n", "256\n", "-256\n"):
            write(self.phone(U13, "info.txt.exit"), text)
            r = self.run_fake(["ideviceinfo", "-u", U13])
            self.assertEqual(r.returncode, 1, text)
            self.assertIn(b"info.txt.exit", r.stderr)


class FakesDevicesFile(FakeCase):
    def test_devices_file_shapes(self):
        path = os.path.join(self.dir, "devices")
        cases = [
            (None, b""),
            (b"", b""),
            (b"%s\r\n\r\n  %s  \r\n" % (U12.encode(), UXR.encode()), b"%s\n%s\n" % (U12.encode(), UXR.encode())),
            (b"# plugged\n%s\n" % U13.encode(), b"%s\n" % U13.encode()),
            (b"%s\n\xff\xfe junk\n<html>\n" % U13.encode(), b"%s\n" % U13.encode()),
            (b"%s\n0000811" % U13.encode(), b"%s\n0000811\n" % U13.encode()),  # unterminated last line
        ]
        for content, expected in cases:
            if content is None:
                os.unlink(path)
            else:
                write(path, content)
            self.expect(["idevice_id", "-l"], 0, expected)

    def test_unlisted_phone_is_not_found(self):
        self.expect(["ideviceinfo", "-u", U11], 255, b"ERROR: Device %s not found!\n" % U11.encode())
        self.expect(["ideviceinfo", "-u", U11, "-q", BATTERY], 255, b"ERROR: Device %s not found!\n" % U11.encode())
        self.expect(["idevicediagnostics", "-u", U11, "diagnostics", "GasGauge"], 1,
                    b"No device found with udid %s.\n" % U11.encode())
        self.expect(["ideviceinfo", "-u", U13.lower()], 255, b"ERROR: Device %s not found!\n" % U13.lower().encode())
        os.unlink(os.path.join(self.dir, "devices"))
        self.expect(["ideviceinfo"], 255, b"ERROR: No device found!\n")
        self.expect(["idevicediagnostics", "diagnostics", "GasGauge"], 1, b"No device found.\n")


class FakesFailureModes(FakeCase):
    U = U13

    def test_modes_per_program(self):
        u = self.U.encode()
        not_found_info = (255, b"ERROR: Device %s not found!\n" % u, b"")
        not_found_diag = (1, b"No device found with udid %s.\n" % u, b"")
        info_ok = (0, read(self.phone(self.U, "info.txt")), b"")
        ioreg_ok = (0, read(self.phone(self.U, "ioreg_AppleSmartBattery.xml")), b"")
        gas_ok = (0, read(self.phone(self.U, "diag_GasGauge.xml")), b"")

        def lockdown(code, text):
            return ((255, b"", b"ERROR: Could not connect to lockdownd: %s (%d)\n" % (text.encode(), code)),
                    (1, b"ERROR: Could not connect to lockdownd, error code %d\n" % code, b""))

        table = {
            "no-usbmuxd": (not_found_info, not_found_diag, not_found_diag),
            "not-found": (not_found_info, not_found_diag, not_found_diag),
            "passcode": lockdown(-17, "Password protected") + (lockdown(-17, "")[1],),
            "denied": lockdown(-18, "User denied pairing") + (lockdown(-18, "")[1],),
            "pending": lockdown(-19, "Pairing dialog response pending") + (lockdown(-19, "")[1],),
            "invalid-hostid": lockdown(-21, "Invalid HostID") + (lockdown(-21, "")[1],),
            "mux-error": lockdown(-8, "Mux error") + (lockdown(-8, "")[1],),
            "lockdown=-37": lockdown(-37, "Find My iPhone/iPod/iPad protected") + (lockdown(-37, "")[1],),
            "lockdown=-256": lockdown(-256, "Unknown Error") + (lockdown(-256, "")[1],),
            "refused": ((0, b"", b""), ioreg_ok, gas_ok),
            "service-refused": (info_ok, (1, b"ERROR: Could not start diagnostics service!\n", b""),
                                (1, b"ERROR: Could not start diagnostics service!\n", b"")),
            "relay-connect": (info_ok, (1, b"ERROR: Could not connect to diagnostics_relay!\n", b""),
                              (1, b"ERROR: Could not connect to diagnostics_relay!\n", b"")),
            "relay-failure": (info_ok, (1, b"ERROR: Unable to retrieve IORegistry from device.\n", b""),
                              (1, b"ERROR: Unable to retrieve diagnostics from device.\n", b"")),
            "no-diagnostics": (info_ok, (1, b"", b""), (1, b"", b"")),
        }
        commands = (["ideviceinfo", "-u", self.U],
                    ["idevicediagnostics", "-u", self.U, "ioregentry", "AppleSmartBattery"],
                    ["idevicediagnostics", "-u", self.U, "diagnostics", "GasGauge"])
        for level in ("phone", "answer", "scenario"):
            for mode, expected in table.items():
                if level == "phone":
                    files = [self.phone(self.U, "fail")] * 3
                elif level == "answer":
                    files = [self.phone(self.U, n + ".fail") for n in
                             ("info.txt", "ioreg_AppleSmartBattery.xml", "diag_GasGauge.xml")]
                else:
                    files = [os.path.join(self.dir, "fail")] * 3
                for f, argv, exp in zip(files, commands, expected):
                    write(f, mode + "\n")
                    r = self.run_fake(argv)
                    self.assertEqual((r.returncode, r.stdout, r.stderr), exp, (level, mode, argv))
                    os.unlink(f)

    def test_device_list_failure(self):
        write(os.path.join(self.dir, "idevice_id.fail"), "no-usbmuxd")
        self.expect(["idevice_id", "-l"], 255, stderr=b"ERROR: Unable to retrieve device list!\n")
        write(os.path.join(self.dir, "idevice_id.fail"), "pending")  # not a failure idevice_id has
        self.expect(["idevice_id", "-l"], 0, ("%s\n%s\n%s\n" % (U12, UXR, U13)).encode())

    def test_refused_domain_still_warns_about_unknown_domain(self):
        write(self.phone(self.U, "fail"), "refused")
        self.expect(["ideviceinfo", "-u", self.U, "-q", "com.example.x"], 0,
                    stderr=b'WARNING: Sending query with unknown domain "com.example.x".\n')
        self.expect(["ideviceinfo", "-u", self.U, "-q", BATTERY], 0)
        self.expect(["ideviceinfo", "-u", self.U, "-k", "SerialNumber"], 0)

    def test_not_listed_wins_over_lockdown_failure(self):
        write(self.phone(U11, "fail"), "pending 1")
        self.expect(["ideviceinfo", "-u", U11], 255, b"ERROR: Device %s not found!\n" % U11.encode())
        self.assertFalse(os.path.exists(self.phone(U11, "fail.count")))

    def test_crash_before_everything_else(self):
        # `crash` / `crash=STATUS`: the program dies by SIGSEGV (here) before anything else, muxer or not.
        write(os.path.join(self.dir, "usbmuxd"), "stopped\n")
        write(os.path.join(self.dir, "idevice_id.fail"), "crash=0xC0000135 1")
        self.expect(["idevice_id", "-l"], -signal.SIGSEGV)
        self.expect(["idevice_id", "-l"], 255, stderr=b"ERROR: Unable to retrieve device list!\n")
        os.unlink(os.path.join(self.dir, "usbmuxd"))
        write(self.phone(U12, "fail"), "crash")
        self.expect(["ideviceinfo", "-u", U12], -signal.SIGSEGV)
        self.expect(["idevicediagnostics", "-u", U12, "diagnostics", "GasGauge"], -signal.SIGSEGV)
        self.expect(["ideviceinfo", "-u", UXR, "-k", "ProductType"], 0, b"iPhone11,8\n")
        self.assertEqual([c["argv"][0] for c in self.calls()],
                         ["idevice_id", "idevice_id", "ideviceinfo", "idevicediagnostics", "ideviceinfo"])
        for bad in ("crash=", "crash=0x", "crash=0x100000000", "crash=12z"):
            write(self.phone(U12, "fail"), bad)
            r = self.run_fake(["ideviceinfo", "-u", U12])
            self.assertEqual(r.returncode, 1, bad)
            self.assertIn(b"unknown failure mode", r.stderr)

    def test_bad_fail_files(self):
        for content in ("sleepy", "pending -1", "pending x", "pending 1 2", "lockdown=-99", "lockdown=x"):
            write(self.phone(self.U, "fail"), content)
            r = self.run_fake(["ideviceinfo", "-u", self.U])
            self.assertEqual((r.returncode, r.stdout), (1, b""), content)
            self.assertIn(b"fail", r.stderr, content)
        write(self.phone(self.U, "fail"), "  \n")  # empty: no failure
        self.expect(["ideviceinfo", "-u", self.U, "-k", "ProductType"], 0, b"iPhone14,2\n")


class FakesUsbmuxd(FakeCase):
    """The scenario's `usbmuxd` file: running (default), stopped, or run the way Debian's udev rule runs it."""

    def no_usbmuxd_answers(self):
        self.expect(["idevice_id", "-l"], 255, stderr=b"ERROR: Unable to retrieve device list!\n")
        self.expect(["idevice_id"], 255, stderr=b"ERROR: Unable to retrieve device list!\n")
        self.expect(["idevice_id", U12], 254, stderr=b"ERROR: No device with UDID %s attached.\n" % U12.encode())
        self.expect(["ideviceinfo", "-u", U12], 255, b"ERROR: Device %s not found!\n" % U12.encode())
        self.expect(["ideviceinfo", "-k", "ProductType"], 255, b"ERROR: No device found!\n")
        self.expect(["idevicediagnostics", "-u", U12, "diagnostics", "GasGauge"], 1,
                    b"No device found with udid %s.\n" % U12.encode())
        self.expect(["idevicediagnostics", "ioregentry", "AppleSmartBattery"], 1, b"No device found.\n")

    def test_stopped_running_and_bad_modes(self):
        path = os.path.join(self.dir, "usbmuxd")
        write(path, "stopped\n")
        self.no_usbmuxd_answers()
        # A stopped usbmuxd wins over counted failures, which stay unused.
        write(os.path.join(self.dir, "idevice_id.fail"), "no-usbmuxd 1")
        self.expect(["idevice_id", "-l"], 255, stderr=b"ERROR: Unable to retrieve device list!\n")
        self.assertFalse(os.path.exists(os.path.join(self.dir, "idevice_id.fail.count")))
        os.unlink(os.path.join(self.dir, "idevice_id.fail"))
        listed = ("%s\n%s\n%s\n" % (U12, UXR, U13)).encode()
        for mode in ("running", "  \n"):
            write(path, mode)
            self.expect(["idevice_id", "-l"], 0, listed)
            self.expect(["ideviceinfo", "-u", U12, "-k", "ProductType"], 0, b"iPhone13,2\n")
        write(path, "sometimes")
        r = self.run_fake(["idevice_id", "-l"])
        self.assertEqual((r.returncode, r.stdout), (1, b""))
        self.assertIn(b"usbmuxd", r.stderr)

    def test_udev_runs_it_while_a_phone_is_plugged(self):
        def helper(*argv):
            self.assertEqual(subprocess.run([os.path.join(FAKE, argv[0])] + list(argv[1:]),
                                            capture_output=True, timeout=LIMIT).returncode, 0)
        write(os.path.join(self.dir, "usbmuxd"), "udev")
        self.expect(["idevice_id", "-l"], 0, ("%s\n%s\n%s\n" % (U12, UXR, U13)).encode())
        helper("unplug", self.dir, UXR)
        helper("unplug", self.dir, U13)
        self.expect(["idevice_id", "-l"], 0, ("%s\n" % U12).encode())
        helper("unplug", self.dir, U12)  # the last one: udev stops usbmuxd
        self.no_usbmuxd_answers()
        helper("plug", self.dir, U12)  # plugged back: udev starts it
        self.expect(["idevice_id", "-l"], 0, ("%s\n" % U12).encode())
        self.expect(["ideviceinfo", "-u", U12, "-k", "ProductType"], 0, b"iPhone13,2\n")


class FakesCounters(FakeCase):
    def test_device_list_fails_three_times_then_answers(self):
        write(os.path.join(self.dir, "idevice_id.fail"), "no-usbmuxd 3\n")
        results = [self.run_fake(["idevice_id", "-l"]) for _ in range(5)]
        self.assertEqual([r.returncode for r in results], [255, 255, 255, 0, 0])
        self.assertEqual(results[0].stderr, b"ERROR: Unable to retrieve device list!\n")
        self.assertEqual(results[3].stdout, ("%s\n%s\n%s\n" % (U12, UXR, U13)).encode())
        self.assertEqual(read(os.path.join(self.dir, "idevice_id.fail.count")).strip(), b"3")
        os.unlink(os.path.join(self.dir, "idevice_id.fail.count"))  # start over
        self.assertEqual(self.run_fake(["idevice_id", "-l"]).returncode, 255)

    def test_count_is_shared_by_the_runs_it_applies_to(self):
        write(self.phone(U13, "fail"), "pending 2")
        # service-refused does not apply to ideviceinfo, pending applies to both programs
        r1 = self.run_fake(["idevicediagnostics", "-u", U13, "diagnostics", "GasGauge"])
        r2 = self.run_fake(["ideviceinfo", "-u", U13, "-k", "ProductType"])
        r3 = self.run_fake(["ideviceinfo", "-u", U13, "-k", "ProductType"])
        self.assertEqual((r1.returncode, r2.returncode, r3.returncode), (1, 255, 0))
        self.assertEqual(r3.stdout, b"iPhone14,2\n")

    def test_parallel_runs_consume_the_count_exactly(self):
        write(self.phone(U13, "info.txt.fail"), "passcode 5")
        results = []
        lock = threading.Lock()

        def one():
            r = self.run_fake(["ideviceinfo", "-u", U13])
            with lock:
                results.append(r.returncode)

        threads = [threading.Thread(target=one) for _ in range(12)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(sorted(results), [0] * 7 + [255] * 5)


class FakesUntrusted(FakeCase):
    scenario = "untrusted"

    def test_pending_until_marker_removed(self):
        pending = (255, b"", b"ERROR: Could not connect to lockdownd: Pairing dialog response pending (-19)\n")
        self.expect(["idevice_id", "-l"], 0, b"%s\n" % U13.encode())  # listed before it is trusted
        for _ in range(2):
            self.expect(["ideviceinfo", "-u", U13], *pending)
        self.expect(["idevicediagnostics", "-u", U13, "diagnostics", "GasGauge"], 1,
                    b"ERROR: Could not connect to lockdownd, error code -19\n")
        os.unlink(self.phone(U13, "fail"))
        self.expect(["ideviceinfo", "-u", U13], 0, read(self.phone(U13, "info.txt")))

    def test_pending_until_counter_runs_out(self):
        write(self.phone(U13, "fail"), "pending 1")
        self.assertEqual(self.run_fake(["ideviceinfo", "-u", U13]).returncode, 255)
        self.assertEqual(self.run_fake(["ideviceinfo", "-u", U13]).returncode, 0)


class FakesCallsLogAndDelays(FakeCase):
    def test_calls_log_lines(self):
        odd = 'quote" back\\ new\nline tab\t \u4e2d\u6587 \x01'
        self.run_fake(["idevice_id", "-l"])
        self.run_fake(["ideviceinfo", "-u", U13, "-k", odd])
        self.run_fake(["idevicediagnostics", "-x"])
        before = time.time()
        calls = self.calls()
        self.assertEqual([c["argv"] for c in calls],
                         [["idevice_id", "-l"], ["ideviceinfo", "-u", U13, "-k", odd], ["idevicediagnostics", "-x"]])
        for c in calls:
            self.assertLessEqual(abs(before - c["time"]), 60)
            self.assertIsInstance(c["pid"], int)
        with open(os.path.join(self.dir, "calls.log"), "rb") as f:
            self.assertEqual(len(f.read().split(b"\n")), 4)  # three lines, each ending in \n
        # bytes that are not UTF-8 are logged as U+FFFD (strict JSON readers refuse lone surrogates)
        # and echoed raw, as the real program does
        e = dict(os.environ, FAKE_IDEVICE_DIR=self.dir)
        r = subprocess.run([os.path.join(BIN, "ideviceinfo").encode(), b"-u", b"\xffX"], capture_output=True, env=e,
                           timeout=LIMIT)
        self.assertEqual((r.returncode, r.stdout), (255, b"ERROR: Device \xffX not found!\n"))
        self.assertEqual(self.calls()[-1]["argv"], ["ideviceinfo", "-u", "\ufffdX"])
        with open(os.path.join(self.dir, "calls.log"), "rb") as f:
            self.assertIn(b'"\\ufffdX"', f.read())

    def test_parallel_runs_never_mix_lines(self):
        procs = []
        e = dict(os.environ, FAKE_IDEVICE_DIR=self.dir)
        for i in range(24):
            procs.append(subprocess.Popen([os.path.join(BIN, "ideviceinfo"), "-u", U13, "-k", "K%d" % i],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=e))
        for p in procs:
            p.wait(timeout=LIMIT)
        keys = sorted(c["argv"][4] for c in self.calls())
        self.assertEqual(keys, sorted("K%d" % i for i in range(24)))

    def test_delays_add_up_and_run_is_logged_first(self):
        write(os.path.join(self.dir, "delay"), "0.2")
        write(self.phone(U13, "delay"), "0.1")
        write(self.phone(U13, "q_%s.txt.delay" % BATTERY), "0.3\n")
        start = time.monotonic()
        r = self.run_fake(["ideviceinfo", "-u", U13, "-q", BATTERY])
        took = time.monotonic() - start
        self.assertEqual(r.returncode, 0)
        self.assertGreaterEqual(took, 0.6)
        self.assertLess(took, LIMIT)
        # a long delay: the call shows in the log while the run still sleeps, and killing it is clean
        write(self.phone(U13, "info.txt.delay"), "600")
        e = dict(os.environ, FAKE_IDEVICE_DIR=self.dir)
        p = subprocess.Popen([os.path.join(BIN, "ideviceinfo"), "-u", U13], stdout=subprocess.PIPE, env=e)
        deadline = time.monotonic() + LIMIT
        while len(self.calls()) < 2 and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertEqual(self.calls()[-1]["argv"], ["ideviceinfo", "-u", U13])
        self.assertIsNone(p.poll())
        p.kill()
        p.communicate(timeout=LIMIT)

    def test_device_list_delay_and_bad_delay(self):
        write(os.path.join(self.dir, "idevice_id.delay"), "0.3")
        start = time.monotonic()
        self.assertEqual(self.run_fake(["idevice_id", "-l"]).returncode, 0)
        self.assertGreaterEqual(time.monotonic() - start, 0.3)
        for bad in ("soon", "-1", "nan", "inf"):
            write(os.path.join(self.dir, "delay"), bad)
            r = self.run_fake(["idevice_id", "-l"])
            self.assertEqual(r.returncode, 1, bad)
            self.assertIn(b"delay", r.stderr)


class FakesHelpers(FakeCase):
    def helper(self, *argv):
        return subprocess.run([os.path.join(FAKE, argv[0])] + list(argv[1:]), capture_output=True, timeout=LIMIT)

    def listed(self):
        return self.run_fake(["idevice_id", "-l"]).stdout.decode().split()

    def test_plug_and_unplug(self):
        self.assertEqual(self.helper("plug", self.dir, U11).returncode, 0)
        self.assertEqual(self.listed(), [U12, UXR, U13, U11])
        self.assertEqual(self.run_fake(["ideviceinfo", "-u", U11, "-k", "ProductType"]).stdout, b"iPhone12,1\n")
        self.assertEqual(self.helper("plug", self.dir, U11).returncode, 0)  # already listed
        self.assertEqual(self.listed(), [U12, UXR, U13, U11])
        self.assertEqual(self.helper("unplug", self.dir, UXR).returncode, 0)
        self.assertEqual(self.listed(), [U12, U13, U11])
        self.assertEqual(self.helper("unplug", self.dir, UXR).returncode, 0)  # not listed
        os.unlink(os.path.join(self.dir, "devices"))
        self.assertEqual(self.helper("plug", self.dir, U13).returncode, 0)
        self.assertEqual(read(os.path.join(self.dir, "devices")), b"%s\n" % U13.encode())
        self.assertEqual([n for n in os.listdir(self.dir) if ".tmp" in n], [])

    def test_parallel_plugs_lose_nothing(self):
        os.unlink(os.path.join(self.dir, "devices"))
        udids = ["00008110-%016X" % i for i in range(16)]
        procs = [subprocess.Popen([os.path.join(FAKE, "plug"), self.dir, u]) for u in udids]
        for p in procs:
            self.assertEqual(p.wait(timeout=LIMIT), 0)
        self.assertEqual(sorted(self.listed()), sorted(udids))

    def test_helper_errors(self):
        for argv in (("plug", self.dir), ("plug", self.dir, "bad udid"), ("plug", self.dir, "../x"),
                     ("unplug", os.path.join(self.tmp, "missing"), U13),
                     ("make-scenario", "no-such-scenario", os.path.join(self.tmp, "x")),
                     ("make-scenario", "demo", self.dir)):  # not empty
            r = self.helper(*argv)
            self.assertEqual(r.returncode, 1, argv)
            self.assertNotEqual(r.stderr, b"", argv)

    def test_make_scenario_copies_a_template(self):
        write(os.path.join(self.dir, "calls.log"), "x\n")
        write(os.path.join(self.dir, "idevice_id.fail.count"), "1\n")
        dest = os.path.join(self.tmp, "a", "b")
        r = self.helper("make-scenario", self.dir, dest)  # a folder path works as NAME too
        self.assertEqual((r.returncode, r.stdout), (0, dest.encode() + b"\n"))
        self.assertTrue(os.path.isfile(os.path.join(dest, "phones", U11, "info.txt")))
        self.assertFalse(os.path.exists(os.path.join(dest, "calls.log")))
        self.assertFalse(os.path.exists(os.path.join(dest, "idevice_id.fail.count")))
        empty = os.path.join(self.tmp, "empty")
        os.mkdir(empty)
        self.assertEqual(self.helper("make-scenario", "iphone12", empty).returncode, 0)
        self.assertEqual(read(os.path.join(empty, "devices")), b"%s\n" % U12.encode())


KEY_LINE = re.compile(rb"^( *)([^ :][^:]*?)(\[\d+\])?: (.*)$")


class FakesShippedPhones(unittest.TestCase):
    """The invented phones are consistent with themselves and shaped like the real output."""

    PHONES = {U12: "iphone12", UXR: "iphonexr", U13: "iphone13pro", U11: "demo"}

    def files(self, udid, scenario=None):
        return os.path.join(SCENARIOS, scenario or self.PHONES[udid], "phones", udid)

    def listing(self, path):
        out = {}
        for line in read(path).split(b"\n")[:-1]:
            m = KEY_LINE.match(line)
            self.assertIsNotNone(m, line)
            if not m.group(1):
                out[m.group(2).decode()] = m.group(4).decode()
        return out

    def test_phone_files_are_consistent(self):
        for udid in self.PHONES:
            d = self.files(udid)
            info = self.listing(os.path.join(d, "info.txt"))
            battery = self.listing(os.path.join(d, "q_%s.txt" % BATTERY))
            disk = self.listing(os.path.join(d, "q_%s.txt" % DISK))
            ioreg = plistlib.loads(read(os.path.join(d, "ioreg_AppleSmartBattery.xml")))["IORegistry"]
            gas = plistlib.loads(read(os.path.join(d, "diag_GasGauge.xml")))["GasGauge"]
            chip, ecid = udid.split("-")
            self.assertEqual(info["UniqueDeviceID"], udid)
            self.assertEqual(int(info["UniqueChipID"]), int(ecid, 16))
            self.assertEqual(int(info["ChipID"]), int(chip, 16))
            self.assertEqual(int(battery["BatteryCurrentCapacity"]), ioreg["CurrentCapacity"])
            self.assertEqual(battery["BatteryIsCharging"], "true" if ioreg["IsCharging"] else "false")
            self.assertEqual(battery["ExternalConnected"], "true" if ioreg["ExternalConnected"] else "false")
            self.assertEqual(battery["FullyCharged"], "true" if ioreg["FullyCharged"] else "false")
            self.assertEqual(gas["CycleCount"], ioreg["CycleCount"])
            self.assertEqual(gas["DesignCapacity"], ioreg["DesignCapacity"])
            self.assertEqual(int(disk["TotalDataCapacity"]) + int(disk["TotalSystemCapacity"]),
                             int(disk["TotalDiskCapacity"]))
            for k in ("InternationalMobileEquipmentIdentity", "InternationalMobileEquipmentIdentity2"):
                self.assertRegex(info[k], r"^\d{15}$")
            for name in ("ioreg_AppleSmartBattery.xml", "diag_GasGauge.xml"):
                data = read(os.path.join(d, name))
                self.assertTrue(data.endswith(b"</dict>\n</plist>\n\n"), name)
                self.assertNotIn(b"    ", data, name)  # TAB indentation only

    def test_demo_and_untrusted_phones_are_the_single_phone_ones(self):
        for udid, scenario in self.PHONES.items():
            if scenario == "demo":
                continue
            for name in os.listdir(self.files(udid)):
                if os.path.isfile(os.path.join(self.files(udid), name)):
                    self.assertEqual(read(os.path.join(self.files(udid, "demo"), name)),
                                     read(os.path.join(self.files(udid), name)), name)
        self.assertEqual(read(os.path.join(self.files(U13, "untrusted"), "info.txt")),
                         read(os.path.join(self.files(U13), "info.txt")))
        with open(os.path.join(SCENARIOS, "demo", "devices")) as f:
            self.assertEqual(f.read().split(), [U12, UXR, U13])


if __name__ == "__main__":
    unittest.main()
