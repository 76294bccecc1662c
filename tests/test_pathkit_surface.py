"""t_pathkit as a host sees it: namespace, signatures, packaging tests, entry-point test."""

import _thread
import enum
import inspect
import itertools
import os
import subprocess
import sys
import textwrap
import time
import types

import pytest

import t_pathkit

ALL = [
    "Auto_Mode", "getProjectPath", "get_temp_path", "is_nuitka_packaged", "is_pyinstaller_packaged",
    "print_file_tree", "copy_file_to", "isEntryPoint", "get_real_exe_dir",
]

GET_REAL_EXE_DIR_DOC = (
    "\n"
    "    获取 .exe 文件的真实目录（兼容 Nuitka 深度打包）\n"
    "    适用于所有情况，即使 m_sys.executable 被重定向\n"
    "\n"
    "    返回:\n"
    '        str: 规范化后的绝对路径（如 "C:\\Program Files\\MyApp"）\n'
    "    "
)
GET_TEMP_PATH_DOC = "\n    获取调用者脚本所在目录下的资源路径（兼容 PyInstaller、.pyd、.py 环境）\n    "
COPY_FILE_TO_DOC = (
    "\n"
    "    Copy a file with enforced forward slashes (`/`) for cross-platform compatibility.\n"
    "\n"
    "    Args:\n"
    "        becopyed_file_path: Source path (directory or file, must use `/`)\n"
    "        new_file_path: Destination path (directory or file, must use `/`)\n"
    "        cover: Overwrite if destination exists\n"
    "        file_name: Filename if paths are directories\n"
    "    "
)
GET_PROJECT_PATH_DOC = (
    "\n    获取项目路径（统一打包环境行为）\n\n    参数:\n        layer: 向上回溯的目录层数（0=不回溯）\n"
    "        auto: 自动检测模式（打包环境下强制禁用）\n\n    返回:\n        str: 规范化后的绝对路径\n"
    "        - 开发环境: 工程根目录\n        - 打包环境: .exe所在目录（考虑层级回溯）\n\n    异常:\n"
    "        ValueError: 如果layer是负数\n        RuntimeError: 如果路径解析失败\n    "
)

def docstring_as_compiled(text):
    """The __doc__ of a function whose docstring in the source reads `text`, as the running
    compiler makes it (from 3.13 it strips the indentation)."""
    scope = {}
    exec(f"def f():\n    {text!r}\n", scope)
    return scope["f"].__doc__


# name: (signature text, annotations in order, docstring as written in the source)
FUNCTIONS = {
    "isEntryPoint": ("()", {}, None),
    "get_real_exe_dir": ("() -> str", {"return": str}, GET_REAL_EXE_DIR_DOC),
    "get_temp_path": ("(relative_path='')", {}, GET_TEMP_PATH_DOC),
    "print_file_tree": ("(path)", {}, "打印文件树结构"),
    "is_nuitka_packaged": ("() -> bool", {"return": bool}, "检测是否为Nuitka打包环境"),
    "is_pyinstaller_packaged": ("() -> bool", {"return": bool}, "检测是否为PyInstaller打包环境"),
    "copy_file_to": (
        "(becopyed_file_path: str, new_file_path: str, cover: bool = False, file_name: str = None)",
        {"becopyed_file_path": str, "new_file_path": str, "cover": bool, "file_name": str},
        COPY_FILE_TO_DOC,
    ),
    "getProjectPath": (
        "(layer: int = 0, auto: t_pathkit.Auto_Mode = <Auto_Mode.highest: 3>) -> str",
        {"layer": int, "auto": t_pathkit.Auto_Mode, "return": str},
        GET_PROJECT_PATH_DOC,
    ),
    "is_executable": ("() -> bool", {"return": bool}, None),
    "is_dir_exists": ("(path: str) -> bool", {"path": str, "return": bool}, None),
    "is_file_exists": ("(path: str) -> bool", {"path": str, "return": bool}, None),
}


def run_script(path, *args, cwd=None):
    env = dict(os.environ, PYTHONIOENCODING="utf-8")
    env.pop("PYTHONSAFEPATH", None)  # the script imports a module beside it
    proc = subprocess.run([sys.executable, str(path), *args], cwd=cwd, env=env, capture_output=True,
                          text=True, encoding="utf-8")
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.splitlines()


# --- namespace ----------------------------------------------------------------------------

def test_namespace_in_binding_order():
    # in a fresh interpreter: tests here delete and restore attributes, which moves them last
    proc = subprocess.run([sys.executable, "-c", "import t_pathkit; print(*vars(t_pathkit))"],
                          env=dict(os.environ), capture_output=True, text=True)
    assert proc.stdout.split() == [
        "__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__",
        "__compiled__", "shutil", "os", "enum", "inspect", "pathlib", "__all__", "sys", "Auto_Mode",
        "isEntryPoint", "get_real_exe_dir", "get_temp_path", "print_file_tree", "is_nuitka_packaged",
        "is_pyinstaller_packaged", "copy_file_to", "getProjectPath", "is_executable", "is_dir_exists",
        "is_file_exists",
    ]
    assert t_pathkit.__doc__ is None
    for name in ("shutil", "os", "enum", "inspect", "pathlib", "sys"):
        assert getattr(t_pathkit, name) is sys.modules[name]


def test_all_and_star_import():
    assert type(t_pathkit.__all__) is list and t_pathkit.__all__ == ALL
    ns = {}
    exec("from t_pathkit import *", ns)
    assert sorted(set(ns) - {"__builtins__"}) == sorted(ALL)


def test_build_record_is_read_only():
    record = t_pathkit.__compiled__
    with pytest.raises((AttributeError, TypeError)):
        record.version = "x"


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_surface(name):
    fn = getattr(t_pathkit, name)
    signature, annotations, doc = FUNCTIONS[name]
    assert str(inspect.signature(fn)) == signature
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in inspect.signature(fn).parameters.values())
    assert list(fn.__annotations__.items()) == list(annotations.items())
    assert fn.__doc__ == docstring_as_compiled(doc)
    assert (fn.__name__, fn.__qualname__, fn.__module__) == (name, name, "t_pathkit")
    assert fn.__kwdefaults__ is None


def test_defaults_are_the_bound_objects():
    assert t_pathkit.getProjectPath.__defaults__[1] is t_pathkit.Auto_Mode.highest
    assert t_pathkit.getProjectPath.__defaults__ == (0, t_pathkit.Auto_Mode.highest)
    assert t_pathkit.copy_file_to.__defaults__ == (False, None)
    assert t_pathkit.get_temp_path.__defaults__ == ("",)
    assert t_pathkit.isEntryPoint.__defaults__ is None


def test_auto_mode_is_a_plain_enum():
    class Auto_Mode(enum.Enum):
        disable = 0
        normal = 1
        high = 2
        highest = 3

    native = t_pathkit.Auto_Mode
    assert type(native) is enum.EnumMeta and native.__bases__ == (enum.Enum,)
    assert (native.__module__, native.__qualname__, native.__doc__) == ("t_pathkit", "Auto_Mode", None)
    assert [(m.name, m.value) for m in native] == [(m.name, m.value) for m in Auto_Mode]
    assert list(vars(native)) == list(vars(Auto_Mode))
    assert native.normal != 1 and native(3) is native.highest


# --- packaging tests ----------------------------------------------------------------------

def test_is_nuitka_packaged_reads_only_the_module_namespace(monkeypatch):
    assert t_pathkit.is_nuitka_packaged() is True
    monkeypatch.delattr(t_pathkit, "__compiled__")
    import builtins
    monkeypatch.setattr(builtins, "__compiled__", True, raising=False)
    monkeypatch.setattr(sys.modules["__main__"], "__compiled__", True, raising=False)
    assert t_pathkit.is_nuitka_packaged() is False
    monkeypatch.setattr(t_pathkit, "__compiled__", None, raising=False)
    assert t_pathkit.is_nuitka_packaged() is True


MISSING = object()


@pytest.mark.parametrize("frozen, meipass, expected", [
    (MISSING, MISSING, False),
    (MISSING, "/unpacked", False),
    (True, MISSING, False),
    (True, "/unpacked", True),
    ("yes", None, True),
    ("", "/unpacked", ""),
    (0, "/unpacked", 0),
    (None, "/unpacked", None),
])
def test_is_pyinstaller_packaged(monkeypatch, frozen, meipass, expected):
    for name, value in (("frozen", frozen), ("_MEIPASS", meipass)):
        if value is MISSING:
            monkeypatch.delattr(sys, name, raising=False)
        else:
            monkeypatch.setattr(sys, name, value, raising=False)
    result = t_pathkit.is_pyinstaller_packaged()
    assert result is expected or (type(result) is type(expected) and result == expected)


@pytest.mark.parametrize("executable, expected", [
    (r"C:\Python311\python.exe", False),
    (r"C:\proj\.venv\Scripts\python.exe", False),
    (r"C:\Python311\pythonw.exe", True),
    (r"C:\Python311\python3.exe", True),
    (r"C:\PYTHON311\PYTHON.EXE", True),
    (r"C:\MyApp\app.exe", True),
    ("/usr/bin/python3", True),
    ("", True),
])
def test_is_executable(monkeypatch, executable, expected):
    monkeypatch.setattr(sys, "executable", executable)
    assert t_pathkit.is_executable() is expected


def test_is_executable_calls_a_str_subclass_own_endswith(monkeypatch):
    class Path(str):  # not an exact str: its own endswith answers, as for the Python code
        def endswith(self, suffix):
            return suffix == "python.exe"

    monkeypatch.setattr(sys, "executable", Path("/usr/bin/python3"))
    assert t_pathkit.is_executable() is False


def test_is_executable_without_executable(monkeypatch):
    monkeypatch.setattr(sys, "executable", None)
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'endswith'"):
        t_pathkit.is_executable()


# --- entry-point test ---------------------------------------------------------------------

ENTRY_POINT = ["True True True True True False False"]


def write_entry_point_scripts(tmp_path):
    """app.py, a started script, and helper.py, a module it imports; app.py prints what
    isEntryPoint says from each place."""
    (tmp_path / "helper.py").write_text(textwrap.dedent("""
        import t_pathkit
        at_import = t_pathkit.isEntryPoint()
        def check():
            return t_pathkit.isEntryPoint()
    """))
    (tmp_path / "app.py").write_text(textwrap.dedent("""
        import t_pathkit, helper
        def in_function():
            return t_pathkit.isEntryPoint()
        class InClassBody:
            value = t_pathkit.isEntryPoint()
        def generator():
            yield t_pathkit.isEntryPoint()
        print(t_pathkit.isEntryPoint(), in_function(), InClassBody.value, next(generator()),
              [t_pathkit.isEntryPoint() for _ in "x"][0], helper.at_import, helper.check())
    """))


def test_entry_point_in_a_started_script(tmp_path):
    write_entry_point_scripts(tmp_path)
    assert run_script(tmp_path / "app.py") == ENTRY_POINT
    # a relative argv[0] resolves to the same file
    assert run_script("app.py", cwd=tmp_path) == ENTRY_POINT


def test_entry_point_in_a_script_started_through_a_link(tmp_path, symlinks):
    write_entry_point_scripts(tmp_path)
    (tmp_path / "link.py").symlink_to(tmp_path / "app.py")
    assert run_script(tmp_path / "link.py") == ENTRY_POINT


def test_entry_point_without_main_file():
    # a command string: the __main__ globals have no __file__
    proc = subprocess.run([sys.executable, "-c", "import t_pathkit; print(t_pathkit.isEntryPoint())"],
                          env=dict(os.environ), capture_output=True, text=True)
    assert proc.stdout.split() == ["False"], proc.stderr


def run_as_main(code, file, name="__main__"):
    ns = {"__name__": name, "__file__": file, "t_pathkit": t_pathkit}
    exec(textwrap.dedent(code), ns)
    return ns


@pytest.mark.parametrize("name, file, expected", [
    ("__main__", "SCRIPT", True),
    ("__main__", "OTHER", False),
    ("helper", "SCRIPT", False),
])
def test_entry_point_looks_at_the_calling_frame(monkeypatch, tmp_path, name, file, expected):
    script, other = tmp_path / "app.py", tmp_path / "other.py"
    script.write_text("")
    monkeypatch.setattr(sys, "argv", [str(script)])
    ns = run_as_main("""
        top = t_pathkit.isEntryPoint()
        def call():
            return t_pathkit.isEntryPoint()
    """, str(script if file == "SCRIPT" else other), name)
    assert ns["top"] is expected
    # called from here, but the caller is the function that lives in those globals
    assert ns["call"]() is expected


def test_entry_point_errors(monkeypatch, tmp_path):
    monkeypatch.setattr(sys, "argv", [])
    with pytest.raises(IndexError):
        t_pathkit.isEntryPoint()
    monkeypatch.setattr(sys, "argv", [str(tmp_path / "app.py")])
    with pytest.raises(TypeError):
        run_as_main("t_pathkit.isEntryPoint()", None)


def test_entry_point_without_any_python_frame(monkeypatch):
    # A thread started on a builtin runs no Python code: the call comes from native code only.
    hooked = []
    monkeypatch.setattr(sys, "unraisablehook", hooked.append)
    results = []
    _thread.start_new_thread(results.extend, (itertools.starmap(t_pathkit.isEntryPoint, [()]),))
    deadline = time.monotonic() + 10
    while not hooked and time.monotonic() < deadline:
        time.sleep(0.01)
    assert results == []
    assert type(hooked[0].exc_value) is AttributeError
    assert str(hooked[0].exc_value) == "'NoneType' object has no attribute 'f_globals'"


def test_entry_point_uses_the_module_inspect(monkeypatch, tmp_path):
    script = tmp_path / "app.py"
    monkeypatch.setattr(sys, "argv", [str(script)])
    caller = types.SimpleNamespace(f_globals={"__name__": "__main__", "__file__": str(script)})
    fake = types.SimpleNamespace(currentframe=lambda: types.SimpleNamespace(f_back=caller))
    monkeypatch.setattr(t_pathkit, "inspect", fake)
    assert t_pathkit.isEntryPoint() is True
    fake.currentframe = lambda: None
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'f_back'"):
        t_pathkit.isEntryPoint()
    monkeypatch.delattr(t_pathkit, "inspect")
    with pytest.raises(NameError, match="name 'inspect' is not defined"):
        t_pathkit.isEntryPoint()


def test_direct_modules_ignore_rebinding(monkeypatch, tmp_path):
    for name in ("sys", "os"):
        monkeypatch.setattr(t_pathkit, name, None)
    monkeypatch.setattr(sys, "executable", "python.exe")
    assert t_pathkit.is_executable() is False
    assert t_pathkit.is_dir_exists(str(tmp_path)) is True
