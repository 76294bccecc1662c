"""t_pathkit meeting Windows paths: drive letters, backslashes, drive and share roots, os.sep "\\".

The module reaches os and os.path directly and calls their functions at each call. For one test
at a time, the path functions it calls are Windows' own (ntpath's) over a small in-memory disk of
Windows paths, os.sep is a backslash, os.walk walks that disk, and the module-level names it looks
up per call (pathlib, inspect, shutil) are given Windows forms. The module's own rules (the forward
slash rewriting, the TEMP climb, the level climbs, the separator count) then run on the values
they meet on Windows. is_executable's "python.exe" suffix with Windows paths is in
test_pathkit_surface.py.

That simulation is for Linux. In the Windows interpreter the module meets the real ntpath and a
Windows file system instead: the tests at the end of this file make the same cases there, on
real files below the test's scratch directory.
"""

import ntpath
import os
import pathlib
import sys
import types

import pytest

import t_pathkit

Auto_Mode = t_pathkit.Auto_Mode
TEMP = r"C:\Users\me\AppData\Local\Temp"
PROGRAM = r"C:\Program Files\MyApp\app.exe"


class WindowsDisk:
    """Files and directories by Windows path: case-insensitive, either slash, drive and share roots."""

    def __init__(self):
        self.files, self.dirs = set(), set()

    @staticmethod
    def key(p):
        p = ntpath.normpath(os.fspath(p))
        drive, rest = ntpath.splitdrive(p)
        if drive.startswith("\\\\") and not rest:  # \\server\share is its share's root
            p += "\\"
        return ntpath.normcase(p)

    def add(self, *paths):
        """A path ending in a backslash is a directory; every ancestor becomes one."""
        for p in paths:
            (self.dirs if p.endswith("\\") else self.files).add(self.key(p))
            parent = ntpath.dirname(ntpath.normpath(p))
            while self.key(parent) not in self.dirs:
                self.dirs.add(self.key(parent))
                if ntpath.dirname(parent) == parent:
                    break
                parent = ntpath.dirname(parent)
        return self

    def isdir(self, p):
        return self.key(p) in self.dirs

    def isfile(self, p):
        return self.key(p) in self.files

    def exists(self, p):
        return self.isdir(p) or self.isfile(p)

    def walk(self, top):
        """os.walk as on Windows: names below the top joined with a backslash."""
        names = sorted({k.rsplit("\\", 1)[1] for k in self.dirs | self.files
                        if ntpath.dirname(k) == self.key(top) and k != self.key(top)})
        if not self.isdir(top):
            return
        dirs = [n for n in names if self.isdir(ntpath.join(top, n))]
        yield top, dirs, [n for n in names if n not in dirs]
        for d in dirs:
            yield from self.walk(ntpath.join(top, d))


ON_WINDOWS = os.name == "nt"


@pytest.fixture
def windows(monkeypatch):
    if ON_WINDOWS:
        pytest.skip("an in-memory Windows disk for Linux; here the real one is tested (the *_on_windows tests)")
    disk = WindowsDisk()
    for name in ("isabs", "join", "realpath", "normpath", "dirname", "basename", "abspath"):
        monkeypatch.setattr(os.path, name, getattr(ntpath, name))
    for name in ("exists", "isdir", "isfile"):
        monkeypatch.setattr(os.path, name, getattr(disk, name))
    monkeypatch.setattr(os, "sep", "\\")
    monkeypatch.setattr(os, "walk", disk.walk)
    monkeypatch.setattr(t_pathkit, "pathlib", types.SimpleNamespace(Path=pathlib.PureWindowsPath))
    monkeypatch.delattr(sys, "frozen", raising=False)
    return disk


# --- get_real_exe_dir and the packaged branch of getProjectPath ------------------------------

@pytest.mark.parametrize("argv0, temp, expected", [
    (PROGRAM, TEMP, PROGRAM),
    (r"C:\Program Files\MyApp\bin\..\.\app.exe", TEMP, PROGRAM),
    (r"D:\tools\app.exe", TEMP, r"D:\tools\app.exe"),
    (r"\\fileserver\apps\MyApp\app.exe", TEMP, r"\\fileserver\apps\MyApp\app.exe"),
    # a bundle unpacked below TEMP, at any depth, gives TEMP itself, without the trailing separator
    (TEMP + r"\_MEI84122\app.exe", TEMP, TEMP),
    (TEMP + r"\onefile_1234\a\b\app.exe", TEMP + "\\", TEMP),
    # plain text test: a TEMP that differs in letter case or in slashes does not match
    (TEMP + r"\_MEI84122\app.exe", TEMP.lower(), TEMP + r"\_MEI84122\app.exe"),
    (TEMP + r"\_MEI84122\app.exe", TEMP.replace("\\", "/"), TEMP + r"\_MEI84122\app.exe"),
    # TEMP at a drive root, or a bare drive, matches every path on that drive: the climb ends at the root
    (PROGRAM, "C:\\", "C:\\"),
    (PROGRAM, "C:", "C:\\"),
    (r"D:\tools\app.exe", "C:\\", r"D:\tools\app.exe"),
    (r"\\fileserver\apps\MyApp\app.exe", "\\\\fileserver\\apps\\", "\\\\fileserver\\apps\\"),
])
def test_exe_path(windows, monkeypatch, argv0, temp, expected):
    windows.add(argv0)
    monkeypatch.setattr(sys, "argv", [argv0])
    monkeypatch.setenv("TEMP", temp)
    assert t_pathkit.get_real_exe_dir() == expected


def test_exe_path_missing_names_the_resolved_windows_path(windows, monkeypatch):
    monkeypatch.setattr(sys, "argv", [r"C:\Program Files\MyApp\.\app.exe"])
    monkeypatch.setenv("TEMP", TEMP)
    with pytest.raises(RuntimeError) as info:
        t_pathkit.get_real_exe_dir()
    assert str(info.value) == "无法定位 .exe 真实路径: " + PROGRAM


@pytest.mark.parametrize("argv0, layer, expected", [
    (PROGRAM, 0, r"C:\Program Files\MyApp"),
    (PROGRAM, 1, r"C:\Program Files"),
    (PROGRAM, 2, "C:\\"),
    (PROGRAM, 40, "C:\\"),
    (r"\\fileserver\apps\MyApp\app.exe", 1, "\\\\fileserver\\apps\\"),
    (r"\\fileserver\apps\MyApp\app.exe", 40, "\\\\fileserver\\apps\\"),
    (TEMP + r"\_MEI84122\app.exe", 0, r"C:\Users\me\AppData\Local"),
])
def test_packaged_branch_climbs_to_the_drive_or_share_root(windows, monkeypatch, argv0, layer, expected):
    windows.add(argv0)
    monkeypatch.setattr(sys, "argv", [argv0])
    monkeypatch.setenv("TEMP", TEMP)
    assert t_pathkit.getProjectPath(layer) == expected


# --- the source branch of getProjectPath ------------------------------------------------------

@pytest.mark.parametrize("main_file, tree, auto, expected", [
    (r"C:\proj\src\main.py", [r"C:\proj\pyproject.toml"], Auto_Mode.normal, r"C:\proj"),
    (r"C:\proj\src\main.py", [r"C:\proj\.idea" + "\\"], Auto_Mode.high, r"C:\proj"),
    (r"C:\proj\src\main.py", [], Auto_Mode.highest, "C:\\"),
    # a dot marker in the drive root as well: proj's does not count, and the root's never does
    (r"C:\proj\src\main.py", [r"C:\proj\.git" + "\\", r"C:\.git" + "\\"], Auto_Mode.normal, "C:\\"),
    (r"\\fileserver\code\proj\main.py", [], Auto_Mode.highest, "\\\\fileserver\\code\\"),
    (r"C:\proj\src\main.py", [r"C:\proj\pyproject.toml"], Auto_Mode.disable, r"C:\proj\src"),
])
def test_source_branch_with_windows_paths(windows, monkeypatch, main_file, tree, auto, expected):
    windows.add(main_file, *tree)
    monkeypatch.setattr(t_pathkit, "is_nuitka_packaged", lambda: False)
    main = types.ModuleType("__main__")
    main.__file__ = main_file
    monkeypatch.setitem(sys.modules, "__main__", main)
    assert t_pathkit.getProjectPath(0, auto) == expected


# --- get_temp_path ----------------------------------------------------------------------------

@pytest.mark.parametrize("relative, expected", [
    ("", TEMP + r"\_MEI84122"),
    (r"assets\logo.png", TEMP + r"\_MEI84122\assets\logo.png"),
    ("assets/logo.png", TEMP + r"\_MEI84122\assets\logo.png"),
    (r"..\shared\x.dll", TEMP + r"\shared\x.dll"),
    (r"D:\data\x.bin", r"D:\data\x.bin"),
])
def test_resource_in_a_windows_bundle(windows, monkeypatch, relative, expected):
    monkeypatch.setattr(sys, "frozen", True, raising=False)
    monkeypatch.setattr(sys, "_MEIPASS", TEMP + r"\_MEI84122", raising=False)
    assert t_pathkit.get_temp_path(relative) == expected


class AbsoluteWindowsPath(pathlib.PureWindowsPath):
    def absolute(self):
        assert self.is_absolute()
        return self


@pytest.mark.parametrize("relative, expected", [
    ("", r"C:\app"),
    (r"res\icon.ico", r"C:\app\res\icon.ico"),
    (r"..\..\x", "C:\\x"),
])
def test_resource_beside_a_windows_caller(windows, monkeypatch, relative, expected):
    caller = types.SimpleNamespace(filename=r"C:\app\main.py")
    monkeypatch.setattr(t_pathkit, "inspect", types.SimpleNamespace(stack=lambda: [None, caller]))
    monkeypatch.setattr(t_pathkit, "pathlib", types.SimpleNamespace(Path=AbsoluteWindowsPath))
    assert t_pathkit.get_temp_path(relative) == expected


# --- copy_file_to -----------------------------------------------------------------------------

@pytest.fixture
def copies(windows, monkeypatch):
    """Records os.makedirs and shutil.copy2 calls; C:\\data\\src\\a.txt and D:\\out\\ exist."""
    windows.add(r"C:\data\src\a.txt", "D:\\out\\", r"\\fileserver\share\a.txt")
    calls = []
    monkeypatch.setattr(os, "makedirs", lambda p, exist_ok=False: calls.append(("makedirs", p, exist_ok)))
    monkeypatch.setattr(t_pathkit, "shutil", types.SimpleNamespace(copy2=lambda s, d: calls.append(("copy2", s, d))))
    return calls


@pytest.mark.parametrize("src, dst, name, expected", [
    (r"C:\data\src", r"D:\out\new", "a.txt", [
        ("makedirs", "D:/out/new", True),
        ("makedirs", "D:/out/new", True),
        ("copy2", "C:/data/src/a.txt", "D:/out/new/a.txt")]),
    (r"C:\data/src\a.txt", "D:/out\\b.txt", None, [
        ("makedirs", "D:/out", True),
        ("copy2", "C:/data/src/a.txt", "D:/out/b.txt")]),
    (r"\\fileserver\share", r"D:\out", "a.txt", [
        ("makedirs", "D:/out", True),
        ("makedirs", "D:/out", True),
        ("copy2", "//fileserver/share/a.txt", "D:/out/a.txt")]),
])
def test_copy_with_windows_paths(copies, src, dst, name, expected):
    assert t_pathkit.copy_file_to(src, dst, file_name=name) is None
    assert copies == expected


@pytest.mark.parametrize("src, dst, name, error, message", [
    (r"C:\data\missing", r"D:\out", "a.txt", ValueError,
     "Source must be a directory when file_name is provided: C:/data/missing"),
    (r"C:\data\src", r"D:\out\a.txt", None, ValueError, "Source must be a file when file_name is None: C:/data/src"),
    (r"C:\data\src\a.txt", "D:\\", None, ValueError, "Destination must be a file when file_name is None: D:/"),
    (r"C:\data\src\b.txt", r"D:\out\b.txt", None, FileNotFoundError, "Source file not found: C:/data/src/b.txt"),
])
def test_copy_errors_name_forward_slashed_windows_paths(copies, src, dst, name, error, message):
    with pytest.raises(error) as info:
        t_pathkit.copy_file_to(src, dst, True, name)
    assert str(info.value) == message
    assert not any(c[0] == "copy2" for c in copies)


def test_copy_onto_an_existing_windows_destination(copies, windows):
    windows.add(r"D:\out\b.txt", "D:\\out\\sub\\a.txt\\")
    assert t_pathkit.copy_file_to(r"C:\data\src\a.txt", r"D:\out\b.txt") is None
    assert t_pathkit.copy_file_to(r"C:\data\src", r"D:\out\sub", file_name="a.txt") is None
    assert [c for c in copies if c[0] == "copy2"] == []  # left alone without cover
    with pytest.raises(ValueError) as info:
        t_pathkit.copy_file_to(r"C:\data\src", r"D:\out\sub", True, "a.txt")
    assert str(info.value) == "Destination is a directory (expected file): D:/out/sub/a.txt"


# --- print_file_tree --------------------------------------------------------------------------

TREE = [r"C:\Temp\top\a.txt", r"C:\Temp\top\sub\b.txt", r"C:\Temp\top\sub\inner\c.txt"]


@pytest.mark.parametrize("top", [r"C:\Temp\top", "C:/Temp/top", r"c:\temp\TOP"])
def test_tree_levels_count_windows_separators(windows, capsys, top):
    windows.add(*TREE)
    t_pathkit.print_file_tree(top)
    base = ntpath.basename(top)
    assert capsys.readouterr().out == (
        f"临时目录: {top}\n\n"
        f"{base}/\n"
        "    a.txt\n"
        "    sub/\n"
        "        b.txt\n"
        "        inner/\n"
        "            c.txt\n"
    )


@pytest.mark.parametrize("top", [r"C:\Temp\top" + "\\", "C:/Temp/top/"])
def test_tree_of_a_windows_path_with_a_trailing_separator(windows, capsys, top):
    windows.add(*TREE)
    t_pathkit.print_file_tree(top)
    assert capsys.readouterr().out == (
        f"临时目录: {top}\n\n"
        "/\n"
        "    a.txt\n"
        "sub/\n"
        "    b.txt\n"
        "    inner/\n"
        "        c.txt\n"
    )


def test_tree_of_a_drive_root(windows, capsys):
    windows.add(r"D:\x.txt", r"D:\sub\y.txt")
    t_pathkit.print_file_tree("D:\\")
    assert capsys.readouterr().out == "临时目录: D:\\\n\n/\n    x.txt\nsub/\n    y.txt\n"


# --- the same rules in the Windows interpreter, on its real ntpath and file system -------------

on_windows = pytest.mark.skipif(not ON_WINDOWS, reason="needs the Windows interpreter (its ntpath and file system)")


@pytest.fixture
def disk(tmp_path, monkeypatch):
    """Real files below the scratch directory, named by Windows path; not a bundle unless a
    test says so (TEMP unset), no sys.frozen."""
    root = os.path.realpath(tmp_path)
    monkeypatch.delenv("TEMP", raising=False)
    monkeypatch.delattr(sys, "frozen", raising=False)

    def make(*relative):
        """A name ending in a backslash is a directory; the others are files. Returns the paths."""
        paths = []
        for rel in relative:
            path = ntpath.join(root, rel)
            os.makedirs(path if rel.endswith("\\") else ntpath.dirname(path), exist_ok=True)
            if not rel.endswith("\\"):
                open(path, "w").close()
            paths.append(path.rstrip("\\"))
        return paths

    make.root = root
    make.drive = ntpath.splitdrive(root)[0] + "\\"
    return make


@on_windows
@pytest.mark.parametrize("argv0, temp, expected", [
    (r"MyApp\app.exe", r"Temp", r"MyApp\app.exe"),
    (r"MyApp\bin\..\.\app.exe", r"Temp", r"MyApp\app.exe"),
    # a bundle unpacked below TEMP, at any depth, gives TEMP itself, without the trailing separator
    (r"Temp\_MEI84122\app.exe", r"Temp", r"Temp"),
    (r"Temp\onefile_1234\a\b\app.exe", "Temp\\", r"Temp"),
    # plain text test: a TEMP that differs in letter case or in slashes does not match
    (r"Temp\_MEI84122\app.exe", "TEMP-UPPER", r"Temp\_MEI84122\app.exe"),
    (r"Temp\_MEI84122\app.exe", "TEMP-SLASHES", r"Temp\_MEI84122\app.exe"),
    # TEMP at the drive root, or the bare drive, matches every path on that drive
    (r"MyApp\app.exe", "DRIVE", "DRIVE"),
    (r"MyApp\app.exe", "BARE-DRIVE", "DRIVE"),
])
def test_exe_path_on_windows(disk, monkeypatch, argv0, temp, expected):
    [made] = disk(ntpath.normpath(argv0))
    spelled = {"DRIVE": disk.drive, "BARE-DRIVE": disk.drive.rstrip("\\"),
               "TEMP-UPPER": ntpath.join(disk.root, "Temp").upper(),
               "TEMP-SLASHES": ntpath.join(disk.root, "Temp").replace("\\", "/")}
    monkeypatch.setenv("TEMP", spelled.get(temp) or ntpath.join(disk.root, temp))
    monkeypatch.setattr(sys, "argv", [ntpath.join(disk.root, argv0)])
    assert os.path.isfile(made)
    assert t_pathkit.get_real_exe_dir() == (disk.drive if expected == "DRIVE" else ntpath.join(disk.root, expected))


@on_windows
def test_exe_path_missing_on_windows(disk, monkeypatch):
    monkeypatch.setattr(sys, "argv", [ntpath.join(disk.root, r"MyApp\.\app.exe")])
    with pytest.raises(RuntimeError) as info:
        t_pathkit.get_real_exe_dir()
    assert str(info.value) == "无法定位 .exe 真实路径: " + ntpath.join(disk.root, r"MyApp\app.exe")


@on_windows
@pytest.mark.parametrize("layer, expected", [(0, r"MyApp"), (1, ""), (40, "DRIVE")])
def test_packaged_branch_climbs_to_the_drive_root_on_windows(disk, monkeypatch, layer, expected):
    [app] = disk(r"MyApp\app.exe")
    monkeypatch.setattr(sys, "argv", [app])
    want = disk.drive if expected == "DRIVE" else ntpath.normpath(ntpath.join(disk.root, expected))
    assert t_pathkit.getProjectPath(layer) == want


@on_windows
def test_packaged_bundle_below_temp_on_windows(disk, monkeypatch):
    [app] = disk(r"AppData\Local\Temp\_MEI84122\app.exe")
    monkeypatch.setenv("TEMP", ntpath.join(disk.root, r"AppData\Local\Temp"))
    monkeypatch.setattr(sys, "argv", [app])
    assert t_pathkit.getProjectPath(0) == ntpath.join(disk.root, r"AppData\Local")


@on_windows
@pytest.mark.parametrize("tree, auto, expected", [
    ([r"proj\pyproject.toml"], Auto_Mode.normal, r"proj"),
    ([r"proj\.idea" + "\\"], Auto_Mode.high, r"proj"),
    ([r"proj\pyproject.toml"], Auto_Mode.disable, r"proj\src"),
])
def test_source_branch_on_windows(disk, monkeypatch, tree, auto, expected):
    [main_file, *_] = disk(r"proj\src\main.py", *tree)
    monkeypatch.setattr(t_pathkit, "is_nuitka_packaged", lambda: False)
    main = types.ModuleType("__main__")
    main.__file__ = main_file
    monkeypatch.setitem(sys.modules, "__main__", main)
    assert t_pathkit.getProjectPath(0, auto) == ntpath.join(disk.root, expected)


@on_windows
@pytest.mark.parametrize("relative, expected", [
    ("", r"_MEI84122"),
    (r"assets\logo.png", r"_MEI84122\assets\logo.png"),
    ("assets/logo.png", r"_MEI84122\assets\logo.png"),
    (r"..\shared\x.dll", r"shared\x.dll"),
])
def test_resource_in_a_windows_bundle_on_windows(disk, monkeypatch, relative, expected):
    monkeypatch.setattr(sys, "frozen", True, raising=False)
    monkeypatch.setattr(sys, "_MEIPASS", ntpath.join(disk.root, "_MEI84122"), raising=False)
    assert t_pathkit.get_temp_path(relative) == ntpath.join(disk.root, expected)
    other_drive = "Q:\\" if disk.drive.upper() != "Q:\\" else "R:\\"
    assert t_pathkit.get_temp_path(other_drive + r"data\x.bin") == other_drive + r"data\x.bin"


@on_windows
def test_copy_with_windows_paths_on_windows(disk):
    [src] = disk(r"data\src\a.txt")
    src_dir = ntpath.dirname(src)
    slashed = disk.root.replace("\\", "/")
    assert t_pathkit.copy_file_to(src_dir, ntpath.join(disk.root, r"out\new"), file_name="a.txt") is None
    assert os.path.isfile(ntpath.join(disk.root, r"out\new\a.txt"))
    mixed = disk.root + r"\data/src\a.txt"
    assert t_pathkit.copy_file_to(mixed, disk.root + "/out\\b.txt") is None
    assert os.path.isfile(ntpath.join(disk.root, r"out\b.txt"))
    for args, error, message in [
        ((ntpath.join(disk.root, r"data\missing"), ntpath.join(disk.root, "out"), False, "a.txt"), ValueError,
         f"Source must be a directory when file_name is provided: {slashed}/data/missing"),
        ((src_dir, ntpath.join(disk.root, r"out\a.txt")), ValueError,
         f"Source must be a file when file_name is None: {slashed}/data/src"),
        ((ntpath.join(src_dir, "b.txt"), ntpath.join(disk.root, r"out\b.txt"), True), FileNotFoundError,
         f"Source file not found: {slashed}/data/src/b.txt"),
    ]:
        with pytest.raises(error) as info:
            t_pathkit.copy_file_to(*args)
        assert str(info.value) == message


@on_windows
@pytest.mark.parametrize("spelling", ["as made", "slashes", "other case", "trailing backslash"])
def test_tree_levels_count_windows_separators_on_windows(disk, capsys, spelling):
    disk(r"top\a.txt", r"top\sub\b.txt", r"top\sub\inner\c.txt")
    top = ntpath.join(disk.root, "top")
    top = {"as made": top, "slashes": top.replace("\\", "/"), "other case": ntpath.join(disk.root, "TOP"),
           "trailing backslash": top + "\\"}[spelling]
    t_pathkit.print_file_tree(top)
    if spelling == "trailing backslash":  # the top's name is empty, and it counts one level more
        expected = "/\n    a.txt\nsub/\n    b.txt\n    inner/\n        c.txt\n"
    else:
        expected = (f"{ntpath.basename(top)}/\n    a.txt\n    sub/\n        b.txt\n        inner/\n"
                    "            c.txt\n")
    assert capsys.readouterr().out == f"临时目录: {top}\n\n" + expected
