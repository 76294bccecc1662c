"""The win_amd64 cross-build (scripts/windows-build.sh): what can be proved about the modules
without Windows. The modules are never run here.

The checks on the built files are skipped for each CPython version the script has not built for
(no cross-built files under build/win-cross/cpXY/); CI runs the script before the test suite.
"""

import importlib.util
import os
import pathlib
import shutil
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
SCRIPTS = ROOT / "scripts"
WORK = ROOT / "build" / "win-cross"
MODULES = ["t_srvprobe", "t_pathkit", "t_trace"]
TAGS = ["cp311", "cp312", "cp313"]  # scripts/windows-build.sh --version 3.11, 3.12, 3.13
OBJDUMP = "x86_64-w64-mingw32-objdump"


def dll(tag):
    return f"python{tag[2:]}.dll"


def load(name):
    path = SCRIPTS / f"{name}.py"
    if not path.exists():
        pytest.skip(f"{path} is not here (tests run away from the source tree)")
    if name in sys.modules:
        return sys.modules[name]
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module  # dataclasses look their module up there
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def check():
    return load("check_windows_build")


def built(path, script="windows-build.sh"):
    if os.name == "nt":
        pytest.skip("checks the cross-built files with MinGW's objdump, on the build machine")
    if not path.exists():
        tag = next(t for t in TAGS if t in path.parts)
        pytest.skip(f"no {path.relative_to(ROOT)}: run scripts/{script} --version 3.{tag[3:]} for it")
    if shutil.which(OBJDUMP) is None:
        pytest.skip(f"{OBJDUMP} is not installed (scripts/windows-build.sh installs it)")
    return path


@pytest.mark.parametrize("tag", TAGS)
@pytest.mark.parametrize("name", MODULES)
def test_module_exports_init_only_and_needs_system_dlls_only(check, tag, name):
    pyd = built(WORK / tag / "out" / f"{name}.{tag}-win_amd64.pyd")
    info, problems = check.problems(OBJDUMP, WORK / tag / f"python{tag[2:]}.def", pyd)
    assert problems == []
    assert info.exports == [f"PyInit_{name}"]
    assert dll(tag) in info.imports


@pytest.mark.parametrize("tag", TAGS)
def test_modules_take_only_what_the_interpreters_dll_exports(check, tag):
    # python.org's DLL, where scripts/windows-test.sh has set that interpreter up: the import
    # library comes from the headers of the same minor version, not always the same release
    python_dll = built(ROOT / "build" / "win-test" / tag / "python" / dll(tag), "windows-test.sh")
    for name in MODULES:
        assert check.dll_problems(OBJDUMP, python_dll, built(WORK / tag / "out" / f"{name}.{tag}-win_amd64.pyd")) == []


@pytest.mark.parametrize("tag", TAGS)
def test_wheel_is_tagged_and_recorded_for_win_amd64(check, tag):
    wheel = built(WORK / tag / "dist" / f"t_native-0.1.0-{tag}-{tag}-win_amd64.whl")
    assert check.wheel_problems(wheel, MODULES, tag) == []
    assert check.wheel_problems(wheel, MODULES, "cp399") != []


@pytest.mark.parametrize("python_dll, dll, allowed", [
    ("python311.dll", "python311.dll", True), ("python311.dll", "KERNEL32.dll", True),
    ("python311.dll", "msvcrt.dll", True), ("python311.dll", "WS2_32.dll", True),
    ("python311.dll", "api-ms-win-crt-runtime-l1-1-0.dll", True),
    ("python311.dll", "libstdc++-6.dll", False), ("python311.dll", "libgcc_s_seh-1.dll", False),
    ("python311.dll", "libwinpthread-1.dll", False), ("python311.dll", "python3.dll", False),
    ("python311.dll", "python312.dll", False), ("python311.dll", "vcruntime140.dll", False),
    ("python311.dll", "msvcp140.dll", False),
    ("python313.dll", "python313.dll", True), ("python313.dll", "PYTHON313.DLL", True),
    ("python313.dll", "python311.dll", False), ("python313.dll", "python313t.dll", False),
])
def test_dll_rule(check, python_dll, dll, allowed):
    assert check.allowed_dll(dll, python_dll) is allowed


# No C-runtime object crosses between the module's msvcrt.dll and the interpreter's Universal CRT.
@pytest.mark.parametrize("dll, name, crosses", [
    ("python311.dll", "PyErr_SetFromErrno", True), ("python311.dll", "PyErr_SetFromErrnoWithFilenameObject", True),
    ("python311.dll", "PyObject_Print", True), ("python311.dll", "PyRun_SimpleFileExFlags", True),
    ("python311.dll", "PyObject_AsFileDescriptor", True), ("python311.dll", "Py_DecodeLocale", True),
    ("python311.dll", "_Py_fstat_noraise", True), ("python311.dll", "PyOS_setsig", True),
    ("python311.dll", "PyErr_SetFromWindowsErr", False), ("python311.dll", "PyFile_WriteObject", False),
    ("python311.dll", "PyMem_Free", False), ("python311.dll", "PyUnicode_FromFormat", False),
    ("python313.dll", "PyErr_SetFromErrno", True), ("python313.dll", "PyObject_Print", True),
    ("python313.dll", "PyUnicode_FromFormat", False),
    ("msvcrt.dll", "_fileno", True), ("msvcrt.dll", "_get_osfhandle", True), ("msvcrt.dll", "setlocale", True),
    ("msvcrt.dll", "malloc", False), ("msvcrt.dll", "fwrite", False), ("msvcrt.dll", "_errno", False),
])
def test_crt_rule(check, dll, name, crosses):
    assert bool(check.crt_problems({dll: [name]})) is crosses


# The import library's .def file comes from these declarator shapes in the preprocessed headers.
@pytest.mark.parametrize("declaration, expected", [
    (" PyObject * PyLong_FromLong(long)", ("PyLong_FromLong", False)),
    (" void __attribute__((__noreturn__)) _Py_FatalErrorFunc(const char *func, const char *message)",
     ("_Py_FatalErrorFunc", False)),
    (" int __attribute__((__deprecated__)) Py_DebugFlag", ("Py_DebugFlag", True)),
    (" PyTypeObject PyLong_Type", ("PyLong_Type", True)),
    (" const unsigned int _Py_ctype_table[256]", ("_Py_ctype_table", True)),
    (" int (*PyOS_InputHook)(void)", ("PyOS_InputHook", True)),
    (" char *(*PyOS_ReadlineFunctionPointer)(FILE *, const char *, const char *)",
     ("PyOS_ReadlineFunctionPointer", True)),
    (" char* Py_GETENV(const char *name)", ("Py_GETENV", False)),  # declared with PyAPI_DATA, a function
])
def test_declarations_read_for_the_import_library(declaration, expected):
    assert load("python_dll_def").declared(declaration) == expected


@pytest.mark.parametrize("lines, expected", [
    (["#define PY_MAJOR_VERSION        3", "#define PY_MINOR_VERSION        11"], "python311.dll"),
    (["#define PY_MAJOR_VERSION\t3\r", "#define PY_MINOR_VERSION\t12\r"], "python312.dll"),  # as a Windows installation has them
    (["#define PY_MINOR_VERSION 13", "#define PY_MAJOR_VERSION 3", "#define PY_MICRO_VERSION 5"], "python313.dll"),
])
def test_the_import_library_names_the_dll_of_the_headers_version(tmp_path, lines, expected):
    (tmp_path / "patchlevel.h").write_bytes("\n".join(lines).encode() + b"\n")
    assert load("python_dll_def").dll_name(str(tmp_path)) == expected


@pytest.mark.parametrize("tag", TAGS)
def test_import_library_lists_what_the_modules_need(tag):
    definition = built(WORK / tag / f"python{tag[2:]}.def").read_text().splitlines()
    assert definition[:2] == [f"LIBRARY {dll(tag)}", "EXPORTS"]
    entries = {line.split()[0]: line.split()[1:] for line in definition[2:]}
    assert entries["PyLong_FromLong"] == [] and entries["_Py_NoneStruct"] == ["DATA"]
    # the Windows configuration's own (PyErr_SetFromWindowsErr); nothing that only a debug
    # interpreter exports; none of the C runtime's functions that MinGW's headers mark dllimport too
    assert "PyErr_SetFromWindowsErr" in entries and "PyExc_WindowsError" in entries
    assert not {"_Py_RefTotal", "_Py_NegativeRefcount"} & entries.keys()
    assert not {"memcpy_s", "sprintf_s", "_sys_errlist", "strerror_s"} & entries.keys()
