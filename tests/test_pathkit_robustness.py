"""t_pathkit under odd input: no crash, no SystemError, no reference or memory leak, nothing deleted."""

import gc
import pathlib
import sys
import types

import pytest

import t_pathkit


class Hostile:
    """Every protocol the functions may touch raises."""

    def __bool__(self):
        raise ZeroDivisionError("bool")

    def __str__(self):
        raise ZeroDivisionError("str")

    __format__ = __fspath__ = __index__ = __str__

    def __lt__(self, other):
        raise ZeroDivisionError("lt")

    __eq__ = __ge__ = __add__ = __radd__ = __lt__
    __hash__ = object.__hash__

    def __getattr__(self, name):
        raise ZeroDivisionError(name)


class Text(str):
    pass


ODD = [None, 0, -1, 1.5, True, "", "x", Text("x"), b"x", object(), [], {}, pathlib.Path("p"),
       float("nan"), 10**40, -10**40, t_pathkit.Auto_Mode.disable, Hostile(), "\0", "a\\b/c"]


@pytest.fixture
def world(tmp_path, monkeypatch):
    """A started program and a source tree, the cwd inside the temporary directory."""
    for d in ("app", "proj/src", "data", "out"):
        (tmp_path / d).mkdir(parents=True)
    (tmp_path / "app" / "app.exe").write_text("")
    (tmp_path / "proj" / "pyproject.toml").write_text("")
    (tmp_path / "data" / "a.txt").write_text("a")
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(sys, "argv", [str(tmp_path / "app" / "app.exe")])
    monkeypatch.setenv("TEMP", str(tmp_path / "temp"))
    main = types.ModuleType("__main__")
    main.__file__ = str(tmp_path / "proj" / "src" / "main.py")
    monkeypatch.setitem(sys.modules, "__main__", main)
    return tmp_path


def valid_calls(base):
    """(function, valid arguments) for every function that takes arguments."""
    return [
        (t_pathkit.getProjectPath, [0, t_pathkit.Auto_Mode.normal]),
        (t_pathkit.get_temp_path, ["r"]),
        (t_pathkit.print_file_tree, [str(base / "data")]),
        (t_pathkit.copy_file_to, [str(base / "data"), str(base / "out"), True, "a.txt"]),
        (t_pathkit.is_dir_exists, [str(base)]),
        (t_pathkit.is_file_exists, [str(base)]),
    ]


def snapshot(base):
    return sorted(str(p.relative_to(base)) for p in base.rglob("*"))


@pytest.mark.parametrize("source_branch", [False, True])
def test_odd_arguments_give_ordinary_errors(world, monkeypatch, capsys, source_branch):
    if source_branch:
        monkeypatch.setattr(t_pathkit, "is_nuitka_packaged", lambda: False)
    before = snapshot(world)
    for fn, args in valid_calls(world):
        for position in range(len(args)):
            for odd in ODD:
                call = list(args)
                call[position] = odd
                try:
                    fn(*call)
                except Exception as e:
                    assert not isinstance(e, SystemError), (fn.__name__, position, odd, e)
    capsys.readouterr()
    # odd destinations may add directories and copies below out/, never remove anything
    assert set(before) <= set(snapshot(world))
    assert (world / "data" / "a.txt").read_text() == "a"


def test_odd_environment(world, monkeypatch):
    no_frozen = object()
    for frozen, meipass, argv, executable in [
        (Hostile(), "m", [], None), (1, Hostile(), [None], 5), (no_frozen, None, [b"x"], b"x"),
        (no_frozen, None, [Hostile()], Hostile()), (no_frozen, None, Hostile(), ""),
    ]:
        if frozen is no_frozen:
            monkeypatch.delattr(sys, "frozen", raising=False)
        else:
            monkeypatch.setattr(sys, "frozen", frozen, raising=False)
        monkeypatch.setattr(sys, "_MEIPASS", meipass, raising=False)
        monkeypatch.setattr(sys, "argv", argv)
        monkeypatch.setattr(sys, "executable", executable)
        for fn in (t_pathkit.getProjectPath, t_pathkit.get_real_exe_dir, t_pathkit.get_temp_path,
                   t_pathkit.isEntryPoint, t_pathkit.is_executable, t_pathkit.is_pyinstaller_packaged,
                   t_pathkit.is_nuitka_packaged):
            try:
                fn()
            except Exception as e:
                assert not isinstance(e, SystemError), (fn.__name__, e)


# --- leaks --------------------------------------------------------------------------------

def quietly(fn, *args):
    try:
        fn(*args)
    except Exception:
        pass


def workload(base, packaged):
    """Each path through the functions once, errors included; returns the objects passed in.
    `packaged` is the module's own is_nuitka_packaged, rebound to take the source branch."""
    src, out = Text(str(base / "data")), Text(str(base / "out"))
    name, layer = Text("a.txt"), 10**30
    mode, cover = t_pathkit.Auto_Mode.high, types.SimpleNamespace()
    passed = [src, out, name, layer, mode, cover]

    def run():
        quietly(t_pathkit.getProjectPath, layer, mode)
        quietly(t_pathkit.getProjectPath, -1)
        quietly(t_pathkit.getProjectPath, 1.5, mode)
        quietly(t_pathkit.getProjectPath, 0, 0)
        t_pathkit.is_nuitka_packaged = lambda: False
        quietly(t_pathkit.getProjectPath, layer, mode)
        quietly(t_pathkit.getProjectPath, 0, mode)
        quietly(t_pathkit.getProjectPath, 0, 2)
        del t_pathkit.is_nuitka_packaged
        quietly(t_pathkit.getProjectPath)
        t_pathkit.is_nuitka_packaged = packaged
        quietly(t_pathkit.get_real_exe_dir)
        quietly(t_pathkit.get_temp_path, name)
        quietly(t_pathkit.get_temp_path, None)
        quietly(t_pathkit.copy_file_to, src, out, cover, name)
        quietly(t_pathkit.copy_file_to, src, out, None, name)
        quietly(t_pathkit.copy_file_to, src, out, cover, None)
        quietly(t_pathkit.copy_file_to, out, src, cover, Text("zz"))
        quietly(t_pathkit.copy_file_to, None, out)
        quietly(t_pathkit.print_file_tree, src)
        quietly(t_pathkit.isEntryPoint)
        quietly(t_pathkit.is_pyinstaller_packaged)
        quietly(t_pathkit.is_executable)
        quietly(t_pathkit.is_dir_exists, src)
        quietly(t_pathkit.is_file_exists, name)
    return run, passed


def test_no_leaks(world, monkeypatch, capsys):
    # put the module's own function back should the workload fail half-way
    monkeypatch.setattr(t_pathkit, "is_nuitka_packaged", t_pathkit.is_nuitka_packaged)
    run, passed = workload(world, t_pathkit.is_nuitka_packaged)

    def rounds(n):
        for _ in range(n):
            run()
        capsys.readouterr()
        gc.collect()

    rounds(20)
    refs = [sys.getrefcount(o) for o in passed]
    deltas = []
    for _ in range(4):
        blocks = sys.getallocatedblocks()
        rounds(50)
        deltas.append(sys.getallocatedblocks() - blocks)
    assert [sys.getrefcount(o) for o in passed] == refs
    # a leak of one object per call would add at least 50 blocks every round
    assert min(deltas) < 25, deltas
