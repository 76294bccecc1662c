"""Checks on the cross-built Windows modules (scripts/windows-build.sh runs them; so does
tests/test_windows_build.py when the files are there).

    python3 scripts/check_windows_build.py OBJDUMP DEF_FILE MODULE.pyd...
    python3 scripts/check_windows_build.py --wheel WHEEL TAG MODULE_NAME...
    python3 scripts/check_windows_build.py --dll OBJDUMP PYTHON_DLL MODULE.pyd...

The interpreter's DLL (python3XY.dll, python311.dll for 3.11) is the one the .def file names
(LIBRARY). For each module, from its PE headers (objdump -p):
- the export table holds exactly PyInit_<name>;
- the DLLs it needs are that DLL and Windows system DLLs only (SYSTEM_DLLS);
- every symbol it takes from the DLL is in the import library's .def file, that is,
  declared by CPython's headers as exported by the DLL (the link with --no-undefined already
  refuses anything else; this names what is used);
- it is a 64-bit (x86-64) DLL;
- no C-runtime object crosses between the module's C runtime (msvcrt.dll, with MinGW-w64) and
  the interpreter's (the Universal CRT): it takes from the interpreter's DLL no function whose
  arguments or results are such objects (a FILE*, a file descriptor, errno, memory to free with
  free(), locale or signal state: CRT_CROSSING_API), and from msvcrt.dll no function that only
  makes sense with a descriptor or stream from elsewhere, or that sets the runtime's locale
  (CRT_FOREIGN_USE). Within itself the module may use its C runtime freely: the C++ library
  linked in allocates with msvcrt's malloc and writes to msvcrt's own stderr, never the
  interpreter's.
For the wheel: its name, its WHEEL tag (TAG: cp313 for CPython 3.13), a RECORD whose hashes and
sizes match every file, the three modules and their stub packages, the licence, and nothing else.
With --dll, against the interpreter's own DLL (python.org's, where the suite runs): every symbol
a module takes from it is in its export table (the import library comes from the headers of the
same minor version, whose patch release may be another).
Prints one summary line per module; exits non-zero with the reasons when a check fails.
"""

from __future__ import annotations

import base64
import csv
import hashlib
import io
import re
import subprocess
import zipfile
import sys
from dataclasses import dataclass, field
from pathlib import Path

# What a module may need besides the interpreter's DLL: DLLs every 64-bit Windows has. The C runtime
# is msvcrt.dll with Debian's MinGW-w64 (the Universal CRT's api-ms-win-crt-* and ucrtbase.dll
# are listed too, for a toolchain that targets it). No libstdc++-6.dll, libgcc_s_seh-1.dll or
# libwinpthread-1.dll: those are linked in.
SYSTEM_DLLS = frozenset(
    {"kernel32.dll", "user32.dll", "advapi32.dll", "ws2_32.dll", "shell32.dll", "ole32.dll",
     "oleaut32.dll", "ntdll.dll", "bcrypt.dll", "msvcrt.dll", "ucrtbase.dll"}
)
# The interpreter's DLL: python311.dll, python312.dll, ...
PYTHON_DLL = re.compile(r"python3\d+\.dll", re.I)

# The interpreter DLL's functions whose arguments or results belong to the C runtime the interpreter
# was built with: given one from msvcrt.dll, or handing one to it, they read or free the wrong
# runtime's object (another descriptor table, another heap, another errno, another locale).
CRT_CROSSING_API = re.compile(
    r"PyErr_SetFromErrno\w*"                          # reads the interpreter's errno
    r"|PyObject_Print|PyFile_FromFd|PyObject_AsFileDescriptor|Py_FdIsInteractive|PyOS_Readline"
    r"|PyRun_\w*File\w*|PyRun_Interactive\w*|PyParser_\w*File\w*|PyMarshal_\w*File\w*"  # FILE*
    r"|_?Py_[w]?fopen\w*|_Py_(read|write|dup|open\w*|fstat\w*|stat)"   # descriptors, struct stat
    r"|Py_DecodeLocale|Py_EncodeLocale|_Py_DecodeLocale\w*|_Py_EncodeLocale\w*"  # locale, free()
    r"|PyOS_setsig|PyOS_getsig"                          # signal handlers of one runtime
)
# msvcrt.dll's functions that work on a descriptor or stream that must come from elsewhere (the
# module opens none), or that change the module's runtime locale apart from the interpreter's.
CRT_FOREIGN_USE = frozenset({
    "_fdopen", "_wfdopen", "_fileno", "_get_osfhandle", "_open_osfhandle", "_write", "_lseek",
    "_lseeki64", "_dup", "_dup2", "_setmode", "_commit", "_fstat", "_fstat32", "_fstat64",
    "_fstati64", "_chsize", "_chsize_s", "_locking", "setlocale", "_wsetlocale", "_create_locale",
    "_configthreadlocale",
})


def crt_problems(imports: dict[str, list[str]]) -> list[str]:
    """What would let a C-runtime object cross between the module's runtime and the interpreter's."""
    found = []
    for dll, names in imports.items():
        if PYTHON_DLL.fullmatch(dll) and (bad := sorted(n for n in names if CRT_CROSSING_API.fullmatch(n))):
            found.append(f"takes from {dll} what passes C-runtime objects across runtimes: {bad}")
        if dll.lower() == "msvcrt.dll" and (bad := sorted(set(names) & CRT_FOREIGN_USE)):
            found.append(f"takes from msvcrt.dll what works on another runtime's descriptors or locale: {bad}")
    return found


def allowed_dll(name: str, python_dll: str) -> bool:
    low = name.lower()
    return low in SYSTEM_DLLS or low == python_dll.lower() or low.startswith("api-ms-win-crt-")


@dataclass
class PeInfo:
    machine: str = ""
    exports: list[str] = field(default_factory=list)
    imports: dict[str, list[str]] = field(default_factory=dict)


def pe_info(objdump: str, path: Path) -> PeInfo:
    text = subprocess.run([objdump, "-p", str(path)], check=True, capture_output=True, text=True).stdout
    info = PeInfo()
    if m := re.search(r"file format (\S+)", text):
        info.machine = m.group(1)
    section = None
    dll = None
    for line in text.splitlines():
        if line.startswith("The Import Tables"):
            section = "imports"
        elif line.startswith("The Export Tables"):
            section = "exports"
        elif line.startswith("The ") and "Table" in line:
            section = None
        elif section == "imports":
            if m := re.match(r"\s*DLL Name: (\S+)", line):
                dll = m.group(1)
                info.imports[dll] = []
            elif dll and (m := re.match(r"\t[0-9a-f]+\s+\d+\s+([A-Za-z_]\S*)\s*$", line)):
                info.imports[dll].append(m.group(1))
        elif section == "exports":
            if m := re.match(r"\s+\[\s*\d+\]\s+([A-Za-z_]\w*)\s*$", line):
                info.exports.append(m.group(1))
    return info


def def_library(def_file: Path) -> str:
    """The DLL a .def file describes (its LIBRARY line)."""
    for line in def_file.read_text().splitlines():
        if line.startswith("LIBRARY "):
            return line.split()[1]
    raise SystemExit(f"check_windows_build: no LIBRARY line in {def_file}")


def def_names(def_file: Path) -> set[str]:
    names = set()
    for line in def_file.read_text().splitlines():
        parts = line.split()
        if line.startswith((" ", "\t")) and parts:
            names.add(parts[0])
    return names


def module_name(path: Path) -> str:
    return path.name.split(".", 1)[0]


def problems(objdump: str, def_file: Path, path: Path) -> tuple[PeInfo, list[str]]:
    info = pe_info(objdump, path)
    name = module_name(path)
    python_dll = def_library(def_file)
    found = []
    if info.machine != "pei-x86-64":
        found.append(f"not a 64-bit PE image: {info.machine!r}")
    if info.exports != [f"PyInit_{name}"]:
        found.append(f"exports {info.exports}, expected exactly ['PyInit_{name}']")
    if bad := [d for d in info.imports if not allowed_dll(d, python_dll)]:
        found.append(f"needs DLLs that are neither {python_dll} nor Windows system DLLs: {bad}")
    python = next((v for k, v in info.imports.items() if k.lower() == python_dll.lower()), None)
    if python is None:
        found.append(f"does not import {python_dll}")
    elif missing := sorted(set(python) - def_names(def_file)):
        found.append(f"imports from {python_dll} what its headers do not declare exported: {missing}")
    found += crt_problems(info.imports)
    return info, found


def dll_problems(objdump: str, dll: Path, path: Path) -> list[str]:
    """What a module takes from the interpreter's DLL that the DLL does not export."""
    exported = set(pe_info(objdump, dll).exports)
    taken = next((v for k, v in pe_info(objdump, path).imports.items() if k.lower() == dll.name.lower()), None)
    if taken is None:
        return [f"does not import {dll.name}"]
    if missing := sorted(set(taken) - exported):
        return [f"takes from {dll.name} what it does not export: {missing}"]
    return []


DIST_INFO = "t_native-0.1.0.dist-info"


def wheel_problems(path: Path, modules: list[str], tag: str) -> list[str]:
    found = []
    wheel_name = f"t_native-0.1.0-{tag}-{tag}-win_amd64.whl"
    if path.name != wheel_name:
        found.append(f"named {path.name}, expected {wheel_name}")
    with zipfile.ZipFile(path) as z:
        names = [n for n in z.namelist() if not n.endswith("/")]
        try:
            wheel = z.read(f"{DIST_INFO}/WHEEL").decode()
            record = z.read(f"{DIST_INFO}/RECORD").decode()
            metadata = z.read(f"{DIST_INFO}/METADATA").decode()
        except KeyError as e:
            return found + [f"no {e.args[0]}"]
        fields = [tuple(line.split(": ", 1)) for line in wheel.splitlines() if ": " in line]
        if (tags := [f[1] for f in fields if f[0] == "Tag"]) != [f"{tag}-{tag}-win_amd64"]:
            found.append(f"WHEEL tags {tags}, expected only {tag}-{tag}-win_amd64")
        if ("Root-Is-Purelib", "false") not in fields:
            found.append("WHEEL does not say Root-Is-Purelib: false")
        head = dict(tuple(line.split(": ", 1)) for line in metadata.split("\n\n", 1)[0].splitlines() if ": " in line)
        if (head.get("Name"), head.get("Version")) != ("t-native", "0.1.0"):
            found.append(f"METADATA names {head.get('Name')} {head.get('Version')}")
        rows = {row[0]: row[1:] for row in csv.reader(io.StringIO(record)) if row}
        if set(rows) != set(names):
            found.append(f"RECORD and the archive differ: {sorted(set(rows) ^ set(names))}")
        for name in names:
            if name == f"{DIST_INFO}/RECORD" or name not in rows:
                continue
            data = z.read(name)
            digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
            if rows[name] != [f"sha256={digest}", str(len(data))]:
                found.append(f"RECORD entry of {name} does not match its contents")
    expected = {f"{DIST_INFO}/{f}" for f in ("METADATA", "WHEEL", "RECORD", "licenses/LICENSE")}
    for m in modules:
        expected |= {f"{m}.{tag}-win_amd64.pyd", f"{m}-stubs/__init__.pyi", f"{m}-stubs/py.typed"}
    if set(names) != expected:
        found.append(f"missing {sorted(expected - set(names))}, unexpected {sorted(set(names) - expected)}")
    return found


def main(argv: list[str]) -> int:
    if argv[:1] == ["--wheel"]:
        wheel, tag, *names = argv[1:]
        found = wheel_problems(Path(wheel), names, tag)
        for p in found:
            print(f"  FAIL {p}", file=sys.stderr)
        if not found:
            print(f"{Path(wheel).name}: {Path(wheel).stat().st_size} bytes; tag, RECORD and contents as expected")
        return 1 if found else 0
    if argv[:1] == ["--dll"]:
        objdump, dll, *modules = argv[1:]
        failed = False
        for m in map(Path, modules):
            for p in dll_problems(objdump, Path(dll), m):
                print(f"  FAIL {m.name}: {p}", file=sys.stderr)
                failed = True
        if not failed:
            print(f"{Path(dll).name} exports everything {', '.join(Path(m).name for m in modules)} take from it")
        return 1 if failed else 0
    objdump, def_file, *modules = argv
    if not modules:
        print("check_windows_build: no modules given", file=sys.stderr)
        return 2
    failed = False
    for m in map(Path, modules):
        info, found = problems(objdump, Path(def_file), m)
        dlls = ", ".join(f"{d} ({len(v)})" for d, v in info.imports.items())
        print(f"{m.name}: {m.stat().st_size} bytes; exports {', '.join(info.exports)}; DLLs (symbols): {dlls}")
        for p in found:
            print(f"  FAIL {p}", file=sys.stderr)
        failed |= bool(found)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
