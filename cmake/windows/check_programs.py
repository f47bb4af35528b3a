#!/usr/bin/python3 -S
"""Checks built Windows programs from the build machine's side.

Usage: check_programs.py imports OBJDUMP PROGRAM...   every DLL the programs import is one that Windows
                                                     always loads from System32 (a KnownDLL, an API set or
                                                     ntdll), never a file beside the program
       check_programs.py manifest PROGRAM...          each program carries the application manifest
                                                     (resource 1 of type RT_MANIFEST): Windows 10, long paths
Exits 1 naming every program that fails, 2 on bad usage.
"""

import struct
import subprocess
import sys

DEADLINE_S = 120
# HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\KnownDLLs of Windows 10 and 11, and the DLLs the
# loader maps itself.
KNOWN = {
    "advapi32.dll", "clbcatq.dll", "combase.dll", "comdlg32.dll", "coml2.dll", "difxapi.dll", "gdi32.dll",
    "gdiplus.dll", "imagehlp.dll", "imm32.dll", "kernel32.dll", "msctf.dll", "msvcrt.dll", "normaliz.dll",
    "nsi.dll", "ole32.dll", "oleaut32.dll", "psapi.dll", "rpcrt4.dll", "sechost.dll", "setupapi.dll",
    "shcore.dll", "shell32.dll", "shlwapi.dll", "user32.dll", "wldap32.dll", "ws2_32.dll", "ntdll.dll",
    "kernelbase.dll",
}
RT_MANIFEST = 24


def imports(objdump, program):
    r = subprocess.run([objdump, "-p", program], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=DEADLINE_S)
    if r.returncode != 0:
        raise SystemExit("%s: objdump failed: %s" % (program, r.stderr.decode("utf-8", "replace").strip()))
    names = []
    for line in r.stdout.decode("utf-8", "replace").splitlines():
        line = line.strip()
        if line.startswith("DLL Name:"):
            names.append(line[len("DLL Name:"):].strip())
    return names


def resource(program, rtype, rid):
    """The bytes of resource rid of type rtype (any language), or None."""
    with open(program, "rb") as f:
        data = f.read()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        return None
    sections, opt_size = struct.unpack_from("<H", data, pe + 6)[0], struct.unpack_from("<H", data, pe + 20)[0]
    opt = pe + 24
    magic = struct.unpack_from("<H", data, opt)[0]
    dirs = opt + (112 if magic == 0x20B else 96)
    rsrc_rva, rsrc_size = struct.unpack_from("<II", data, dirs + 2 * 8)
    if rsrc_rva == 0:
        return None
    table = opt + opt_size

    def offset(rva):
        for i in range(sections):
            s = table + 40 * i
            vsize, vaddr, rawsize, rawptr = struct.unpack_from("<IIII", data, s + 8)
            if vaddr <= rva < vaddr + max(vsize, rawsize):
                return rawptr + rva - vaddr
        raise ValueError("RVA outside every section")

    base = offset(rsrc_rva)

    def entries(at):
        named, ids = struct.unpack_from("<HH", data, base + at + 12)
        for i in range(named + ids):
            ident, target = struct.unpack_from("<II", data, base + at + 16 + 8 * i)
            yield ident, target

    for ident, target in entries(0):
        if ident != rtype or not target & 0x80000000:
            continue
        for ident2, target2 in entries(target & 0x7FFFFFFF):
            if ident2 != rid or not target2 & 0x80000000:
                continue
            for _lang, leaf in entries(target2 & 0x7FFFFFFF):
                rva, size = struct.unpack_from("<II", data, base + leaf)
                at = offset(rva)
                return data[at:at + size]
    return None


def main(argv):
    if len(argv) < 3 or argv[1] not in ("imports", "manifest") or (argv[1] == "imports" and len(argv) < 4):
        sys.stderr.write(__doc__)
        return 2
    failures = []
    if argv[1] == "imports":
        for program in argv[3:]:
            bad = [n for n in imports(argv[2], program)
                   if n.lower() not in KNOWN and not n.lower().startswith(("api-ms-win-", "ext-ms-win-"))]
            if bad:
                failures.append("%s imports DLLs the system would look for beside it: %s" % (program, ", ".join(bad)))
    else:
        for program in argv[2:]:
            m = resource(program, RT_MANIFEST, 1)
            if m is None:
                failures.append("%s: no application manifest (resource 1 of type RT_MANIFEST)" % program)
                continue
            text = m.decode("utf-8", "replace")
            for needed in ('<longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true',
                           '<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>'):
                if needed not in text:
                    failures.append("%s: the manifest lacks %s" % (program, needed))
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
