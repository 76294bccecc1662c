"""Every public callable of the three modules beside its Python twin (tests/twins), in one run.

    python bench/compare.py [--rounds 21] [--quick] [--only PATTERN] [--callgrind] [--pacing] [--load]

For each row, the native call and the twin's call are timed in turn (the order swapped every
round), with the garbage collector off; a round times one loop of each side sized to about
0.02-0.04 s (as timeit's autorange does), back to back. The ratio is the median over the
rounds of native time / twin time within a round: above 1.00 the native module is slower. (This
machine has slow spells lasting seconds; a ratio taken within a round sees both sides in the
same spell, where a ratio of the two sides' medians mixes spells.) The rounds are shared out
over three fresh interpreters (--processes), one after another: where a process's code and data
happen to lie moves all its timings by a percent or two. The times shown are the medians of the
rounds, in µs per call. The worst ratio is printed last. Both sides get the very same stand-ins (a2s, the Web API session, the instant
query method) and the same inputs; nothing is sent over the network, and name resolution only
sees 127.0.0.1. The rows "os.path in memory: ..." make the same t_pathkit calls with os.path's
helpers answered by builtins (os_path_in_memory), which leaves the functions' own work. Under
the tprint rows, the floor both share: print() and inspect.getframeinfo() timed alone.

Imports: "cold" starts a fresh interpreter for `import <module>`, sides alternated, and times
the import statement inside it; each side's PYTHONPATH starts with one directory holding a
copy of its three modules (the twins with their bytecode), so both search the same number of
places for every module they import. "warm" executes a fresh module object from the module's spec
(importlib.util.module_from_spec + exec_module) while its dependencies are loaded.

--callgrind also counts instructions per call (valgrind --tool=callgrind): one driver process
per side runs each row N and then 3N times between markers, and the difference gives the count
for 2N calls, free of set-up and start-up. Cold imports are counted as whole processes less a
bare interpreter. --pacing runs the query_servers pacing check of bench_batch.py (200 local A2S
servers answering after 50 ms; wall time against the pacing floor), for both sides. --load runs
query_servers under load for both sides (see load(): a fleet of --load-servers servers, 30 %
silent, 10 % garbage, 10 % late; pacing of four settings against their floor, then memory over
ten batches).
"""

import argparse
import compileall
import contextlib
import dataclasses
import gc
import importlib.util
import inspect
import json
import math
import operator
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import timeit
import tracemalloc
import types

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TWINS = os.path.join(ROOT, "tests", "twins")
DATA = os.path.join(ROOT, "tests", "data")
sys.path.insert(0, os.path.join(ROOT, "tests"))
sys.path.insert(0, ROOT)  # tests.fixtures, for --pacing

import a2s  # noqa: E402

import t_pathkit  # noqa: E402
import t_srvprobe  # noqa: E402
import t_trace  # noqa: E402
from twins import t_pathkit as twin_pathkit  # noqa: E402
from twins import t_srvprobe as twin_srvprobe  # noqa: E402
from twins import t_trace as twin_trace  # noqa: E402

SIDES = ("native", "twin")
MODULES = {"native": {"t_srvprobe": t_srvprobe, "t_pathkit": t_pathkit, "t_trace": t_trace},
           "twin": {"t_srvprobe": twin_srvprobe, "t_pathkit": twin_pathkit, "t_trace": twin_trace}}


# --- the shared stand-ins -----------------------------------------------------------------

class Sink:
    """stdout while timing: takes every line and keeps nothing."""

    def write(self, text):
        return len(text)

    def flush(self):
        pass


def _capture_info():
    with open(os.path.join(DATA, "a2s_info", "source_csgo_bombgame.json"), encoding="utf-8") as f:
        sidecar = json.load(f)
    info = eval(sidecar["python_a2s_1_4_1_repr"], vars(a2s))  # noqa: S307 - our own capture file
    return dataclasses.replace(info, ping=0.0123)


INFO = _capture_info()
ADDRESS = ("127.0.0.1", 27015)
A2S_LINE = f"Server: {ADDRESS}, Info: {INFO}"
A2S_ERROR_LINE = f"Server: {ADDRESS}, Error: timed out"
with open(os.path.join(DATA, "web_api", "getserverlist_cs2_lodge_retake.json"), encoding="utf-8") as _f:
    WEB_BODY = _f.read()
STEAM_LINE = f"Server: {ADDRESS}, Info: {json.loads(WEB_BODY)}"
STEAM_ERROR_LINE = f"Server: {ADDRESS}, Error: Expecting value: line 1 column 1 (char 0)"
RECORD_ARGS = ("203.0.113.9", 27015, "BombGame by xPaw & Co.", "0", "16", "de_dust2",
               "Counter-Strike: Global Offensive", "0.0123", None, True)
RECORD_KWARGS = dict(zip(["server_ip", "server_port", "server_name", "server_onlineplayer_count",
                          "server_maxplayer_count", "server_mapname", "game", "timeout", "gametype",
                          "querystatus"], RECORD_ARGS))


class StandInA2S:
    """Bound as the module attribute `a2s` of both modules: info() answers at once, always with
    the same object."""

    def info(self, address, timeout, encoding):
        return INFO


class Reply:
    def __init__(self, text):
        self.text = text

    def close(self):
        pass


class FakeSession:
    """A client's session: get() returns a reply holding a real GetServerList body."""

    def __init__(self, body):
        self.reply = Reply(body)

    def get(self, url, headers=None, verify=None, timeout=None):
        return self.reply


def instant_query(server_address):
    """The A2S query method of a client in the query_servers row: answers at once."""
    return A2S_LINE


class Caller:
    """tprint is called from a method, so the detailed prefix has a `self` to name."""

    def short(self, tprint):
        tprint("value", 42)

    def detailed(self, tprint):
        tprint("value", 42, isp_details=True)

    # what both tprints are built on, alone
    def print_alone(self):
        print("{compare.py, Line 1}: ", "value", 42)

    def frame_info_alone(self):
        inspect.getframeinfo(sys._getframe())


class Tree:
    """A temporary tree: a project with markers and a main script four levels below it, a temp
    directory, a file pair for copy_file_to and a small tree for print_file_tree."""

    def __init__(self):
        self.top = tempfile.mkdtemp(prefix="compare_")
        self.project = os.path.join(self.top, "proj")
        self.script_dir = os.path.join(self.project, "src", "pkg", "app", "cli")
        os.makedirs(self.script_dir)
        os.makedirs(os.path.join(self.project, ".git"))
        open(os.path.join(self.project, "pyproject.toml"), "w").close()
        self.script = os.path.join(self.script_dir, "main.py")
        with open(self.script, "w") as f:
            f.write("pass\n")
        self.temp = os.path.join(self.top, "temp")
        os.makedirs(self.temp)
        self.src = os.path.join(self.top, "src.bin")
        self.dst = os.path.join(self.top, "dst.bin")
        for p in (self.src, self.dst):
            with open(p, "wb") as f:
                f.write(b"x" * 1024)
        self.small = os.path.join(self.top, "small")
        for d in ("a", os.path.join("a", "b"), "c"):
            os.makedirs(os.path.join(self.small, d))
        for name in ("one.txt", os.path.join("a", "two.txt"), os.path.join("a", "b", "three.txt"),
                     os.path.join("c", "four.txt")):
            open(os.path.join(self.small, name), "w").close()

    def remove(self):
        shutil.rmtree(self.top, ignore_errors=True)


# What os_path_in_memory replaces, and the functions' calls reach.
IN_MEMORY = ("exists", "isdir", "isfile", "realpath", "join", "dirname", "abspath", "normpath")


@contextlib.contextmanager
def os_path_in_memory(tree):
    """os.path's helpers answered by builtins from what the tree holds: exists, isdir and isfile
    from sets, join as concatenation, dirname from a table, realpath, abspath and normpath as
    the identity. Both modules call the same os.path attributes, so what is left of a call is
    the function's own work."""
    parents = {}
    path = tree.script
    while path not in parents:  # every directory from the script's up to the root
        parents[path] = os.path.dirname(path)
        path = parents[path]
    files = {tree.src, tree.dst, tree.script, tree.project + "pyproject.toml"}  # join is +
    files = frozenset(files | {f.replace("\\", "/") for f in files})  # as copy_file_to writes them
    dirs = frozenset(set(parents.values()) | {tree.top, tree.temp, tree.small})
    saved = {name: getattr(os.path, name) for name in IN_MEMORY}
    try:
        os.path.exists = (files | dirs).__contains__
        os.path.isfile = files.__contains__
        os.path.isdir = dirs.__contains__
        os.path.join = operator.add
        os.path.dirname = parents.__getitem__
        os.path.realpath = os.path.abspath = os.path.normpath = str
        yield
    finally:
        for name, fn in saved.items():
            setattr(os.path, name, fn)


@contextlib.contextmanager
def stacked(*contexts):
    with contextlib.ExitStack() as stack:
        for context in contexts:
            stack.enter_context(context)
        yield


@contextlib.contextmanager
def environment(tree):
    """What every row runs under: the stand-in a2s on both modules, a main script and TEMP in the
    tree, stdout into a sink."""
    saved_a2s = t_srvprobe.a2s, twin_srvprobe.a2s
    saved_argv, saved_main, saved_stdout = sys.argv, sys.modules["__main__"], sys.stdout
    saved_temp = os.environ.get("TEMP")
    stand_in = StandInA2S()
    main = types.ModuleType("__main__")
    main.__file__ = tree.script
    try:
        t_srvprobe.a2s = twin_srvprobe.a2s = stand_in
        sys.argv = [tree.script]
        sys.modules["__main__"] = main
        os.environ["TEMP"] = tree.temp
        sys.stdout = Sink()
        yield
    finally:
        sys.stdout = saved_stdout
        if saved_temp is None:
            os.environ.pop("TEMP", None)
        else:
            os.environ["TEMP"] = saved_temp
        sys.modules["__main__"] = saved_main
        sys.argv = saved_argv
        t_srvprobe.a2s, twin_srvprobe.a2s = saved_a2s


# --- the rows -----------------------------------------------------------------------------

@dataclasses.dataclass
class Row:
    name: str
    calls: dict                 # side -> zero-argument callable
    context: object = None      # side -> context manager around that side's loops, or None
    heavy: bool = False         # few calls under callgrind


def source_branch(module):
    """getProjectPath's source branch: the packaging tests answer False (the same stand-in)."""
    @contextlib.contextmanager
    def context():
        saved = module.is_nuitka_packaged
        module.is_nuitka_packaged = _not_packaged
        try:
            yield
        finally:
            module.is_nuitka_packaged = saved
    return context()


def _not_packaged():
    return False


def warm_import(spec):
    def run():
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        return module
    return run


def build_rows(tree):
    rows = []

    def add(name, make, context=None, heavy=False):
        rows.append(Row(name, {side: make(side) for side in SIDES}, context, heavy))

    srv = {side: MODULES[side]["t_srvprobe"] for side in SIDES}
    kit = {side: MODULES[side]["t_pathkit"] for side in SIDES}
    trace = {side: MODULES[side]["t_trace"] for side in SIDES}
    session = FakeSession(WEB_BODY)
    clients, batch_clients = {}, {}
    for side in SIDES:
        clients[side] = srv[side].t_valveServerQuery(2.0, "utf-8", "BENCHKEY")
        clients[side].session = session
        batch_clients[side] = srv[side].t_valveServerQuery(2.0, "utf-8", "BENCHKEY")
        batch_clients[side]._a2s_query_server = instant_query
    record_cls = {side: srv[side].t_valveServerQuery.server_info for side in SIDES}
    success = {side: record_cls[side](*RECORD_ARGS) for side in SIDES}
    with_specmode = {side: record_cls[side](*RECORD_ARGS) for side in SIDES}
    for side in SIDES:
        with_specmode[side].specmode = False
    failure = {side: record_cls[side]("203.0.113.9", 27015) for side in SIDES}
    addresses = [("127.0.0.1", 27015 + i) for i in range(200)]
    caller = Caller()

    add("t_valveServerQuery(...), a real requests session", lambda s: lambda: srv[s].t_valveServerQuery(2.0, "utf-8", "K"))
    add("server_info(...), ten positional", lambda s: lambda: record_cls[s](*RECORD_ARGS))
    add("server_info(...), ten keywords", lambda s: lambda: record_cls[s](**RECORD_KWARGS))
    add("server_info(8 positional, querystatus=True)", lambda s: lambda: record_cls[s](*RECORD_ARGS[:8], querystatus=True))
    add("server_info(host, port)", lambda s: lambda: record_cls[s]("203.0.113.9", 27015))
    add("record.is_error()", lambda s: lambda: success[s].is_error())
    add("str(record), success", lambda s: lambda: str(success[s]))
    add("str(record), success, specmode set", lambda s: lambda: str(with_specmode[s]))
    add("str(record), error record", lambda s: lambda: str(failure[s]))
    add("client._a2s_query_server(address), stand-in a2s",
        lambda s: lambda: clients[s]._a2s_query_server(ADDRESS))
    add("client._steam_query_server(address), fake session",
        lambda s: lambda: clients[s]._steam_query_server(ADDRESS))
    add("_a2s_toServerInfoClass(success line)", lambda s: lambda: clients[s]._a2s_toServerInfoClass(A2S_LINE))
    add("_a2s_toServerInfoClass(error line)", lambda s: lambda: clients[s]._a2s_toServerInfoClass(A2S_ERROR_LINE))
    add("_steam_toServerInfoClass(success line)", lambda s: lambda: clients[s]._steam_toServerInfoClass(STEAM_LINE))
    add("_steam_toServerInfoClass(error line)",
        lambda s: lambda: clients[s]._steam_toServerInfoClass(STEAM_ERROR_LINE))
    add("list(client._batched(range(100), 7))", lambda s: lambda: list(clients[s]._batched(range(100), 7)))
    add('resolve_domain_to_ip("127.0.0.1:27015")',
        lambda s: lambda: clients[s].resolve_domain_to_ip("127.0.0.1:27015"))
    add("query_servers, 200 instant answers, group=0",
        lambda s: lambda: batch_clients[s].query_servers(addresses, srv[s].query_type.A2S, group=0), heavy=True)

    add("is_nuitka_packaged()", lambda s: lambda: kit[s].is_nuitka_packaged())
    add("is_pyinstaller_packaged()", lambda s: lambda: kit[s].is_pyinstaller_packaged())
    add("is_executable()", lambda s: lambda: kit[s].is_executable())
    add("isEntryPoint()", lambda s: lambda: kit[s].isEntryPoint())
    add("get_real_exe_dir()", lambda s: lambda: kit[s].get_real_exe_dir())
    add("get_temp_path('res/x.txt')", lambda s: lambda: kit[s].get_temp_path("res/x.txt"))
    add("getProjectPath(), packaged", lambda s: lambda: kit[s].getProjectPath())
    add("getProjectPath(), source, markers 4 up", lambda s: lambda: kit[s].getProjectPath(),
        context=lambda s: source_branch(kit[s]))
    add("getProjectPath(auto=disable), source", lambda s: lambda: kit[s].getProjectPath(auto=kit[s].Auto_Mode.disable),
        context=lambda s: source_branch(kit[s]))
    add("copy_file_to, destination exists, cover=False", lambda s: lambda: kit[s].copy_file_to(tree.src, tree.dst))
    add("is_dir_exists(dir)", lambda s: lambda: kit[s].is_dir_exists(tree.project))
    add("is_file_exists(file)", lambda s: lambda: kit[s].is_file_exists(tree.src))
    add("print_file_tree(small tree)", lambda s: lambda: kit[s].print_file_tree(tree.small))
    # the same calls with os.path answered from memory: the functions' own work
    add("os.path in memory: getProjectPath(), source", lambda s: lambda: kit[s].getProjectPath(),
        context=lambda s: stacked(source_branch(kit[s]), os_path_in_memory(tree)))
    add("os.path in memory: getProjectPath(auto=disable)",
        lambda s: lambda: kit[s].getProjectPath(auto=kit[s].Auto_Mode.disable),
        context=lambda s: stacked(source_branch(kit[s]), os_path_in_memory(tree)))
    add("os.path in memory: copy_file_to, cover=False", lambda s: lambda: kit[s].copy_file_to(tree.src, tree.dst),
        context=lambda s: os_path_in_memory(tree))
    add("os.path in memory: isEntryPoint()", lambda s: lambda: kit[s].isEntryPoint(),
        context=lambda s: os_path_in_memory(tree))

    add("tprint, short prefix", lambda s: lambda: caller.short(trace[s].tprint))
    add("tprint, detailed prefix", lambda s: lambda: caller.detailed(trace[s].tprint))

    for name in ("t_srvprobe", "t_pathkit", "t_trace"):
        specs = {"native": MODULES["native"][name].__spec__,
                 "twin": importlib.util.spec_from_file_location(name, os.path.join(TWINS, name + ".py"))}
        add(f"import {name}, warm", lambda s, specs=specs: warm_import(specs[s]), heavy=True)
    return rows


def check_rows(rows):
    """Both sides of a row must give the same answer before their times mean anything."""
    def text(v):  # an object shown by its address (a client's session) by its type instead
        r = repr(v)
        return type(v).__qualname__ if re.search(r" at 0x[0-9a-fA-F]+>$", r) else r

    def plain(value):
        if hasattr(value, "__dict__") and not isinstance(value, types.ModuleType):
            return sorted((k, text(v)) for k, v in vars(value).items())
        if isinstance(value, list):
            return [plain(v) for v in value]
        if isinstance(value, types.ModuleType):
            return [n for n in vars(value) if not n.startswith("__") or n in ("__all__", "__compiled__")]
        return value

    for row in rows:
        results = []
        for side in SIDES:
            with (row.context(side) if row.context else contextlib.nullcontext()):
                results.append(plain(row.calls[side]()))
        native, twin = results
        if row.name.startswith("import "):  # the twin's namespace also holds its private helpers
            twin = [n for n in twin if not (n.startswith("_") and not n.startswith("__"))]
        if row.name.startswith("query_servers"):
            native, twin = sorted(map(repr, native)), sorted(map(repr, twin))
        assert native == twin, (row.name, native, twin)


# --- timing -------------------------------------------------------------------------------

def loop_size(fn, target):
    """Calls per round: the first of 1, 2, 5, 10, 20, ... whose loop takes `target` seconds."""
    timer = timeit.Timer(fn)
    number = 1
    while True:
        for factor in (1, 2, 5):
            n = number * factor
            if timer.timeit(n) >= target:
                return n
        number *= 10


def measure(row, rounds, target):
    """µs per call of each side and the ratio native / twin, per round (the two loops of a round
    timed back to back, so that a slow spell of the machine falls on both)."""
    per_call = {side: [] for side in SIDES}
    sizes = {}
    for side in SIDES:
        with (row.context(side) if row.context else contextlib.nullcontext()):
            sizes[side] = loop_size(row.calls[side], target)
    timers = {side: timeit.Timer(row.calls[side]) for side in SIDES}
    for r in range(rounds):
        for side in (SIDES if r % 2 == 0 else SIDES[::-1]):
            with (row.context(side) if row.context else contextlib.nullcontext()):
                per_call[side].append(timers[side].timeit(sizes[side]) / sizes[side] * 1e6)
    ratios = [n / t for n, t in zip(per_call["native"], per_call["twin"])]
    return per_call["native"], per_call["twin"], ratios


def time_rows(pattern, rounds, target):
    """Every row matching `pattern`, timed in this process: [(name, native, twin, ratios)]."""
    table = []
    tree = Tree()
    gc_was_enabled = gc.isenabled()
    try:
        rows = [r for r in build_rows(tree) if re.search(pattern, r.name)]
        with environment(tree):
            check_rows(rows)
            gc.collect()
            gc.disable()
            for row in rows:
                table.append((row.name, *measure(row, rounds, target)))
    finally:
        if gc_was_enabled:
            gc.enable()
        tree.remove()
    return table


def time_rows_in_processes(pattern, rounds, target, processes):
    """The rounds shared out over fresh interpreters, one after another, and put together. Where
    a process's code and data happen to lie shifts its timings by a percent or two, the same way
    for all its rounds: more processes average that out."""
    merged = {}
    workdir = tempfile.mkdtemp(prefix="compare_timing_")
    try:
        for i in range(processes):
            out = os.path.join(workdir, f"{i}.json")
            share = rounds // processes + (i < rounds % processes)
            subprocess.run([sys.executable, __file__, "--worker", "--only", pattern, "--rounds", str(share),
                            "--target", str(target)], env=dict(os.environ, COMPARE_WORKER_OUT=out), check=True)
            with open(out, encoding="utf-8") as f:
                for name, native, twin, ratios in json.load(f):
                    entry = merged.setdefault(name, ([], [], []))
                    for whole, part in zip(entry, (native, twin, ratios)):
                        whole.extend(part)
            print(f"  timed in process {i + 1} of {processes}", file=sys.stderr, flush=True)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    return [(name, *lists) for name, lists in merged.items()]


def import_dirs(workdir):
    """An environment per side whose search path puts one directory of its own in front of the
    inherited PYTHONPATH: a copy of the three native modules, or of the three twins with their
    bytecode. The same number of entries on both sides, so neither pays for an extra directory on
    each import of the standard library (prepending the twins' directory for the twin alone did
    just that)."""
    inherited = os.environ.get("PYTHONPATH")
    envs = {}
    for side in SIDES:
        home = os.path.join(workdir, side)
        os.makedirs(home)
        for name, module in MODULES[side].items():
            shutil.copy2(module.__file__, home)
        if side == "twin":
            compileall.compile_dir(home, quiet=1)
        envs[side] = dict(os.environ, PYTHONPATH=home + (os.pathsep + inherited if inherited else ""))
    for name in MODULES["native"]:  # which file each side imports
        for side in SIDES:
            found = subprocess.run([sys.executable, "-c", f"import {name}; print({name}.__file__)"],
                                   env=envs[side], cwd=workdir, check=True, capture_output=True,
                                   text=True).stdout.strip()
            assert found == os.path.join(workdir, side, os.path.basename(MODULES[side][name].__file__)), found
    return envs


def cold_imports(names, runs):
    """µs of `import name` timed inside a fresh interpreter, for each side and run, and the ratio per run (the start of the
    interpreter, the same for both, is left out: timed from outside it drowned the import)."""
    workdir = tempfile.mkdtemp(prefix="compare_cold_")
    try:
        env = import_dirs(workdir)

        def run(name, side):
            code = f"import time\nstarted = time.perf_counter()\nimport {name}\nprint(time.perf_counter() - started)"
            return float(subprocess.run([sys.executable, "-c", code], env=env[side], cwd=workdir, check=True,
                                        capture_output=True, text=True).stdout)

        results = {}
        for name in names:
            times = {"native": [], "twin": []}
            for i in range(runs):
                for side in (SIDES if i % 2 == 0 else SIDES[::-1]):
                    times[side].append(run(name, side))
            results[name] = ([n * 1e6 for n in times["native"]], [t * 1e6 for t in times["twin"]],
                             [a / b for a, b in zip(times["native"], times["twin"])])
        return results
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


# --- instruction counts -------------------------------------------------------------------

# What ends a counted stretch: os.getpgrp() calls the C library's getpgrp, a symbol that every
# glibc exports (the interpreter's own os_getpgrp is static, and gone from a stripped build).
MARK = "getpgrp"


def driver(side, pattern, calls):
    """Under callgrind: for each row, N then 3N calls, each stretch ended by a marker."""
    tree = Tree()
    try:
        rows = [r for r in build_rows(tree) if re.search(pattern, r.name)]
        with environment(tree):
            names = []
            for row in rows:
                fn = row.calls[side]
                n = max(1, calls // 20) if row.heavy else calls
                with (row.context(side) if row.context else contextlib.nullcontext()):
                    for _ in range(3):
                        fn()
                    os.getpgrp()
                    for _ in range(n):
                        fn()
                    os.getpgrp()
                    for _ in range(3 * n):
                        fn()
                    os.getpgrp()
                names.append((row.name, n))
        with open(os.environ["COMPARE_DRIVER_OUT"], "w", encoding="utf-8") as f:
            json.dump(names, f)
    finally:
        tree.remove()


def callgrind_totals(prefix):
    """Instruction totals of the dumps of one callgrind run, in dump order."""
    dumps = []
    for path in os.listdir(os.path.dirname(prefix)):
        full = os.path.join(os.path.dirname(prefix), path)
        if not full.startswith(prefix + "."):
            continue
        suffix = full[len(prefix) + 1:]
        number = int(suffix) if suffix.isdigit() else 10**9
        with open(full, encoding="utf-8", errors="replace") as f:
            for line in f:
                if line.startswith(("summary:", "totals:")):
                    dumps.append((number, int(line.split()[1])))
                    break
    return [total for _, total in sorted(dumps)]


def callgrind_rows(pattern, calls):
    """{row name: {side: instructions per call}} from one callgrind driver run per side."""
    counts = {}
    workdir = tempfile.mkdtemp(prefix="compare_cg_")
    try:
        for side in SIDES:
            prefix = os.path.join(workdir, f"cg_{side}")
            env = dict(os.environ, COMPARE_DRIVER_OUT=prefix + ".json")
            subprocess.run(["valgrind", "--tool=callgrind", f"--dump-before={MARK}",
                            f"--callgrind-out-file={prefix}", sys.executable, os.path.abspath(__file__),
                            "--driver", side, "--only", pattern, "--calls", str(calls)],
                           env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            with open(prefix + ".json", encoding="utf-8") as f:
                names = json.load(f)
            totals = callgrind_totals(prefix)
            # per row: the stretch before its first marker (set-up), N calls, 3N calls
            for k, (name, n) in enumerate(names):
                first, second = totals[3 * k + 1], totals[3 * k + 2]
                counts.setdefault(name, {})[side] = (second - first) / (2 * n)
        return counts
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def callgrind_cold(names):
    """Instructions of `python -c "import name"` less `python -c pass`, for each side."""
    workdir = tempfile.mkdtemp(prefix="compare_cgcold_")
    envs = import_dirs(workdir)

    def count(code, side):
        out = os.path.join(workdir, "cg")
        subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", sys.executable, "-c", code],
                       env=envs[side], cwd=workdir, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        with open(out, encoding="utf-8", errors="replace") as f:
            total = next(int(line.split()[1]) for line in f if line.startswith(("summary:", "totals:")))
        os.remove(out)
        return total

    try:
        bare = {side: count("pass", side) for side in SIDES}
        return {name: {side: count(f"import {name}", side) - bare[side] for side in SIDES} for name in names}
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


# --- pacing -------------------------------------------------------------------------------

def pacing(servers=200, delay=0.05):
    from tests.fixtures.a2s_server import A2SFleet

    settings = [("defaults (group 2, workers 5)", {"group": 2, "max_workers": 5, "interval": 0.1}),
                ("group 16, max_workers 16", {"group": 16, "max_workers": 16, "interval": 0.1})]
    print(f"pacing: query_servers over {servers} A2S servers on 127.0.0.1 answering after {delay * 1000:.0f} ms")
    print(f"  {'side':<7} {'setting':<32} {'wall s':>8} {'floor s':>8} {'ratio':>6} {'answered':>9}")
    with A2SFleet(count=servers, delay=delay, challenge=False) as fleet:
        for label, kwargs in settings:
            floor = math.ceil(servers / min(kwargs["group"], kwargs["max_workers"])) * (delay + kwargs["interval"])
            for side in SIDES:
                module = MODULES[side]["t_srvprobe"]
                client = module.t_valveServerQuery(2.0, "utf-8", "BENCH")
                started = time.perf_counter()
                records = client.query_servers(fleet.addresses, module.query_type.A2S, **kwargs)
                wall = time.perf_counter() - started
                answered = sum(not r.is_error() for r in records)
                print(f"  {side:<7} {label:<32} {wall:8.3f} {floor:8.3f} {wall / floor:6.3f} {answered:>5}/{servers}")


def tprint_floor(rounds, target):
    """µs per call of what both tprints are built on, each timed alone in the rows' environment:
    print() of the same line, and inspect.getframeinfo() on the calling frame (medians)."""
    caller = Caller()
    tree = Tree()
    try:
        with environment(tree):
            floors = []
            for fn in (caller.print_alone, caller.frame_info_alone):
                n = loop_size(fn, target)
                timer = timeit.Timer(fn)
                floors.append(statistics.median(timer.timeit(n) / n * 1e6 for _ in range(rounds)))
            return floors
    finally:
        tree.remove()


# --- load ---------------------------------------------------------------------------------

# Server i of the load fleet is LOAD_KINDS[i % 10]: 30 % never answer, 10 % answer garbage, 10 %
# answer three client time-outs late, the rest at once (with the challenge round).
LOAD_KINDS = ("silent",) * 3 + ("garbage", "slow") + ("answer",) * 5
LOAD_SETTINGS = [
    ("group 200, workers 200, interval 0", {"group": 200, "max_workers": 200, "interval": 0}),
    ("group 100, workers 100, interval 0.1", {"group": 100, "max_workers": 100, "interval": 0.1}),
    ("group 50, workers 50, interval 0.05", {"group": 50, "max_workers": 50, "interval": 0.05}),
    ("group 500, workers 500, interval 0", {"group": 500, "max_workers": 500, "interval": 0}),
]


def load_check(records, kinds):
    """'ok', or what is wrong: lost or repeated addresses, misjudged servers."""
    seen = {}
    for r in records:
        seen[r.server_ip, r.server_port] = seen.get((r.server_ip, r.server_port), 0) + 1
    lost = sum(1 for a in kinds if a not in seen)
    repeated = sum(1 for n in seen.values() if n > 1)
    misjudged = sum(1 for r in records if r.is_error() == (kinds.get((r.server_ip, r.server_port)) == "answer"))
    return f"LOST {lost} REPEATED {repeated} MISJUDGED {misjudged}" if lost or repeated or misjudged else "ok"


def resident_bytes():
    """The resident set size, where /proc tells it (Linux); None elsewhere."""
    try:
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    except OSError:
        return None


def load(servers, timeout=0.2, batches=10):
    """query_servers under load, for both sides. Pacing: with g = min(group, max_workers)
    queries in flight, every group holds a server that never answers, so a group lasts at least
    the client time-out T and the floor is ceil(N / g) * (T + interval); wall / floor shows what
    the batch and a2s add (the last group needs no pause, so a little under 1 is possible).
    Memory over repeated batches of the first setting: live blocks, traced bytes (tracemalloc)
    and resident size after each batch and a full collection, relative to the first batch; the
    traced peak during each. A leak shows as steady growth over many batches."""
    from tests.fixtures.a2s_server import A2SFleet

    fleet = A2SFleet()
    kinds = {}
    for i in range(servers):
        kind = LOAD_KINDS[i % len(LOAD_KINDS)]
        if kind == "answer":
            endpoint = fleet.add(name=f"load-{i}", player_count=i % 64, max_players=64)
        elif kind == "slow":
            endpoint = fleet.add(name=f"load-{i}", delay=3 * timeout)
        else:
            endpoint = fleet.add(mode=kind)
        kinds[endpoint.address] = kind
    with fleet:
        addresses = fleet.addresses
        clients = {side: MODULES[side]["t_srvprobe"].t_valveServerQuery(timeout, "utf-8", "BENCH") for side in SIDES}
        try:
            print(f"load: query_servers over {servers} A2S servers on 127.0.0.1 (30 % silent, 10 % garbage, "
                  f"10 % late, 50 % answering), client time-out {timeout * 1000:.0f} ms")
            print(f"  {'side':<7} {'setting':<38} {'wall s':>7} {'floor s':>8} {'ratio':>6} {'answered':>9}  check")
            for label, kwargs in LOAD_SETTINGS:
                g = min(kwargs["group"], kwargs["max_workers"])
                if any(all(kinds[a] not in ("silent", "slow") for a in addresses[i:i + g])
                       for i in range(0, servers, g)):
                    print(f"  {'':<7} {label:<38} skipped: a group without a time-out has a shorter critical path")
                    continue
                floor = math.ceil(servers / g) * (timeout + kwargs["interval"])
                for side in SIDES:
                    module = MODULES[side]["t_srvprobe"]
                    started = time.perf_counter()
                    records = clients[side].query_servers(addresses, module.query_type.A2S, **kwargs)
                    wall = time.perf_counter() - started
                    answered = sum(not r.is_error() for r in records)
                    print(f"  {side:<7} {label:<38} {wall:7.3f} {floor:8.3f} {wall / floor:6.3f} "
                          f"{answered:>5}/{servers}  {load_check(records, kinds)}")
            label, kwargs = LOAD_SETTINGS[0]
            print(f"memory: {batches} batches of {servers} servers, {label}; after each batch and a full collection,"
                  f" change since batch 1")
            print(f"  {'side':<7} {'batch':>5} {'wall s':>7} {'blocks':>8} {'traced B':>10} {'peak MB':>8} "
                  f"{'RSS MB':>7}  check")
            for side in SIDES:
                module = MODULES[side]["t_srvprobe"]
                tracemalloc.start()
                first = None
                try:
                    for b in range(1, batches + 1):
                        tracemalloc.reset_peak()
                        started = time.perf_counter()
                        records = clients[side].query_servers(addresses, module.query_type.A2S, **kwargs)
                        wall = time.perf_counter() - started
                        status = load_check(records, kinds)
                        peak = tracemalloc.get_traced_memory()[1]
                        del records
                        gc.collect()
                        now = (sys.getallocatedblocks(), tracemalloc.get_traced_memory()[0], resident_bytes() or 0)
                        first = first or now
                        blocks, traced, resident = (x - y for x, y in zip(now, first))
                        rss = f"{resident / 1e6:>+7.2f}" if resident_bytes() is not None else f"{'n/a':>7}"
                        print(f"  {side:<7} {b:>5} {wall:7.3f} {blocks:>+8} {traced:>+10} {peak / 1e6:8.2f} {rss}  "
                              f"{status}")
                finally:
                    tracemalloc.stop()
                if batches > 1:
                    after_first = (batches - 1) * servers
                    print(f"  {side:<7} per record after batch 1: {blocks / after_first:+.4f} blocks, "
                          f"{traced / after_first:+.2f} traced bytes")
        finally:
            for client in clients.values():
                client.session.close()


# --- the command --------------------------------------------------------------------------

def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=21, help="rounds per row; the median counts (default 21)")
    ap.add_argument("--quick", action="store_true", help="short loops (~0.01 s), 7 rounds, 7 cold imports")
    ap.add_argument("--only", default="", metavar="PATTERN", help="rows whose name matches this regular expression")
    ap.add_argument("--callgrind", action="store_true", help="also count instructions per call with callgrind")
    ap.add_argument("--cold-runs", type=int, default=100, help="fresh interpreters per side and module (default 100)")
    ap.add_argument("--pacing", action="store_true", help="also run the query_servers pacing check")
    ap.add_argument("--load", action="store_true",
                    help="also run query_servers under load (a mixed fleet: pacing and memory over batches)")
    ap.add_argument("--load-servers", type=int, default=1000, metavar="N",
                    help="servers in the load fleet (default 1000; 200 with --quick)")
    ap.add_argument("--processes", type=int, default=3,
                    help="fresh interpreters the timing rounds are shared out over (default 3; 1: this one)")
    ap.add_argument("--driver", choices=SIDES, help=argparse.SUPPRESS)
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--target", type=float, default=0.02, help=argparse.SUPPRESS)
    ap.add_argument("--calls", type=int, default=200, help=argparse.SUPPRESS)
    args = ap.parse_args(argv)

    if args.driver:
        compileall.compile_dir(TWINS, quiet=1)
        driver(args.driver, args.only, args.calls)
        return 0
    if args.worker:
        table = time_rows(args.only, args.rounds, args.target)
        with open(os.environ["COMPARE_WORKER_OUT"], "w", encoding="utf-8") as f:
            json.dump(table, f)
        return 0

    # The twins import from cached bytecode, as an installed Python module would, also where
    # PYTHONDONTWRITEBYTECODE keeps the interpreter from writing it.
    compileall.compile_dir(TWINS, quiet=1)

    rounds = 7 if args.quick and args.rounds == 21 else args.rounds
    target = 0.01 if args.quick else 0.02
    cold_runs = 7 if args.quick and args.cold_runs == 100 else args.cold_runs
    build = t_srvprobe.__compiled__
    print(f"native/twin, {rounds} rounds per row in {args.processes} processes, median; Python {sys.version.split()[0]}, "
          f"native build {getattr(build, 'build_type', '?')}; above 1.00 the native module is slower")

    if args.processes > 1:
        table = time_rows_in_processes(args.only, rounds, target, args.processes)
    else:
        table = time_rows(args.only, rounds, target)

    cold_names = [n for n in ("t_srvprobe", "t_pathkit", "t_trace") if re.search(args.only, f"import {n}, cold")]
    if cold_names:
        for name, (native, twin, ratios) in cold_imports(cold_names, cold_runs).items():
            table.append((f"import {name}, cold", native, twin, ratios))

    counts = {}
    if args.callgrind:
        if shutil.which("valgrind") is None:
            print("valgrind not found: no instruction counts")
        else:
            counts = callgrind_rows(args.only, 20 if args.quick else 100)
            for name, per_side in callgrind_cold(cold_names).items():
                counts[f"import {name}, cold"] = per_side

    header = f"{'row':<50} {'native µs':>11} {'twin µs':>11} {'ratio':>6} {'rounds':>11}"
    if counts:
        header += f" {'native Ir':>12} {'twin Ir':>12} {'Ir ratio':>8}"
    print(header)
    for name, native, twin, ratios in table:
        line = (f"{name:<50} {statistics.median(native):11.3f} {statistics.median(twin):11.3f} {statistics.median(ratios):6.2f} "
                f"{min(ratios):5.2f}-{max(ratios):<5.2f}")
        if name in counts:
            n, t = counts[name]["native"], counts[name]["twin"]
            line += f" {n:12.0f} {t:12.0f} {n / t:8.2f}"
        print(line)
    if table:
        worst = max(table, key=lambda r: statistics.median(r[3]))
        print(f"worst ratio: {statistics.median(worst[3]):.2f}  {worst[0]}")
    if any(name.startswith("tprint") for name, *_ in table):
        print_alone, frame_info_alone = tprint_floor(rounds, target)
        print(f"floor both tprints share: print() alone {print_alone:.3f} µs, "
              f"inspect.getframeinfo() alone {frame_info_alone:.3f} µs")
    if args.pacing:
        print()
        pacing()
    if args.load:
        print()
        quick_servers = 200 if args.quick and args.load_servers == 1000 else args.load_servers
        load(quick_servers, batches=3 if args.quick else 10)
    return 0


if __name__ == "__main__":
    sys.exit(main())
