"""t_pathkit file utilities: copy_file_to, print_file_tree, is_dir_exists, is_file_exists."""

import os

import pytest

import t_pathkit

OLD_TIMES = (1_000_000_000, 1_100_000_000)


def slashed(path):
    return str(path).replace("\\", "/")


def backslashed(path):
    return str(path).replace("/", "\\")


def mixed(path):
    text = str(path).replace("\\", "/")
    head, _, tail = text.rpartition("/")
    return head.replace("/", "\\") + "/" + tail


@pytest.fixture
def files(tmp_path):
    """src/a.txt (old times), dst/ with b.txt, an empty dir."""
    (tmp_path / "src").mkdir()
    (tmp_path / "dst").mkdir()
    (tmp_path / "empty").mkdir()
    (tmp_path / "src" / "a.txt").write_text("new")
    os.utime(tmp_path / "src" / "a.txt", OLD_TIMES)
    (tmp_path / "dst" / "b.txt").write_text("old")
    return tmp_path


# --- copy_file_to -------------------------------------------------------------------------

@pytest.mark.parametrize("write", [slashed, backslashed, mixed])
def test_copy_into_a_directory(files, write):
    target = files / "out" / "deeper"
    assert t_pathkit.copy_file_to(write(files / "src"), write(target), False, "a.txt") is None
    copied = target / "a.txt"
    assert copied.read_text() == "new"
    assert os.stat(copied).st_mtime == OLD_TIMES[1]


@pytest.mark.parametrize("write", [slashed, backslashed, mixed])
def test_copy_file_to_file(files, write):
    target = files / "new" / "c.txt"
    t_pathkit.copy_file_to(write(files / "src" / "a.txt"), write(target))
    assert target.read_text() == "new"


def test_existing_destination_and_cover(files):
    src, dst = str(files / "src" / "a.txt"), str(files / "dst" / "b.txt")
    os.utime(dst, (2_000_000_000, 2_000_000_000))
    assert t_pathkit.copy_file_to(src, dst) is None
    assert t_pathkit.copy_file_to(src, dst, cover=0) is None
    assert (files / "dst" / "b.txt").read_text() == "old"
    assert os.stat(dst).st_mtime == 2_000_000_000
    assert t_pathkit.copy_file_to(src, dst, cover=True) is None
    assert (files / "dst" / "b.txt").read_text() == "new"
    assert os.stat(dst).st_mtime == OLD_TIMES[1]


# (source, destination, cover, file_name) relative to the fixture, and the error with the
# slash-normalised path it names, relative to the fixture as well
@pytest.mark.parametrize("src, dst, cover, name, error, message, path", [
    ("missing", "made", False, "a.txt", ValueError,
     "Source must be a directory when file_name is provided: ", "missing"),
    ("src/a.txt", "made", False, "a.txt", ValueError,
     "Source must be a directory when file_name is provided: ", "src/a.txt"),
    ("src", "made", False, "zz.txt", FileNotFoundError, "Source file not found: ", "src/zz.txt"),
    ("src", "made", False, "", FileNotFoundError, "Source file not found: ", "src/"),
    ("src", "made", False, 7, FileNotFoundError, "Source file not found: ", "src/7"),
    ("src", "dst", False, None, ValueError, "Source must be a file when file_name is None: ", "src"),
    ("missing", "dst", False, None, ValueError,
     "Destination must be a file when file_name is None: ", "dst"),
    ("missing", "made/x.txt", False, None, FileNotFoundError, "Source file not found: ", "missing"),
    ("src", ".", True, "empty", ValueError, "Destination is a directory (expected file): ", "empty"),
])
@pytest.mark.parametrize("write", [slashed, backslashed])
def test_copy_errors_in_order(files, write, src, dst, cover, name, error, message, path):
    (files / "src" / "empty").write_text("a source file named like the destination directory")
    with pytest.raises(error) as info:
        t_pathkit.copy_file_to(write(files / src), write(files / dst), cover, name)
    assert type(info.value) is error
    assert str(info.value) == message + slashed(files) + "/" + path
    # with a file name, the destination directory is made before the source file is looked for
    made = (files / "made").is_dir()
    assert made == (isinstance(name, (str, int)) and src == "src" and name != "empty")


def test_joined_destination_directory_is_skipped_without_cover(files):
    (files / "src" / "empty").write_text("x")
    assert t_pathkit.copy_file_to(str(files / "src"), str(files), False, "empty") is None
    assert (files / "empty").is_dir()


def test_bare_destination_name(files, monkeypatch):
    monkeypatch.chdir(files)
    with pytest.raises(FileNotFoundError) as info:
        t_pathkit.copy_file_to(str(files / "src" / "a.txt"), "out.txt", True)
    assert info.value.filename == ""
    assert not (files / "out.txt").exists()


@pytest.mark.parametrize("bad, error", [
    (None, AttributeError),
    (5, AttributeError),
    (b"src/a.txt", TypeError),
    ("PATH", TypeError),  # pathlib.Path.replace takes one argument: never a rename
])
@pytest.mark.parametrize("position", [0, 1])
def test_copy_with_paths_that_are_not_text(files, bad, error, position):
    if bad == "PATH":
        bad = files / "src" / "a.txt"
    args = [str(files / "src" / "a.txt"), str(files / "dst" / "c.txt")]
    args[position] = bad
    with pytest.raises(error):
        t_pathkit.copy_file_to(*args)
    assert (files / "src" / "a.txt").read_text() == "new"
    assert sorted(p.name for p in files.rglob("*")) == ["a.txt", "b.txt", "dst", "empty", "src"]


def test_copy_with_shutil_deleted(files, monkeypatch):
    monkeypatch.delattr(t_pathkit, "shutil")
    with pytest.raises(NameError, match="name 'shutil' is not defined"):
        t_pathkit.copy_file_to(str(files / "src" / "a.txt"), str(files / "dst" / "c.txt"))
    # a skipped copy never needs it
    assert t_pathkit.copy_file_to(str(files / "src" / "a.txt"), str(files / "dst" / "b.txt")) is None


# --- print_file_tree ----------------------------------------------------------------------

@pytest.fixture
def tree(tmp_path):
    top = tmp_path / "top"
    (top / "sub" / "inner").mkdir(parents=True)
    (top / "a.txt").write_text("")
    (top / "sub" / "b.txt").write_text("")
    (top / "sub" / "inner" / "c.txt").write_text("")
    return top


def test_tree(tree, capsys):
    assert t_pathkit.print_file_tree(str(tree)) is None
    assert capsys.readouterr().out == (
        f"临时目录: {tree}\n\n"
        "top/\n"
        "    a.txt\n"
        "    sub/\n"
        "        b.txt\n"
        "        inner/\n"
        "            c.txt\n"
    )


def test_tree_path_with_trailing_separator(tree, capsys):
    t_pathkit.print_file_tree(str(tree) + os.sep)
    assert capsys.readouterr().out == (
        f"临时目录: {tree}{os.sep}\n\n"
        "/\n"
        "    a.txt\n"
        "sub/\n"
        "    b.txt\n"
        "    inner/\n"
        "        c.txt\n"
    )


def test_tree_of_a_path_object_and_of_nothing(tree, capsys):
    t_pathkit.print_file_tree(tree / "sub" / "inner")
    assert capsys.readouterr().out == f"临时目录: {tree / 'sub' / 'inner'}\n\ninner/\n    c.txt\n"
    t_pathkit.print_file_tree(str(tree / "missing"))
    t_pathkit.print_file_tree(str(tree / "a.txt"))
    assert capsys.readouterr().out == f"临时目录: {tree / 'missing'}\n\n临时目录: {tree / 'a.txt'}\n\n"


def test_tree_prints_through_the_module_print(tree, monkeypatch):
    lines = []
    monkeypatch.setattr(t_pathkit, "print", lines.append, raising=False)
    t_pathkit.print_file_tree(str(tree / "sub" / "inner"))
    assert lines == [f"临时目录: {tree / 'sub' / 'inner'}\n", "inner/", "    c.txt"]


def test_tree_of_bytes_path(tree):
    # os.walk hands back bytes roots, which str(path) cannot be removed from
    with pytest.raises(TypeError):
        t_pathkit.print_file_tree(os.fsencode(tree))


# --- is_dir_exists / is_file_exists ------------------------------------------------------

@pytest.mark.parametrize("name, is_dir, is_file", [
    ("src", True, False),
    ("src/a.txt", False, True),
    ("missing", False, False),
])
def test_exists(files, name, is_dir, is_file):
    for path in (str(files / name), files / name):
        assert t_pathkit.is_dir_exists(path) is is_dir
        assert t_pathkit.is_file_exists(path) is is_file


@pytest.mark.parametrize("bad", [None, 1.5, object()])
def test_exists_with_no_path(bad):
    for fn in (t_pathkit.is_dir_exists, t_pathkit.is_file_exists):
        with pytest.raises(TypeError):
            fn(bad)


# --- os.path.isdir, isfile and exists, and what they read, changed by a host ------------------
# Each change below is made after the native side has run the three tests a few times; from then
# on both sides must call, read and answer alike.

import builtins  # noqa: E402
import genericpath  # noqa: E402
import stat  # noqa: E402
import sys  # noqa: E402

from twins import t_pathkit as twin  # noqa: E402


def _logged(log, name, f):
    def wrapper(*args):
        log.append((name, *map(str, args)))
        return f(*args)
    return wrapper


def _replace_function(mp, log):
    mp.setattr(os.path, "isdir", _logged(log, "isdir", os.path.isdir))


def _replace_code(mp, log):
    mp.setattr(genericpath.isdir, "__code__", (lambda s: "code").__code__)
    mp.setattr(genericpath.isfile, "__code__", (lambda path: "code").__code__)


def _replace_os_stat(mp, log):
    mp.setattr(os, "stat", _logged(log, "stat", os.stat))


def _rebind_os(mp, log):
    mp.setattr(genericpath, "os", type(os)("fake_os"))
    genericpath.os.stat = _logged(log, "fake", os.stat)


def _replace_mode_tests(mp, log):
    mp.setattr(stat, "S_ISDIR", _logged(log, "S_ISDIR", stat.S_ISDIR))
    mp.setattr(stat, "S_ISREG", _logged(log, "S_ISREG", stat.S_ISREG))


def _shadow_oserror(mp, log):
    mp.setattr(genericpath, "OSError", KeyError, raising=False)


def _replace_builtin_valueerror(mp, log):
    mp.setattr(builtins, "ValueError", type("ValueError", (Exception,), {}))


def _replace_st_mode(mp, log):
    # read in the function's own frame
    mp.setattr(os.stat_result, "st_mode", property(lambda st: log.append(sys._getframe(1).f_code.co_name) or stat.S_IFREG))


class _Slotted:
    __slots__ = ("a",)


def _plant_foreign_member(mp, log):
    # another class's member: it does not apply to a stat result, and says so
    mp.setattr(os.stat_result, "st_mode", _Slotted.__dict__["a"])


class _Colliding:
    """A key of genericpath's namespace that meets every look-up of "OSError" and raises."""

    def __hash__(self):
        return hash("OSError")

    def __eq__(self, other):
        raise RuntimeError("compared")


def _plant_colliding_key(mp, log):
    mp.setitem(genericpath.__dict__, _Colliding(), None)


def _trace(mp, log):
    def tracer(frame, event, arg):  # the calls into genericpath (the twin's own frames aside)
        if event == "call" and frame.f_globals.get("__name__") == "genericpath":
            log.append(("call", frame.f_code.co_name))
    sys.settrace(tracer)


@pytest.mark.parametrize("change", [_replace_function, _replace_code, _replace_os_stat, _rebind_os, _replace_mode_tests,
                                    _shadow_oserror, _replace_builtin_valueerror, _replace_st_mode, _plant_foreign_member,
                                    _plant_colliding_key, _trace])
def test_existence_tests_follow_what_they_read(monkeypatch, tmp_path, change):
    (tmp_path / "d").mkdir()
    (tmp_path / "f").write_text("x")
    (tmp_path / "g").write_text("y")
    paths = [str(tmp_path / n) for n in ("d", "f", "missing", "bad\0path")]

    def observe(module):
        for _ in range(3):
            for p in paths:
                module.is_dir_exists(p), module.is_file_exists(p)
        log = []
        seen = []
        with monkeypatch.context() as mp:
            try:
                change(mp, log)
                for p in paths:
                    for f in (module.is_dir_exists, module.is_file_exists,
                              lambda p: module.copy_file_to(str(tmp_path / "f"), str(tmp_path / "g"))):
                        try:
                            seen.append(f(p))
                        except Exception as exc:  # noqa: BLE001 - the outcome compared
                            seen.append(type(exc).__name__)
            finally:
                sys.settrace(None)
        return seen, log

    native, python = observe(t_pathkit), observe(twin)
    assert native == python
    # Where os.path's tests are genericpath's (Python code reading os.stat and stat's tests), both
    # sides are seen reading what was changed; Windows' 3.13 answers them in C (nt._path_isdir).
    reads_stat = os.path.isdir is genericpath.isdir
    assert native[1] or change in (_shadow_oserror, _replace_builtin_valueerror, _replace_code, _plant_foreign_member,
                                   _plant_colliding_key) or (
        not reads_stat and change in (_replace_os_stat, _rebind_os, _replace_mode_tests, _replace_st_mode, _trace))


# A regular file and its directory that exist wherever the tests run (os.__file__ names where a
# frozen module's source would be, which the embeddable Windows interpreter does not have).
A_FILE = os.path.abspath(__file__)

_RACE = """
import os, posixpath, sys, threading, t_pathkit
sys.setswitchinterval(1e-6)
{setup}
stop, wrong = threading.Event(), []
def change():
    while not stop.is_set():
{change}
helper = threading.Thread(target=change)
helper.start()
for _ in range(20000):
    if {call} not in {accepted}:
        wrong.append(1)
stop.set()
helper.join()
print(len(wrong))
"""


def _race_in_a_child(setup, change, call, accepted):
    """`call` 20000 times while another thread runs `change` over and over: every answer is one
    of `accepted`. In a child process, so that a crash shows as its exit status."""
    import subprocess
    import textwrap
    code = _RACE.format(setup=textwrap.dedent(setup), change=textwrap.indent(textwrap.dedent(change), " " * 8),
                        call=call, accepted=accepted)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout.strip()) == (0, "0"), done.stderr[-2000:]


def test_existence_tests_under_threads_that_change_what_they_read():
    # os.stat lets go of the GIL: another thread may replace os.path.isdir meanwhile
    _race_in_a_child(f"""
        real, here = os.path.isdir, os.path.dirname({A_FILE!r})
    """, """
        os.path.isdir = lambda p: "replaced"
        t_pathkit.is_dir_exists(here)
        os.path.isdir = real
    """, "t_pathkit.is_dir_exists(here)", '(True, "replaced")')


# --- os.path.basename, isabs and normpath, and what they read, changed by a host ---------------
# As above: each change is made after the native side has run them a few times.


def _after_change(monkeypatch, change, run):
    """run() a few times, then make the change and run() again: what that gives, and the log the
    change kept."""
    for _ in range(3):
        run()
    log = []
    with monkeypatch.context() as mp:
        try:
            change(mp, log)
            seen = run()
        finally:
            sys.settrace(None)
    return seen, log

import contextlib  # noqa: E402
import io  # noqa: E402
import posixpath  # noqa: E402
import traceback  # noqa: E402


def _replace_basename(mp, log):
    mp.setattr(os.path, "basename", _logged(log, "basename", os.path.basename))


# os.path's own module: posixpath, or ntpath on Windows
PATH_MODULE = sys.modules[os.path.__name__]
# normpath in Python around the C helper it reads from the module's namespace (to 3.12), or that
# helper itself (from 3.13 on POSIX), which reads nothing there
NORMPATH_HELPER = "_path_normpath" in getattr(getattr(PATH_MODULE.normpath, "__code__", None), "co_names", ())


def _replace_name_codes(mp, log):
    # the code of each of them that is a Python function here
    for name, fake in [("basename", lambda p: "code"), ("isabs", lambda s: False), ("normpath", lambda path: "code")]:
        if hasattr(getattr(PATH_MODULE, name), "__code__"):
            mp.setattr(getattr(PATH_MODULE, name), "__code__", fake.__code__)


def _replace_get_sep_code(mp, log):
    # the separators' helper that the module's functions read: posixpath's, or ntpath's
    helper = getattr(PATH_MODULE, "_get_sep", None) or PATH_MODULE._get_bothseps
    mp.setattr(helper, "__code__", (lambda path: "p").__code__)


def _rebind_os_of_posixpath(mp, log):
    fake = type(os)("fake_os")
    fake.fspath = _logged(log, "fspath", os.fspath)
    fake.fsencode, fake.fsdecode = os.fsencode, os.fsdecode
    mp.setattr(PATH_MODULE, "os", fake)


def _replace_os_fspath(mp, log):
    mp.setattr(os, "fspath", _logged(log, "fspath", os.fspath))


def _shadow_isinstance(mp, log):
    mp.setattr(PATH_MODULE, "isinstance", lambda obj, cls: True, raising=False)


def _shadow_bytes(mp, log):
    mp.setattr(PATH_MODULE, "bytes", str, raising=False)


def _replace_path_normpath(mp, log):
    mp.setattr(PATH_MODULE, "_path_normpath", _logged(log, "_path_normpath", lambda path: ""))


def _trace_posixpath(mp, log):
    def tracer(frame, event, arg):
        if event == "call" and frame.f_globals.get("__name__") == PATH_MODULE.__name__:
            log.append(("call", frame.f_code.co_name))
    sys.settrace(tracer)


@pytest.mark.parametrize("change", [_replace_basename, _replace_name_codes, _replace_get_sep_code,
                                    _rebind_os_of_posixpath, _replace_os_fspath, _shadow_isinstance, _shadow_bytes,
                                    pytest.param(_replace_path_normpath, marks=pytest.mark.skipif(
                                        not NORMPATH_HELPER, reason=f"{PATH_MODULE.__name__}.normpath here is the C "
                                        f"helper itself ({PATH_MODULE.normpath!r}): it reads nothing from the module")),
                                    _trace_posixpath])
def test_path_names_follow_what_they_read(monkeypatch, tmp_path, change):
    (tmp_path / "tree" / "sub").mkdir(parents=True)
    (tmp_path / "tree" / "sub" / "f.txt").write_text("x")
    (tmp_path / "temp").mkdir()
    monkeypatch.setenv("TEMP", str(tmp_path / "temp"))
    monkeypatch.setattr(sys, "argv", [str(tmp_path / "tree" / "sub" / "f.txt")])

    def tree(module):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            module.print_file_tree(str(tmp_path / "tree"))
        return out.getvalue()

    def run(module):
        seen = []
        for f in (tree, lambda m: m.get_real_exe_dir(), lambda m: m.get_temp_path("res//./x.txt")):
            try:
                seen.append(f(module))
            except Exception as exc:  # noqa: BLE001 - the outcome compared
                seen.append((type(exc).__name__, str(exc)))
        return seen

    native, python = (_after_change(monkeypatch, change, lambda: run(m)) for m in (t_pathkit, twin))
    assert native == python
    assert native[1] or change not in (_replace_basename, _rebind_os_of_posixpath, _replace_os_fspath, _replace_path_normpath,
                                       _trace_posixpath)


@pytest.mark.parametrize("missing, call", [
    ("os.stat", "t.is_dir_exists(here)"),
    ("stat.S_ISDIR", "t.is_dir_exists(here)"),
    ("stat.S_ISREG", "t.is_file_exists(sys.argv[0])"),
    ("os.fspath", "t.get_real_exe_dir()"),
    ("os.fspath", "t.print_file_tree(here)"),
    # what normpath reads (posixpath's, or ntpath's on Windows), or normpath where it reads nothing
    ("os.path._path_normpath" if NORMPATH_HELPER else "os.path.normpath", "t.get_temp_path('x')"),
    ("os.lstat", "t.get_real_exe_dir()"),
    ("stat.S_ISLNK", "t.isEntryPoint()"),
    ("os.path.realpath", "t.isEntryPoint()"),
])
def test_a_name_missing_at_first_use(missing, call):
    # Before anything has been found to be the interpreter's own: a fresh process for each side
    # (a crash shows as its exit status).
    import subprocess
    import textwrap
    module, name = missing.rsplit(".", 1)
    code = textwrap.dedent(f"""
        import contextlib, io, os, posixpath, stat, sys
        import t_pathkit as t
        here = os.path.dirname({A_FILE!r})
        sys.argv = [{A_FILE!r}]
        del {module}.{name}
        try:
            with contextlib.redirect_stdout(io.StringIO()):
                result = {call}
            print("result", result)
        except Exception as exc:
            print(type(exc).__name__, exc)
    """)
    native_dir = os.path.dirname(t_pathkit.__file__)
    outcomes = []
    for path in (native_dir, os.pathsep.join([os.path.dirname(twin.__file__), native_dir])):
        env = dict(os.environ, PYTHONPATH=path)
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=60)
        outcomes.append((done.returncode, done.stdout))
    assert outcomes[0] == outcomes[1], outcomes
    assert outcomes[0][0] == 0


# --- os.path.realpath and abspath, and what they read, changed by a host ---------------------


@pytest.fixture
def linked_tree(tmp_path, monkeypatch, symlinks):
    """tmp_path/tree with a file, a directory and links of every kind; the working directory."""
    tree = tmp_path / "tree"
    (tree / "d" / "sub").mkdir(parents=True)
    (tree / "d" / "f").write_text("x")
    links = {"link_d": "d", "link_f": "d/f", "d/up": "..", "abs_d": str(tree / "d"), "loop1": "loop2",
             "loop2": "loop1", "dangling": "missing", "chain": "link_d/sub"}
    for name, target in links.items():
        (tree / name).symlink_to(target)
    monkeypatch.chdir(tree)
    monkeypatch.delenv("TEMP", raising=False)
    return tree


POSIXPATH_FILE = posixpath.realpath.__code__.co_filename  # (posixpath may be frozen)
NAMES = ["d/f", "d//f", "./d/./f", "d/../d/f", "d/f/..", "d/f/", "link_d/f", "link_f", "d/up/d/f", "abs_d/f",
         "loop1", "loop1/x", "dangling", "missing/../d/f", "missing/x", "chain/../f", "..", "../..", "../../x/..",
         "../tree/d/f", "", ".", "/", "//", "///d", "/..", "a\0b", "d/\ud800", "d/\udcff", "d/" + "x" * 300,
         "d/sub/../../link_f"]


def _resolved(module, monkeypatch, names):
    """get_real_exe_dir() with each name as sys.argv[0]; getProjectPath() from source with it as
    the main script's file; and isEntryPoint() with it as sys.argv[0], called from a main script
    whose file is where Python resolves the name: each result, or the error's class, text and
    the posixpath functions its traceback passes through."""
    main = sys.modules["__main__"]
    seen = []
    with monkeypatch.context() as mp:
        mp.delattr(module, "__compiled__")
        for name in names:
            mp.setattr(sys, "argv", [name])
            mp.setattr(main, "__file__", name, raising=False)
            try:
                resolved = posixpath.realpath(name)
            except Exception:  # noqa: BLE001 - then both sides fail alike
                resolved = name
            script = {"__name__": "__main__", "__file__": resolved, "entry": module.isEntryPoint}
            for f in (module.get_real_exe_dir, lambda: module.getProjectPath(0, module.Auto_Mode.disable),
                      lambda: eval("entry()", script)):
                try:
                    seen.append(f())
                except Exception as exc:  # noqa: BLE001 - the outcome compared
                    frames = [t.name for t in traceback.extract_tb(exc.__traceback__) if t.filename == POSIXPATH_FILE]
                    seen.append((type(exc).__name__, str(exc), frames))
    return seen


def test_resolved_paths_match_python(linked_tree, monkeypatch):
    absolute = [str(linked_tree / n) for n in NAMES if n and not n.startswith("/")]
    native = _resolved(t_pathkit, monkeypatch, NAMES + absolute)
    assert native == _resolved(twin, monkeypatch, NAMES + absolute)
    assert native[:3] == [str(linked_tree / "d" / "f"), str(linked_tree / "d"), True]


def test_resolved_paths_in_a_removed_directory(tmp_path, monkeypatch):
    # os.getcwd fails there, inside abspath
    gone = tmp_path / "gone"
    gone.mkdir()
    monkeypatch.chdir(gone)
    try:
        gone.rmdir()
    except OSError:
        pytest.skip("the working directory cannot be removed here")
    names = ["x", "../x", "", str(tmp_path)]
    native = _resolved(t_pathkit, monkeypatch, names)
    assert native == _resolved(twin, monkeypatch, names)
    assert native[1] == ("FileNotFoundError", native[1][1], ["abspath"])


def test_resolved_paths_under_threads_that_change_what_they_read():
    # os.lstat lets go of the GIL: another thread may change what the bodies read meanwhile
    _race_in_a_child(f"""
        sys.argv = [{A_FILE!r}]
        expected = os.path.realpath({A_FILE!r})
        real_lstat, real_code = os.lstat, os.path.realpath.__code__
        fake_code = eval("lambda path, *, strict=False: %r" % expected).__code__
    """, """
        os.lstat = lambda p: real_lstat(p)
        os.path.realpath.__code__ = fake_code
        t_pathkit.get_real_exe_dir()
        os.lstat = real_lstat
        os.path.realpath.__code__ = real_code
    """, "t_pathkit.get_real_exe_dir()", "(expected,)")


def _replace_realpath(mp, log):
    mp.setattr(os.path, "realpath", _logged(log, "realpath", os.path.realpath))
    mp.setattr(os.path, "abspath", _logged(log, "abspath", os.path.abspath))


# what realpath resolves with: posixpath's _joinrealpath and abspath (to 3.12), or its own body,
# which reads neither those nor join (from 3.13)
REALPATH_HELPERS = [name for name in ("_joinrealpath", "abspath") if name in posixpath.realpath.__code__.co_names]


def _replace_resolver_codes(mp, log):
    fakes = {"_joinrealpath": lambda path, rest, strict, seen: ("/joined", True), "abspath": lambda path: "/abs"}
    for name in REALPATH_HELPERS:
        mp.setattr(getattr(posixpath, name), "__code__", fakes[name].__code__)
    if not REALPATH_HELPERS:
        mp.setattr(posixpath.realpath, "__code__", (lambda filename, *, strict=False: "/resolved").__code__)


def _replace_join_split_codes(mp, log):
    mp.setattr(posixpath.join, "__code__", (lambda a, *p: a + "|" + "|".join(p)).__code__)
    mp.setattr(posixpath.split, "__code__", (lambda p: ("/split", "..")).__code__)


def _replace_lstat_getcwd(mp, log):
    mp.setattr(os, "lstat", _logged(log, "lstat", os.lstat))
    mp.setattr(os, "getcwd", _logged(log, "getcwd", os.getcwd))


def _replace_islnk(mp, log):
    mp.setattr(stat, "S_ISLNK", _logged(log, "S_ISLNK", stat.S_ISLNK))


def _strict_by_default(mp, log):
    mp.setitem(posixpath.realpath.__kwdefaults__, "strict", True)


def _replace_kwdefaults(mp, log):
    mp.setattr(posixpath.realpath, "__kwdefaults__", {"strict": True})


class _CollidingStrict(str):
    def __hash__(self):
        return hash("strict")

    def __eq__(self, other):
        raise RuntimeError("compared")


def _plant_colliding_kwdefault(mp, log):
    mp.setattr(posixpath.realpath, "__kwdefaults__", {_CollidingStrict("strict"): False})


def _shadow_len(mp, log):
    mp.setattr(posixpath, "len", lambda s: 0, raising=False)


def _shadow_map(mp, log):
    mp.setattr(posixpath, "map", lambda f, items: log.append(("map", *items)) or map(f, items), raising=False)


def _shadow_oserror_of_posixpath(mp, log):
    mp.setattr(posixpath, "OSError", KeyError, raising=False)


@pytest.mark.parametrize("change", [_replace_realpath, _replace_resolver_codes, _replace_join_split_codes,
                                    _replace_lstat_getcwd, _replace_islnk, _strict_by_default, _replace_kwdefaults,
                                    _plant_colliding_kwdefault, _shadow_len, _shadow_map, _shadow_oserror_of_posixpath, _replace_st_mode,
                                    _trace_posixpath])
def test_resolved_paths_follow_what_they_read(linked_tree, monkeypatch, change):
    top = linked_tree.parts[1]  # "/top/../top/..." meets a split whose head is "/"
    names = ["d/f", "d/../d/f", "link_f", "missing/x", "..", "", f"/{top}/../{str(linked_tree)[1:]}/d/f"]

    native, python = (_after_change(monkeypatch, change, lambda: _resolved(m, monkeypatch, names))
                      for m in (t_pathkit, twin))
    assert native == python
    seen_by_both = [_replace_realpath, _replace_lstat_getcwd, _replace_islnk, _replace_st_mode, _trace_posixpath]
    if REALPATH_HELPERS:
        seen_by_both.append(_shadow_map)   # map is join's, which realpath reaches through its helpers only
    assert native[1] or change not in seen_by_both
