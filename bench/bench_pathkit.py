"""Timing of t_pathkit beside the same code written in plain Python.

Not a test: prints the time per call of each native function and of its Python twin, and
the ratio (Python time / native time; above 1 means the native one is faster). Each figure is
the best of a fixed number of rounds of timeit. Three tables: the file system as it is; the
file-system tests (exists, isdir, isfile, realpath) answered from memory; and every os.path
helper the functions call answered by a builtin, which leaves only the functions' own work.
Both sides go through the same os.path attributes, so each table patches both alike.

    PYTHONPATH=<build dir> python3 bench/bench_pathkit.py
"""

import operator
import os
import shutil
import sys
import tempfile
import timeit
import types

import t_pathkit

NUMBER = 1000
ROUNDS = 11
DEPTH = 10

# The Python twin of the functions under measurement, in a module of its own so that its
# global names are looked up as in any module.
TWIN_SOURCE = '''
import enum
import inspect
import operator
import os
import shutil
import sys


class Auto_Mode(enum.Enum):
    disable = 0
    normal = 1
    high = 2
    highest = 3


def isEntryPoint():
    main_script = os.path.realpath(sys.argv[0])
    caller_frame = inspect.currentframe().f_back
    caller_globals = caller_frame.f_globals
    if caller_globals.get("__name__") == "__main__" and "__file__" in caller_globals:
        caller_file = os.path.realpath(caller_globals["__file__"])
        return caller_file == main_script
    return False


def is_nuitka_packaged() -> bool:
    return "__compiled__" in globals()


def is_pyinstaller_packaged() -> bool:
    return getattr(sys, "frozen", False) and hasattr(sys, "_MEIPASS")


def copy_file_to(becopyed_file_path: str, new_file_path: str, cover: bool = False, file_name: str = None):
    becopyed_file_path = becopyed_file_path.replace("\\\\", "/")
    new_file_path = new_file_path.replace("\\\\", "/")
    if file_name is not None:
        src_path = f"{becopyed_file_path}/{file_name}"
        dst_path = f"{new_file_path}/{file_name}"
        if not os.path.isdir(becopyed_file_path):
            raise ValueError(f"Source must be a directory when file_name is provided: {becopyed_file_path}")
        os.makedirs(new_file_path, exist_ok=True)
    else:
        src_path = becopyed_file_path
        dst_path = new_file_path
        if os.path.isdir(src_path):
            raise ValueError(f"Source must be a file when file_name is None: {src_path}")
        if os.path.isdir(dst_path):
            raise ValueError(f"Destination must be a file when file_name is None: {dst_path}")
    if not os.path.isfile(src_path):
        raise FileNotFoundError(f"Source file not found: {src_path}")
    if os.path.exists(dst_path):
        if not cover:
            return
        if os.path.isdir(dst_path):
            raise ValueError(f"Destination is a directory (expected file): {dst_path}")
    os.makedirs(os.path.dirname(dst_path), exist_ok=True)
    shutil.copy2(src_path, dst_path)


def getProjectPath(layer: int = 0, auto: Auto_Mode = Auto_Mode.highest) -> str:
    if layer < 0:
        raise ValueError("layer参数不能为负数")
    if is_pyinstaller_packaged() or is_nuitka_packaged():
        layer = layer + 1
        base_path = get_real_exe_dir()
        for _ in range(layer):
            parent = os.path.dirname(base_path)
            if parent == base_path:
                break
            base_path = parent
        return os.path.normpath(base_path)

    main_module = sys.modules.get("__main__")
    if not hasattr(main_module, "__file__"):
        raise RuntimeError("无法确定主模块路径")
    current_path = os.path.dirname(os.path.abspath(main_module.__file__))
    if auto == Auto_Mode.disable:
        project_path = current_path
    else:
        def is_project_dir(path: str) -> bool:
            """检查给定路径是否是项目根目录"""
            normal_markers = ["pyproject.toml", ".git", "requirements.txt"]
            high_markers = [".idea", ".venv", ".vscode"]
            markers = []
            if auto.value >= Auto_Mode.normal.value:
                markers.extend(normal_markers)
            if auto.value >= Auto_Mode.high.value:
                markers.extend(high_markers)
            for marker in markers:
                target = os.path.join(path, marker)
                if not os.path.exists(target):
                    continue
                if not marker.startswith("."):
                    return True
                parent_marker = os.path.join(os.path.dirname(path), marker)
                if os.path.exists(parent_marker):
                    continue
                return True
            return False

        project_path = current_path
        while True:
            if is_project_dir(project_path):
                break
            parent = os.path.dirname(project_path)
            if parent == project_path:
                break
            project_path = parent
    for _ in range(layer):
        parent = os.path.dirname(project_path)
        if parent == project_path:
            break
        project_path = parent
    return os.path.normpath(project_path)
'''


def make_twin():
    twin = types.ModuleType("py_pathkit")
    exec(compile(TWIN_SOURCE, "<py_pathkit>", "exec"), twin.__dict__)
    return twin


def best_per_call(native, python):
    """Best time per call of each, their rounds taken in turn so that drift hits both alike."""
    best_native = best_python = float("inf")
    for _ in range(ROUNDS):
        best_native = min(best_native, timeit.timeit(native, number=NUMBER))
        best_python = min(best_python, timeit.timeit(python, number=NUMBER))
    return best_native / NUMBER, best_python / NUMBER


def entry_point_caller(mod):
    def call():
        return mod.isEntryPoint()
    return call


class Workload:
    """A ten-level tree with a project marker at its top, and a source/destination file pair."""

    def __init__(self, top):
        self.root = os.path.join(top, "proj")
        deep = self.root
        for level in range(DEPTH):
            deep = os.path.join(deep, f"level{level}")
        os.makedirs(deep)
        open(os.path.join(self.root, "pyproject.toml"), "w").close()
        self.script = os.path.join(deep, "main.py")
        with open(self.script, "w") as f:
            f.write("pass\n")
        self.src = os.path.join(top, "src.bin")
        self.dst = os.path.join(top, "dst.bin")
        for p in (self.src, self.dst):
            with open(p, "wb") as f:
                f.write(b"x" * 1024)
        self.existing = {self.root, os.path.join(self.root, "pyproject.toml"), self.src, self.dst, self.script}
        # every directory from the script's up to the root, with its parent
        self.parents = {self.script: deep}
        path = deep
        while path not in self.parents:
            self.parents[path] = os.path.dirname(path)
            path = self.parents[path]

    def cases(self, mod):
        return [
            (f"getProjectPath, {DEPTH} levels up to the marker", mod.getProjectPath),
            (f"getProjectPath, auto=disable, {DEPTH} levels up",
             lambda: mod.getProjectPath(DEPTH, mod.Auto_Mode.disable)),
            ("copy_file_to, destination exists, cover=False", lambda: mod.copy_file_to(self.src, self.dst)),
            ("isEntryPoint", entry_point_caller(mod)),
        ]


def run_table(title, work, native, twin):
    print(title)
    print(f"{'':48} {'native µs':>10} {'Python µs':>10} {'ratio':>7}")
    for (name, fn_native), (_, fn_twin) in zip(work.cases(native), work.cases(twin)):
        assert fn_native() == fn_twin(), name
        t_native, t_twin = best_per_call(fn_native, fn_twin)
        print(f"{name:48} {t_native * 1e6:10.2f} {t_twin * 1e6:10.2f} {t_twin / t_native:6.2f}x")
    print()


def main():
    twin = make_twin()
    top = tempfile.mkdtemp(prefix="bench_pathkit_")
    saved_main = sys.modules["__main__"]
    saved_argv = sys.argv[:]
    saved_nuitka = t_pathkit.is_nuitka_packaged
    saved_path_funcs = {name: getattr(os.path, name) for name in
                        ("exists", "isdir", "isfile", "realpath", "join", "dirname", "abspath", "normpath")}
    try:
        work = Workload(top)
        # The source branch: a main module deep in the tree, packaging tests answering False.
        main = types.ModuleType("__main__")
        main.__file__ = work.script
        sys.modules["__main__"] = main
        sys.argv = [work.script]
        t_pathkit.is_nuitka_packaged = twin.is_nuitka_packaged = lambda: False

        print(f"{NUMBER} calls per round, best of {ROUNDS} rounds; ratio = Python time / native time\n")
        run_table("File system as is", work, t_pathkit, twin)

        # Same calls, the file-system tests answered from a set, realpath as the identity.
        existing = frozenset(work.existing)
        files = frozenset({work.src, work.dst, work.script, os.path.join(work.root, "pyproject.toml")})
        os.path.exists = existing.__contains__
        os.path.isfile = files.__contains__
        os.path.isdir = (existing - files).__contains__
        os.path.realpath = str
        run_table("File-system tests answered from memory", work, t_pathkit, twin)

        # The path helpers too: join as concatenation, dirname from a table, the rest identity.
        os.path.join = operator.add
        os.path.dirname = work.parents.__getitem__
        os.path.abspath = os.path.normpath = str
        os.path.exists = frozenset(existing | {work.root + "pyproject.toml"}).__contains__
        run_table("Every os.path helper answered by a builtin (the functions' own work)", work, t_pathkit, twin)
    finally:
        for name, fn in saved_path_funcs.items():
            setattr(os.path, name, fn)
        t_pathkit.is_nuitka_packaged = saved_nuitka
        sys.argv = saved_argv
        sys.modules["__main__"] = saved_main
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()
