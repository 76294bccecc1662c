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

# The Python twin: the shared one in tests/twins.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))
from twins import t_pathkit as twin_pathkit  # noqa: E402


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
    twin = twin_pathkit
    top = tempfile.mkdtemp(prefix="bench_pathkit_")
    saved_main = sys.modules["__main__"]
    saved_argv = sys.argv[:]
    saved_nuitka = t_pathkit.is_nuitka_packaged
    saved_twin_nuitka = twin.is_nuitka_packaged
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
        twin.is_nuitka_packaged = saved_twin_nuitka
        sys.argv = saved_argv
        sys.modules["__main__"] = saved_main
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()
