"""Module-definition (.def) file for python3XY.dll, from CPython's own Windows headers.

    python3 scripts/python_dll_def.py CC INCLUDE_DIR OUT.def [-- extra compiler flags]

The headers mark everything the DLL exports with PyAPI_FUNC / PyAPI_DATA, which an extension
build expands to __declspec(dllimport). The public headers are run through the cross compiler's
preprocessor with the flags of the real build (so a declaration that only exists in another
configuration, a debug build's for instance, is left out), and every declaration carrying
dllimport is written to the .def file: functions by name, data with DATA (imported through
__imp_<name> only, as the DLL's data must be). An import library made from this file lets a
module link only against what the headers declare as the DLL's own. The DLL's name follows the
headers' version (patchlevel.h): python313.dll for 3.13's.
"""

from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path

# The public headers an extension may include; Python.h brings in the rest.
HEADERS = ["Python.h", "frameobject.h", "marshal.h", "structmember.h"]

IMPORT = re.compile(r"__attribute__\s*\(\(\s*dllimport\s*\)\)|__declspec\s*\(\s*dllimport\s*\)")
IDENT = re.compile(r"[A-Za-z_]\w*")
LINE_MARKER = re.compile(r'# \d+ "([^"]*)"')
NOISE = re.compile(r"\b(?:__attribute__|__declspec|__asm__|__asm)\s*\(")
VERSION = re.compile(r"^#define\s+PY_(MAJOR|MINOR)_VERSION\s+(\d+)\s*$", re.M)


def strip_groups(text: str) -> str:
    """Removes __attribute__((...)), __declspec(...) and asm labels, with their balanced parens."""
    out, pos = [], 0
    while m := NOISE.search(text, pos):
        out.append(text[pos : m.start()])
        depth, i = 1, m.end()
        while depth and i < len(text):
            depth += {"(": 1, ")": -1}.get(text[i], 0)
            i += 1
        pos = i
    out.append(text[pos:])
    return "".join(out)


def declaration_end(text: str, start: int) -> int:
    depth = 0
    for i in range(start, len(text)):
        c = text[i]
        if c in "([":
            depth += 1
        elif c in ")]":
            depth -= 1
        elif c in ";{" and depth == 0:
            return i
    raise ValueError(f"unterminated declaration at {text[start:start + 80]!r}")


def declared(decl: str) -> tuple[str, bool]:
    """(name, is_data) of one declaration that follows a dllimport mark."""
    body = strip_groups(decl).strip()
    paren = body.find("(")
    if paren < 0:  # data: `type name;` or `type name[N];`
        head = body.split("[", 1)[0]
        return IDENT.findall(head)[-1], True
    inner = body[paren + 1 :].lstrip()
    if inner.startswith("*"):  # data holding a function pointer: `type (*name)(args);`
        return IDENT.match(inner.lstrip("* ")).group(0), True
    return IDENT.findall(body[:paren])[-1], False


def dll_name(include: str) -> str:
    """python3XY.dll, for the version the headers' patchlevel.h says."""
    found = dict(VERSION.findall((Path(include) / "patchlevel.h").read_text()))
    return f"python{found['MAJOR']}{found['MINOR']}.dll"


def main(argv: list[str]) -> int:
    cc, include, out, *rest = argv
    flags = rest[1:] if rest[:1] == ["--"] else rest
    source = "".join(f"#include <{h}>\n" for h in HEADERS)
    # Nothing may be left defined that only a core or debug build has.
    source += "#if defined(Py_DEBUG) || defined(Py_BUILD_CORE) || defined(Py_LIMITED_API)\n#error unexpected configuration\n#endif\n"
    pre = subprocess.run([cc, "-E", "-x", "c", *flags, "-I", include, "-"], input=source, text=True,
                         capture_output=True)
    if pre.returncode:
        sys.stderr.write(pre.stderr)
        return 1
    # Only what CPython's headers declare: the compiler's own headers mark the C runtime's
    # functions (memcpy_s, sprintf_s, ...) dllimport as well, and those are not the interpreter's.
    root = str(Path(include).resolve())
    kept, ours = [], False
    for line in pre.stdout.splitlines():
        if m := LINE_MARKER.match(line):
            ours = str(Path(m.group(1)).resolve()).startswith(root + "/") or m.group(1) == "<stdin>"
        elif ours:
            kept.append(line)
    text = "\n".join(kept)

    funcs: set[str] = set()
    data: set[str] = set()
    for m in IMPORT.finditer(text):
        # By the declarator's shape, not by PyAPI_FUNC versus PyAPI_DATA: the headers declare
        # at least one function (Py_GETENV) with PyAPI_DATA, and the DLL exports it as code.
        name, is_data = declared(text[m.end() : declaration_end(text, m.end())])
        (data if is_data else funcs).add(name)
    if both := funcs & data:
        raise SystemExit(f"python_dll_def: declared as function and as data: {sorted(both)}")
    if len(funcs) < 1000 or not {"PyLong_FromLong", "Py_BuildValue"} <= funcs or "PyLong_Type" not in data:
        raise SystemExit(f"python_dll_def: implausible result ({len(funcs)} functions, {len(data)} data)")

    lines = [f"LIBRARY {dll_name(include)}", "EXPORTS"]
    lines += [f"    {n}" for n in sorted(funcs)]
    lines += [f"    {n} DATA" for n in sorted(data)]
    Path(out).write_text("\n".join(lines) + "\n")
    print(f"{out}: {len(funcs)} functions, {len(data)} data")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
