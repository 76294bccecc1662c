"""t_pathkit: executable directory, resource paths beside the caller, project root discovery."""

import _thread
import inspect
import os
import pathlib
import subprocess
import sys
import textwrap
import time
import types

import pytest

import t_pathkit

Auto_Mode = t_pathkit.Auto_Mode
HERE = os.path.dirname(os.path.abspath(__file__))
MARKERS = ("pyproject.toml", ".git", "requirements.txt", ".idea", ".venv", ".vscode")


def run_script(path, cwd=None):
    # not a bundle unpacked below TEMP, wherever the scratch directory lies (on Windows, in TEMP)
    env = {k: v for k, v in os.environ.items() if k.upper() != "TEMP"}
    env["PYTHONIOENCODING"] = "utf-8"
    proc = subprocess.run([sys.executable, str(path)], cwd=cwd, env=env, capture_output=True, text=True,
                          encoding="utf-8")
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.splitlines()


def make_tree(base, entries):
    """Paths ending in "/" are directories, the others empty files."""
    for entry in entries:
        target = base / entry
        if entry.endswith("/"):
            target.mkdir(parents=True, exist_ok=True)
        else:
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_text("")
    return base


@pytest.fixture
def app(tmp_path, monkeypatch):
    """A started program app/app.exe outside the temp directory, which is tmp/temp."""
    make_tree(tmp_path, ["app/app.exe", "temp/"])
    exe = tmp_path / "app" / "app.exe"
    monkeypatch.setattr(sys, "argv", [str(exe)])
    monkeypatch.setenv("TEMP", str(tmp_path / "temp"))
    return exe


# --- get_real_exe_dir ---------------------------------------------------------------------

def test_exe_path_is_the_started_file_itself(app):
    assert t_pathkit.get_real_exe_dir() == str(app)


def test_exe_path_relative_and_empty_argv0(app, monkeypatch):
    monkeypatch.chdir(app.parent.parent)
    monkeypatch.setattr(sys, "argv", [os.path.join("app", ".", "app.exe")])
    assert t_pathkit.get_real_exe_dir() == str(app)
    monkeypatch.setattr(sys, "argv", [""])
    assert t_pathkit.get_real_exe_dir() == str(app.parent.parent)


def test_exe_path_resolves_links(app, tmp_path, monkeypatch, symlinks):
    link = tmp_path / "link.exe"
    link.symlink_to(app)
    monkeypatch.setattr(sys, "argv", [str(link)])
    assert t_pathkit.get_real_exe_dir() == str(app)


def test_exe_path_missing(app, monkeypatch):
    monkeypatch.chdir(app.parent)
    monkeypatch.setattr(sys, "argv", ["-c"])
    with pytest.raises(RuntimeError) as info:
        t_pathkit.get_real_exe_dir()
    assert str(info.value) == "无法定位 .exe 真实路径: " + os.path.join(os.path.realpath(app.parent), "-c")


@pytest.mark.parametrize("where", ["temp/app.exe", "temp/a/b/c/app.exe"])
@pytest.mark.parametrize("trailing_sep", [False, True])
def test_exe_inside_temp_gives_the_temp_directory(tmp_path, monkeypatch, where, trailing_sep):
    make_tree(tmp_path, [where])
    temp = str(tmp_path / "temp")
    monkeypatch.setenv("TEMP", temp + os.sep if trailing_sep else temp)
    monkeypatch.setattr(sys, "argv", [str(tmp_path / where)])
    assert t_pathkit.get_real_exe_dir() == temp
    # the packaged branch climbs one level from there
    assert t_pathkit.getProjectPath() == str(tmp_path)


def test_temp_prefix_is_a_plain_text_test(app, monkeypatch):
    # a TEMP that differs only in letter case, or is a mere text prefix of a directory, does not match
    monkeypatch.setenv("TEMP", str(app.parent).upper())
    assert t_pathkit.get_real_exe_dir() == str(app)
    monkeypatch.setenv("TEMP", str(app.parent)[:-1])
    assert t_pathkit.get_real_exe_dir() == str(app)


@pytest.mark.parametrize("temp", [None, ""])
def test_no_temp_means_no_temp_rule(app, monkeypatch, temp):
    if temp is None:
        monkeypatch.delenv("TEMP")
    else:
        monkeypatch.setenv("TEMP", temp)
    assert t_pathkit.get_real_exe_dir() == str(app)


def test_temp_at_a_root_stops_at_the_root(app, monkeypatch):
    root = app.anchor
    monkeypatch.setenv("TEMP", root)
    assert t_pathkit.get_real_exe_dir() == os.path.normpath(root)


def test_exe_path_needs_argv(monkeypatch):
    monkeypatch.setattr(sys, "argv", [])
    with pytest.raises(IndexError):
        t_pathkit.get_real_exe_dir()


# --- get_temp_path ------------------------------------------------------------------------

@pytest.mark.parametrize("relative, expected", [
    ("", HERE),
    ("data/a.txt", os.path.join(HERE, "data", "a.txt")),
    (os.path.join("x", "..", "..", "y"), os.path.join(os.path.dirname(HERE), "y")),
    (os.path.abspath(os.path.join(os.sep, "abs", ".", "file")), os.path.join(os.path.abspath(os.sep), "abs", "file")),
])
def test_resource_beside_the_calling_file(relative, expected):
    assert t_pathkit.get_temp_path(relative) == expected


def test_resource_from_scripts_elsewhere(tmp_path):
    make_tree(tmp_path, ["lib/", "sub/"])
    (tmp_path / "lib" / "helper.py").write_text(textwrap.dedent("""
        import t_pathkit
        def where():
            return t_pathkit.get_temp_path("res.txt")
    """))
    (tmp_path / "sub" / "app.py").write_text(textwrap.dedent("""
        import sys, os, t_pathkit
        sys.path.insert(0, os.path.join(os.getcwd(), "lib"))
        import helper
        print(t_pathkit.get_temp_path())
        print(t_pathkit.get_temp_path("res.txt"))
        print(helper.where())
    """))
    # started by a relative path: the caller's directory is made absolute against the cwd
    assert run_script(os.path.join("sub", "app.py"), cwd=tmp_path) == [
        str(tmp_path / "sub"), str(tmp_path / "sub" / "res.txt"), str(tmp_path / "lib" / "res.txt")]


def test_resource_in_a_bundle(monkeypatch, tmp_path):
    monkeypatch.setattr(sys, "frozen", True, raising=False)
    monkeypatch.setattr(sys, "_MEIPASS", str(tmp_path / "unpacked"), raising=False)
    assert t_pathkit.get_temp_path(os.path.join("a", "..", "b")) == str(tmp_path / "unpacked" / "b")


def test_resource_errors_become_runtime_errors(monkeypatch):
    with pytest.raises(RuntimeError) as info:
        t_pathkit.get_temp_path(None)
    with pytest.raises(TypeError) as expected:
        os.path.join(HERE, None)
    assert str(info.value) == "Failed to determine resource path: " + str(expected.value)
    cause = info.value.__cause__
    assert type(cause) is TypeError and info.value.__context__ is cause and info.value.__suppress_context__

    monkeypatch.setattr(sys, "frozen", 1, raising=False)
    monkeypatch.delattr(sys, "_MEIPASS", raising=False)
    with pytest.raises(RuntimeError) as info:
        t_pathkit.get_temp_path()
    assert str(info.value) == "Failed to determine resource path: module 'sys' has no attribute '_MEIPASS'"
    assert type(info.value.__cause__) is AttributeError


class ShownText(str):
    def __format__(self, spec):
        return "its own format"


class OddError(Exception):
    def __str__(self):
        return ShownText("odd")


def test_resource_error_text_is_formatted_as_the_f_string_does(monkeypatch):
    # f"...: {str(e)}": the text str(e) gives is formatted in turn (a str subclass its own way)
    from twins import t_pathkit as twin

    def join(*parts):
        raise OddError()

    monkeypatch.setattr(sys, "frozen", True, raising=False)
    monkeypatch.setattr(sys, "_MEIPASS", HERE, raising=False)
    texts = []
    for module in (t_pathkit, twin):
        real_join, os.path.join = os.path.join, join  # (only for the call: pytest itself joins paths)
        try:
            module.get_temp_path("x")
        except RuntimeError as e:
            texts.append(str(e))
        finally:
            os.path.join = real_join
    assert texts == 2 * ["Failed to determine resource path: its own format"]


def test_resource_path_reads_what_inspect_stack_reads(monkeypatch):
    # The caller's record as inspect.stack() makes it: a name missing from inspect's namespace is
    # looked for in that function's own builtins (fixed when it was made), whatever object
    # inspect's __builtins__ is now; the NameError is the one stack() itself raises.
    real = inspect.getsourcefile
    monkeypatch.setitem(vars(inspect), "__builtins__", object())
    del inspect.getsourcefile
    try:
        expected = failure_of(inspect.stack)
        got = failure_of(t_pathkit.get_temp_path, "x")
    finally:
        inspect.getsourcefile = real
    assert expected[0] is NameError
    assert got == (RuntimeError, "Failed to determine resource path: " + expected[1])


def failure_of(fn, *args):
    try:
        fn(*args)
    except Exception as e:
        return type(e), str(e)
    return None


def test_resource_falls_back_to_the_module_directory(monkeypatch):
    module_dir = os.path.dirname(os.path.abspath(t_pathkit.__file__))
    monkeypatch.setattr(t_pathkit, "inspect", types.SimpleNamespace(stack=lambda: ["only our own record"]))
    assert t_pathkit.get_temp_path("x") == os.path.join(module_dir, "x")
    # the fallback failing too is reported like any other error, with its own context kept
    monkeypatch.delattr(t_pathkit, "__file__")
    with pytest.raises(RuntimeError, match="^Failed to determine resource path: name '__file__' is not defined$") as info:
        t_pathkit.get_temp_path()
    assert type(info.value.__cause__) is NameError
    assert type(info.value.__cause__.__context__) is IndexError


def test_resource_without_any_python_frame():
    # called from native code only: there is no caller record, so the module's directory is used
    results = []
    _thread.start_new_thread(results.extend, (map(t_pathkit.get_temp_path, ["x"]),))
    deadline = time.monotonic() + 10
    while not results and time.monotonic() < deadline:
        time.sleep(0.01)
    assert results == [os.path.join(os.path.dirname(os.path.abspath(t_pathkit.__file__)), "x")]


@pytest.mark.parametrize("name", ["inspect", "pathlib"])
def test_resource_with_a_module_name_deleted(monkeypatch, name):
    monkeypatch.delattr(t_pathkit, name)
    with pytest.raises(RuntimeError, match=f"^Failed to determine resource path: name '{name}' is not defined$"):
        t_pathkit.get_temp_path()


def test_keyboard_interrupt_is_not_converted(monkeypatch):
    def interrupted():
        raise KeyboardInterrupt
    monkeypatch.setattr(t_pathkit, "inspect", types.SimpleNamespace(stack=interrupted))
    with pytest.raises(KeyboardInterrupt):
        t_pathkit.get_temp_path()


# --- getProjectPath: packaged branch --------------------------------------------------------

def test_packaged_branch_is_taken_as_imported(app):
    assert t_pathkit.getProjectPath() == str(app.parent)
    assert t_pathkit.getProjectPath(1, auto=Auto_Mode.disable) == str(app.parent.parent)
    assert t_pathkit.getProjectPath(10_000, 42) == app.anchor
    assert t_pathkit.getProjectPath(layer=True) == str(app.parent.parent)


def test_packaged_branch_looks_names_up_per_call(app, monkeypatch):
    fake_exe = os.path.join(str(app.parent), "deep", "x.exe")
    monkeypatch.setattr(t_pathkit, "get_real_exe_dir", lambda: fake_exe)
    assert t_pathkit.getProjectPath() == os.path.join(str(app.parent), "deep")
    monkeypatch.setattr(t_pathkit, "is_nuitka_packaged", lambda: False)
    monkeypatch.setattr(t_pathkit, "is_pyinstaller_packaged", lambda: 1)
    assert t_pathkit.getProjectPath() == os.path.join(str(app.parent), "deep")
    monkeypatch.delattr(t_pathkit, "get_real_exe_dir")
    with pytest.raises(NameError, match="name 'get_real_exe_dir' is not defined"):
        t_pathkit.getProjectPath()


def test_negative_layer_is_refused_before_anything_is_read(monkeypatch):
    monkeypatch.setattr(sys, "argv", [])
    monkeypatch.delattr(t_pathkit, "is_pyinstaller_packaged")
    with pytest.raises(ValueError, match="^layer参数不能为负数$"):
        t_pathkit.getProjectPath(-1)


def test_layer_that_is_not_an_integer(app, monkeypatch):
    with pytest.raises(TypeError, match="'<' not supported"):
        t_pathkit.getProjectPath("1")
    calls = []
    monkeypatch.setattr(t_pathkit, "get_real_exe_dir", lambda: calls.append(1) or str(app))
    with pytest.raises(TypeError, match="'float' object cannot be interpreted as an integer"):
        t_pathkit.getProjectPath(1.5)
    assert calls == [1]  # the climb fails only after the base directory was found


# --- getProjectPath: source branch ----------------------------------------------------------

@pytest.fixture
def source(monkeypatch, tmp_path):
    """Source branch with the main module's file set per test; returns a function to place it."""
    monkeypatch.setattr(t_pathkit, "is_nuitka_packaged", lambda: False)
    monkeypatch.delattr(sys, "frozen", raising=False)
    main = types.ModuleType("__main__")
    monkeypatch.setitem(sys.modules, "__main__", main)

    def place(relative_script):
        main.__file__ = str(tmp_path / relative_script)
        return tmp_path
    return place


def ancestors_without_markers(path):
    for directory in pathlib.Path(path).parents:
        if any((directory / m).exists() for m in MARKERS):
            pytest.skip(f"markers above the temporary directory ({directory})")


@pytest.mark.parametrize("tree, auto, layer, expected", [
    (["proj/pyproject.toml", "proj/src/"], Auto_Mode.normal, 0, "proj"),
    (["proj/pyproject.toml", "proj/src/"], Auto_Mode.high, 0, "proj"),
    (["proj/pyproject.toml", "proj/src/"], Auto_Mode.highest, 0, "proj"),
    (["proj/pyproject.toml", "proj/src/"], Auto_Mode.disable, 0, "proj/src"),
    (["proj/pyproject.toml", "proj/src/"], Auto_Mode.normal, 1, ""),
    (["proj/pyproject.toml/", "proj/src/"], Auto_Mode.normal, 0, "proj"),
    (["pyproject.toml", "proj/src/requirements.txt"], Auto_Mode.highest, 0, "proj/src"),
    # nested .git: only the topmost of a chain counts; a .git file counts like a directory
    ([".git/", "proj/.git/", "proj/src/"], Auto_Mode.normal, 0, ""),
    ([".git", "proj/.git/", "proj/src/.git"], Auto_Mode.normal, 0, ""),
    (["proj/.git/", "proj/src/.git/"], Auto_Mode.normal, 0, "proj"),
    # high markers count from Auto_Mode.high on
    (["pyproject.toml", "proj/.idea/", "proj/src/"], Auto_Mode.normal, 0, ""),
    (["pyproject.toml", "proj/.idea/", "proj/src/"], Auto_Mode.high, 0, "proj"),
    (["pyproject.toml", "proj/.vscode/", "proj/src/"], Auto_Mode.highest, 0, "proj"),
    (["pyproject.toml", ".venv/", "proj/.venv/", "proj/src/"], Auto_Mode.highest, 0, ""),
])
def test_source_branch_markers(source, tree, auto, layer, expected):
    base = make_tree(source("proj/src/main.py"), tree)
    assert t_pathkit.getProjectPath(layer, auto) == os.path.normpath(str(base / expected))


def test_source_branch_without_any_marker_gives_the_root(source):
    base = source("proj/src/main.py")
    ancestors_without_markers(base)
    make_tree(base, ["proj/src/"])
    assert t_pathkit.getProjectPath() == base.anchor
    assert t_pathkit.getProjectPath(3) == base.anchor


def test_source_branch_relative_main_file(source, monkeypatch):
    base = make_tree(source("x"), ["proj/pyproject.toml", "proj/src/"])
    monkeypatch.chdir(base / "proj" / "src")
    sys.modules["__main__"].__file__ = "main.py"
    assert t_pathkit.getProjectPath() == str(base / "proj")


def test_marker_tests_in_order(source, monkeypatch):
    # what a host sees through os.path.exists: the markers in order, the parent rule for dot
    # markers, and a dot marker at a root never counting (its parent is the root itself)
    root = os.path.abspath(os.sep)
    script_dir = os.path.join(root, "p")
    present = {os.path.join(root, ".git"), os.path.join(script_dir, ".idea")}
    asked = []
    monkeypatch.setattr(os.path, "exists", lambda p: asked.append(p) or p in present)
    sys.modules["__main__"].__file__ = os.path.join(script_dir, "main.py")

    assert t_pathkit.getProjectPath() == os.path.join(root, "p")
    assert asked == [os.path.join(script_dir, m) for m in MARKERS[:4]] + [os.path.join(root, ".idea")]

    asked.clear()
    assert t_pathkit.getProjectPath(0, Auto_Mode.normal) == root
    assert asked == ([os.path.join(script_dir, m) for m in MARKERS[:3]]
                     + [os.path.join(root, m) for m in ("pyproject.toml", ".git", ".git", "requirements.txt")])


def test_source_branch_in_a_started_script(tmp_path):
    make_tree(tmp_path, ["proj/pyproject.toml", "proj/src/"])
    (tmp_path / "proj" / "src" / "main.py").write_text(textwrap.dedent("""
        import t_pathkit
        print(t_pathkit.getProjectPath())
        t_pathkit.is_nuitka_packaged = lambda: False
        print(t_pathkit.getProjectPath())
        print(t_pathkit.getProjectPath(auto=t_pathkit.Auto_Mode.disable))
    """))
    assert run_script(tmp_path / "proj" / "src" / "main.py") == [
        str(tmp_path / "proj" / "src"), str(tmp_path / "proj"), str(tmp_path / "proj" / "src")]


@pytest.mark.parametrize("main, error, message", [
    (types.ModuleType("__main__"), RuntimeError, "^无法确定主模块路径$"),
    (None, RuntimeError, "^无法确定主模块路径$"),
    (types.SimpleNamespace(__file__=None), TypeError, "NoneType"),
])
def test_source_branch_without_a_main_file(source, monkeypatch, main, error, message):
    if main is None:
        monkeypatch.delitem(sys.modules, "__main__")
    else:
        monkeypatch.setitem(sys.modules, "__main__", main)
    with pytest.raises(error, match=message):
        t_pathkit.getProjectPath(1.5)


@pytest.mark.parametrize("auto", [0, 2, None, "highest"])
def test_source_branch_auto_that_is_no_member(source, auto):
    make_tree(source("main.py"), ["pyproject.toml"])
    with pytest.raises(AttributeError, match="object has no attribute 'value'"):
        t_pathkit.getProjectPath(0, auto)


def test_source_branch_looks_names_up_per_call(source, monkeypatch):
    base = make_tree(source("proj/src/main.py"), ["proj/pyproject.toml", "proj/src/.idea/"])
    # is_project_dir compares against the module's Auto_Mode at each call
    class Shifted:
        disable = Auto_Mode.disable
        normal = Auto_Mode.normal
        high = Auto_Mode.highest
    monkeypatch.setattr(t_pathkit, "Auto_Mode", Shifted)
    assert t_pathkit.getProjectPath(0, Auto_Mode.high) == str(base / "proj")
    assert t_pathkit.getProjectPath(0, Auto_Mode.highest) == str(base / "proj" / "src")
    monkeypatch.delattr(t_pathkit, "Auto_Mode")
    with pytest.raises(NameError, match="name 'Auto_Mode' is not defined"):
        t_pathkit.getProjectPath()


def test_is_project_dir_is_a_closure_made_per_call(source, monkeypatch):
    import gc
    make_tree(source("main.py"), ["pyproject.toml"])
    found = []

    def exists(path):
        # is_project_dir is running now: find it among the live objects
        found.extend(o for o in gc.get_objects()
                     if getattr(type(o), "__name__", "") == "function"
                     and getattr(o, "__qualname__", "") == "getProjectPath.<locals>.is_project_dir"
                     and not any(o is f for f in found))
        return True
    monkeypatch.setattr(os.path, "exists", exists)
    t_pathkit.getProjectPath(0, Auto_Mode.normal)
    t_pathkit.getProjectPath(0, Auto_Mode.high)
    first, second = found
    assert first is not second
    assert [f.__closure__[0].cell_contents for f in found] == [Auto_Mode.normal, Auto_Mode.high]
    for f in found:
        assert f.__name__ == "is_project_dir" and f.__doc__ == "检查给定路径是否是项目根目录"
        assert f.__annotations__ == {"path": str, "return": bool}
        assert str(inspect.signature(f)) == "(path: str) -> bool"
        assert f.__code__.co_freevars == ("auto",) and f.__code__.co_flags & inspect.CO_NESTED
        assert f.__module__ == "t_pathkit"
