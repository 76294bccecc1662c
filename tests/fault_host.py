"""A host process that injects faults into the modules; run by tests/test_faults.py.

    python fault_host.py daemon CASE THREADS SLEEP WORKDIR
        starts THREADS daemon threads looping over CASE, waits until each made one call, sleeps
        SLEEP seconds and lets the interpreter exit while they run.
    python fault_host.py sweep import MODULE MAXPOINTS BUDGET
    python fault_host.py sweep call CASE MAXPOINTS BUDGET WORKDIR ADDRESSES
        fails allocation N (_testcapi.set_nomemory(N, N + 1)) in a forked child per N, over the
        module's own initialisation or over one call, and prints a JSON summary of the outcomes.
    python fault_host.py reach CASE native|python
        reaches into the modules' objects the way debuggers and gc users do; prints a JSON
        outcome, for the module or for the same code written in Python.

ADDRESSES: JSON list of [host, port] pairs of answering A2S servers on 127.0.0.1 (the call
sweep of the network cases); the daemon cases make their own silent UDP ports.
"""

import faulthandler
import gc
import importlib
import inspect
import io
import json
import os
import re
import signal
import socket
import sys
import tempfile
import threading
import time
import types

HERE = os.path.dirname(os.path.abspath(__file__))
# Dependencies of the modules, imported before any fault: a sweep walks the module's own
# initialisation, not theirs.
DEPENDENCIES = ["concurrent.futures", "enum", "json", "re", "socket", "time", "itertools", "a2s", "requests",
                "shutil", "os", "inspect", "pathlib", "sys", "ast", "urllib.parse", "_collections_abc"]
A2S_LINE_INFO = ("SourceInfo(protocol=17, server_name='Faults Test', map_name='de_test', folder='testmod', "
                 "game='Test Game', app_id=730, player_count=3, max_players=16, bot_count=0, server_type='d', "
                 "platform='l', password_protected=False, vac_enabled=False, version='1.0.0.0', edf=0, "
                 "port=None, steam_id=None, stv_port=None, stv_name=None, keywords=None, game_id=None, "
                 "ping=0.0125)")
STEAM_LINE_INFO = ("{'response': {'servers': [{'addr': '127.0.0.1:27015', 'gameport': 27015, 'name': 'Faults Test', "
                   "'appid': 730, 'gamedir': 'csgo', 'product': 'cs2', 'players': 3, 'max_players': 16, "
                   "'bots': 0, 'map': 'de_test'}]}}")
ADDRESS = ("127.0.0.1", 27015)


# --- the calls ------------------------------------------------------------------------------

class Env:
    """What the calls work on: a directory with a file, addresses, a client."""

    def __init__(self, workdir, addresses):
        self.workdir = workdir
        self.tree = os.path.join(workdir, "tree")
        self.source = os.path.join(self.tree, "a.txt")
        os.makedirs(os.path.join(self.tree, "sub"), exist_ok=True)
        for path in (self.source, os.path.join(self.tree, "sub", "b.txt")):
            with open(path, "w") as f:
                f.write("x")
        self.addresses = [tuple(a) for a in addresses]

    def destination(self):
        # one destination per thread, so threads copying at once never share a file
        return os.path.join(self.workdir, f"copy{threading.get_ident()}.txt")

    def client(self, timeout=2.0):
        import t_srvprobe
        return t_srvprobe.t_valveServerQuery(timeout, "utf-8", "")


def record_args():
    return ("127.0.0.1", 27015, "Faults Test", 3, 16, "de_test", "Test Game", 0.0125, "d", True)


def build(case, env):
    """The call of `case`, as a function of no arguments (its setup already done)."""
    if case == "tprint":
        import t_trace
        return lambda: t_trace.tprint("x", 1, sep="|")
    if case == "getProjectPath(source)":
        # The module binds __compiled__, so it counts as packaged and getProjectPath takes the
        # executable's directory; a host that says otherwise gets the search of the source tree
        # (and its per-call is_project_dir closure).
        import t_pathkit
        t_pathkit.is_nuitka_packaged = lambda: False
        return t_pathkit.getProjectPath
    if case in PATHKIT:
        import t_pathkit
        fn = getattr(t_pathkit, case)
        args = {"get_temp_path": ("res/x.txt",), "print_file_tree": (env.tree,),
                "copy_file_to": None, "is_dir_exists": (env.tree,), "is_file_exists": (env.source,)}.get(case, ())
        if case == "copy_file_to":
            return lambda: fn(env.source, env.destination(), True)
        return lambda: fn(*args)
    import t_srvprobe
    Record = t_srvprobe.t_valveServerQuery.server_info
    if case == "server_info":
        return lambda: Record(*record_args())
    if case == "str(record)":
        record = Record(*record_args())
        return lambda: str(record)
    if case == "is_error":
        return Record(*record_args()).is_error
    if case == "client":
        return lambda: t_srvprobe.t_valveServerQuery(2.0, "utf-8", "")
    client = env.client()
    if case == "resolve_domain_to_ip":
        return lambda: client.resolve_domain_to_ip("localhost:27015")
    if case == "_a2s_toServerInfoClass":
        line = f"Server: {ADDRESS}, Info: {A2S_LINE_INFO}"
        return lambda: client._a2s_toServerInfoClass(line)
    if case == "_steam_toServerInfoClass":
        line = f"Server: {ADDRESS}, Info: {STEAM_LINE_INFO}"
        return lambda: client._steam_toServerInfoClass(line)
    if case == "_batched":
        return lambda: list(client._batched(list(range(5)), 2))
    client.timeout = env.timeout
    if case == "_a2s_query_server":
        return lambda: client._a2s_query_server(env.addresses[0])
    if case == "query_servers":
        return lambda: client.query_servers(list(env.addresses), t_srvprobe.query_type.A2S, 4, 2, 0.0)
    raise ValueError(case)


PATHKIT = ["getProjectPath", "getProjectPath(source)", "isEntryPoint", "get_temp_path", "print_file_tree",
           "get_real_exe_dir", "copy_file_to", "is_dir_exists", "is_file_exists", "is_nuitka_packaged",
           "is_pyinstaller_packaged", "is_executable"]
SRVPROBE = ["server_info", "str(record)", "is_error", "resolve_domain_to_ip", "_a2s_toServerInfoClass",
            "_steam_toServerInfoClass", "_a2s_query_server", "query_servers"]
MODULE_OF = {"tprint": "t_trace", **dict.fromkeys(PATHKIT, "t_pathkit"),
             **dict.fromkeys(SRVPROBE + ["client", "_batched"], "t_srvprobe")}


def plain(value):
    """A JSON form of a call's result, equal for equal results."""
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if type(value).__name__ == "server_info":
        return {k: plain(v) for k, v in vars(value).items()}
    if type(value).__name__ == "t_valveServerQuery":
        return {k: (plain(v) if k != "session" else type(v).__name__) for k, v in vars(value).items()}
    return f"<{type(value).__name__}>"


def error_record(address):
    fields = ["server_ip", "server_port", "server_name", "server_transname", "server_onlineplayer_count",
              "server_maxplayer_count", "server_mapname", "game", "timeout", "gametype", "querystatus"]
    return dict.fromkeys(fields) | {"server_ip": address[0], "server_port": address[1], "querystatus": False}


def python_also_gives(case, env, clean, outcome):
    """Whether `outcome` of a call that met an allocation failure is what the same code written in
    Python gives there: a handler of the function's own that turns any failure into a value."""
    kind, value = outcome["kind"], outcome["value"]
    if case == "get_temp_path":
        # except Exception as e: raise RuntimeError("Failed to determine resource path: ...") from e
        return kind == "exc" and value.startswith("RuntimeError: Failed to determine resource path: ") \
            and outcome.get("cause") == "MemoryError"
    if kind != "ok":
        return False
    if case in ("_a2s_toServerInfoClass", "_steam_toServerInfoClass"):
        return value == error_record(ADDRESS)       # the parser's catch-all gives the error record
    if case == "_a2s_query_server":                 # a failed attempt gives the error line
        return value == f"Server: {tuple(env.addresses[0])}, Error: "
    if case == "query_servers":
        # an address whose query or conversion raised is left out; one whose query or parse met the
        # fault inside the backend's own handler gets its error record
        allowed = [r for r in clean] + [error_record(tuple(a)) for a in env.addresses]
        seen = [(r["server_ip"], r["server_port"]) for r in value]
        return all(r in allowed for r in value) and len(set(seen)) == len(seen)
    return False


# --- allocation failure ---------------------------------------------------------------------

# What the interpreter itself raises when an allocation fails in its own code on the way (the
# import system's module lock; enum's class machinery, whose __getattr__ loses the MemoryError:
# the import of the same class statement written in Python gives it too).
INTERPRETER_OWN = [r"RuntimeError: can't allocate (read |write )?lock", r"RuntimeError: can't start new thread",
                   r"SystemError: <function (EnumType\.__getattr__|SubPattern\.__getitem__|_Environ\.__getitem__) "
                   r"at 0x[0-9a-f]+> returned NULL without setting an exception"]


# Crashes of the interpreter's own, seen in the innermost Python frame and confirmed in a native
# backtrace: dictiter_new (Objects/dictobject.c) frees an untracked iterator when making the
# items tuple of dict.items() fails, reached from a Python-level update() (requests' Session());
# a SIGABRT where the interpreter checks that untracking (the sanitizer run's, in dictiter_dealloc).
INTERPRETER_OWN_CRASHES = [r"SIG(SEGV|ABRT) in <frozen _collections_abc>:\d+ update\b.*"]


def interpreter_own(text):
    return any(re.fullmatch(p, text) for p in INTERPRETER_OWN + INTERPRETER_OWN_CRASHES)


# Faults of the interpreter itself, shown on the running interpreter by a few lines of Python at
# the start of each sweep (each in a child of its own). A trial's outcome is put down to one of
# them only where that fault is shown here and the trial carries the fault's own mark:
# - "function code": making a function (a nested def, a lambda, a generator expression) fails,
#   and the interpreter drops a reference of the function's code object, which is then freed
#   while its outer code still holds it. Mark: a code object that lost a reference in the trial.
#   The sweeps hold a reference of every such code object, so that the loss is seen instead of
#   the crash it leads to where the freed code runs again.
# - "lost exception": a frame object that cannot be made for the caller of a function that is
#   returning with an exception clears that exception, and the caller's frame then ends with the
#   eval loop's "error return without exception set". Mark: that SystemError, raised in a frame of
#   the standard library (the text is the eval loop's, and the modules run no bytecode).
# - "setdefault": dict.setdefault, and PyDict_SetDefaultRef beneath it (with which every type a C
#   module readies gets its namespace), counts the key it failed to insert when the table cannot
#   grow, and returns with the MemoryError still set: the dict is left holding a NULL entry.
#   Mark: the failed allocation's C stack passes through it (gdb, attached to a copy of the
#   trial's child forked beside it and kept stopped until the trial is judged).
# - "class setattr": setting an attribute on a class whose namespace cannot grow raises
#   AttributeError "type object 'C' has no attribute 'x'" instead of the MemoryError. Mark: as
#   for "setdefault", the failed allocation's C stack passes through type_update_dict.

def nested_code_objects():
    """The code objects that Python code makes functions of as it runs: the constants of the live
    functions' code (nested defs, lambdas, comprehensions, generator expressions), all levels."""
    seen = {}

    def walk(code, nested):
        if id(code) in seen:
            return
        seen[id(code)] = (code, nested)
        for const in code.co_consts:
            if isinstance(const, types.CodeType):
                walk(const, True)
    for obj in gc.get_objects():
        if isinstance(obj, types.FunctionType):
            walk(obj.__code__, False)
    return [code for code, nested in seen.values() if nested]


CODES = []   # held by the sweep while it runs (see "function code" above)


def code_counts():
    return [sys.getrefcount(c) for c in CODES]


def lost_code(before):
    """The held code objects whose reference count fell below `before`."""
    after = code_counts()
    return [f"{c.co_qualname} ({os.path.basename(c.co_filename)}:{c.co_firstlineno})"
            for c, b, a in zip(CODES, before, after) if a < b]


def under_failure(n, action):
    """action() while allocation n fails: its outcome, ("ok", value) or ("exc", exception)."""
    import _testcapi
    _testcapi.set_nomemory(n, n + 1)
    try:
        return "ok", action()
    except BaseException as e:
        return "exc", e
    finally:
        _testcapi.remove_mem_hooks()


def probe_function_code():
    def outer():
        return lambda: None
    code = next(c for c in outer.__code__.co_consts if isinstance(c, types.CodeType))
    before = sys.getrefcount(code)
    for n in range(8):
        kind, _ = under_failure(n, outer)
        if sys.getrefcount(code) < before:
            return f"making a lambda's function failed (allocation {n}) and its code lost a reference"
        if kind == "ok":
            return None
    return None


def probe_lost_exception():
    def inner():
        raise KeyError("x")

    def outer():
        try:
            inner()
        except KeyError:
            return "caught"
    for n in range(12):
        kind, value = under_failure(n, outer)
        if kind == "exc" and describe(value) == "SystemError: error return without exception set":
            return (f"a KeyError caught around a call became 'SystemError: error return without exception "
                    f"set' when allocation {n} failed")
        if kind == "ok":
            return None
    return None


def probe_setdefault():
    for n in range(4):
        table = dict.fromkeys("abcde")   # full: a new key grows it
        kind, value = under_failure(n, lambda: table.setdefault("new", 0))
        held = sum(1 for _ in table.items())
        if len(table) != held:
            return (f"dict.setdefault failed to grow the table (allocation {n}), counted the key anyway "
                    f"(len {len(table)}, {held} held) and gave {describe(value) if kind == 'exc' else 'a value'}")
        if kind == "ok" and "new" in table:
            return None
    return None


def probe_class_setattr():
    # classes of a few sizes, so that one of them has a full namespace, which the new name grows
    for size in range(12):
        for n in range(4):
            cls = type("C", (), {f"a{i}": i for i in range(size)})
            kind, value = under_failure(n, lambda: setattr(cls, "new", 0))
            if kind == "exc" and isinstance(value, AttributeError):
                return f"setattr(C, 'new', 0) raised {describe(value)} when allocation {n} failed"
            if kind == "ok":
                break
    return None


FAULT_PROBES = {"function code": probe_function_code, "lost exception": probe_lost_exception,
                "setdefault": probe_setdefault, "class setattr": probe_class_setattr}
# the C functions through which a failed allocation meets the fault (named in gdb's backtrace)
FAULT_SITES = {"setdefault": ("dict_setdefault_ref_lock_held", "PyDict_SetDefaultRef", "dict_setdefault"),
               "class setattr": ("type_update_dict",)}


def interpreter_faults():
    """{fault: what the interpreter did in its probe} for each fault shown here."""
    shown = {}
    for name, probe in FAULT_PROBES.items():
        res = in_child(lambda: {"shown": probe()})
        if "crash" in res or "error" in res:
            shown[name] = f"its probe ended with {res.get('crash') or res.get('error')}"
        elif res["shown"]:
            shown[name] = res["shown"]
    return shown


def in_stdlib(filename):
    import sysconfig
    if filename.startswith("<frozen "):
        return True
    stdlib = os.path.join(os.path.realpath(sysconfig.get_paths()["stdlib"]), "")
    path = os.path.realpath(filename)
    return path.startswith(stdlib) and "site-packages" not in path[len(stdlib):]


def raised_where(exc):
    """The innermost Python frame the exception passed through, and whether it is the standard
    library's."""
    tb = exc.__traceback__
    if tb is None:
        return None, False
    while tb.tb_next is not None:
        tb = tb.tb_next
    code = tb.tb_frame.f_code
    return f"{os.path.basename(code.co_filename)}:{tb.tb_lineno} {code.co_name}", in_stdlib(code.co_filename)


def fault_of(res, faults):
    """Why the outcome `res` of a trial is the interpreter's own fault, or None."""
    if res.get("where_stdlib") and "lost exception" in faults and \
            res.get("value", res.get("outcome")) == "SystemError: error return without exception set":
        return f"an exception lost as a frame of {res['where']} returned (lost exception)"
    for name, sites in FAULT_SITES.items():
        hit = [f for f in res.get("alloc_stack", []) if f in sites]
        if name in faults and hit:
            return f"the failed allocation was in {hit[0]} ({name})"
    return None


def failed_allocation_stack(child):
    """The C functions (innermost first) of the allocation that fails in a stopped child of
    in_child, from gdb attached to it (the child is ended); [] where gdb or the interpreter's
    symbols are missing."""
    import shutil
    import subprocess
    pid, r = child
    os.waitpid(pid, os.WUNTRACED)
    gdb = shutil.which("gdb")
    out = ""
    try:
        if gdb:
            # (not with the sanitizer runtime that scripts/sanitize.sh preloads into this process:
            # gdb started with it hangs until the timeout)
            env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
            out = subprocess.run([gdb, "-nx", "-batch", "-p", str(pid), "-ex", "set breakpoint pending on",
                                  "-ex", "handle SIGSTOP nostop noprint", "-ex", "break _PyErr_NoMemory",
                                  "-ex", "continue", "-ex", "bt 40", "-ex", "kill"],
                                 stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120, env=env).stdout
    except subprocess.TimeoutExpired:
        pass
    finally:
        discard(child)
    if "Breakpoint 1, _PyErr_NoMemory" not in out:
        return []
    return re.findall(r"^#\d+\s+(?:0x[0-9a-f]+ in )?([A-Za-z_][A-Za-z_0-9]*) \(", out, re.M)


def fault_pending(n):
    """Makes allocations until the armed fault (allocation n) fires: True if it fires here, that
    is, the action before made fewer than n allocations. (Each round makes at least one.)"""
    try:
        for _ in range(n + 1000):
            object()
    except MemoryError:
        return True
    return False


def describe(exc):
    text = f"{type(exc).__name__}: {exc}"
    return text if len(text) < 300 else text[:300] + "..."


def surface(mod):
    """Names in order, and for each function its qualname, signature, file and module."""
    seen = set()

    def value_form(v, owner):
        if isinstance(v, (classmethod, staticmethod)):
            return [type(v).__name__, value_form(v.__func__, owner)]
        code = getattr(v, "__code__", None)
        if code is not None:
            try:
                sig = str(inspect.signature(v))
            except (TypeError, ValueError) as e:
                sig = describe(e)
            return {"qualname": v.__qualname__, "name": v.__name__, "module": v.__module__, "signature": sig,
                    "doc": v.__doc__, "code_qualname": code.co_qualname, "file_is_module_file":
                    code.co_filename == mod.__file__, "defaults": repr(v.__defaults__)}
        if isinstance(v, type):
            if v.__module__ != mod.__name__ or id(v) in seen:
                return f"class {v.__module__}.{v.__qualname__}"
            seen.add(id(v))
            return {"class": v.__qualname__, "bases": [b.__qualname__ for b in v.__bases__],
                    "names": {k: value_form(x, v) for k, x in vars(v).items() if k not in ("__dict__", "__weakref__")}}
        if v is None or isinstance(v, (bool, int, float, str)):
            return repr(v)
        if isinstance(v, (list, tuple)) and all(isinstance(x, str) for x in v):
            return repr(v)
        if type(v).__name__ == "buildinfo":
            return repr(tuple(v))
        if hasattr(v, "name") and hasattr(v, "value") and type(type(v)).__name__ == "EnumType":
            return f"{type(v).__qualname__}.{v.name}={v.value!r}"
        return f"<{type(v).__name__}>"

    return {k: value_form(v, mod) for k, v in vars(mod).items() if k not in ("__builtins__",)}


def first_difference(a, b, path=""):
    if type(a) is not type(b):
        return f"{path}: {a!r} != {b!r}"
    if isinstance(a, dict):
        if list(a) != list(b):
            return f"{path}: names {list(a)} != {list(b)}"
        for k in a:
            d = first_difference(a[k], b[k], f"{path}.{k}")
            if d:
                return d
        return None
    if isinstance(a, list):
        if len(a) != len(b):
            return f"{path}: {a!r} != {b!r}"
        for i, (x, y) in enumerate(zip(a, b)):
            d = first_difference(x, y, f"{path}[{i}]")
            if d:
                return d
        return None
    return None if a == b else f"{path}: {a!r} != {b!r}"


def trial_import(name, n, probe=False):
    import _testcapi
    result = {}
    codes = code_counts()
    if n is not None:
        _testcapi.set_nomemory(n, n + 1)
    try:
        importlib.import_module(name)
        outcome = "ok"
    except MemoryError:
        outcome = "MemoryError"
    except BaseException as e:
        outcome = describe(e)
        result["where"], result["where_stdlib"] = raised_where(e)
    finally:
        pending = probe and fault_pending(n)
        _testcapi.remove_mem_hooks()
    result.update(outcome=outcome, pending=pending, lost_code=lost_code(codes))
    if outcome != "ok":
        result["left_in_sys_modules"] = name in sys.modules
        if name in sys.modules:
            result["left_surface"] = surface(sys.modules[name])
        sys.modules.pop(name, None)
        try:
            importlib.import_module(name)   # the retried import
        except BaseException as e:
            result["retry"] = describe(e)
            return result
    result["surface"] = surface(sys.modules[name])
    return result


def trial_call(fn, n, probe=False):
    import _testcapi
    out = io.StringIO()
    saved = sys.stdout
    sys.stdout = out
    cause = None
    codes = code_counts()
    if n is not None:
        _testcapi.set_nomemory(n, n + 1)
    try:
        value = fn()
        kind = "ok"
    except BaseException as e:
        value, kind = e, "exc"
    finally:
        pending = probe and fault_pending(n)
        _testcapi.remove_mem_hooks()
        sys.stdout = saved
    result = {"lost_code": lost_code(codes)}
    if kind == "exc":
        cause = type(value.__cause__).__name__ if value.__cause__ is not None else None
        result["where"], result["where_stdlib"] = raised_where(value)
        value = describe(value)
    else:
        value = plain(value)
    result.update({"kind": kind, "value": value, "cause": cause, "output": out.getvalue(), "pending": pending})
    # the same call again, without a fault: whatever the fault did, it must leave nothing behind
    out2 = io.StringIO()
    sys.stdout = out2
    try:
        again = {"kind": "ok", "value": plain(fn())}
    except BaseException as e:
        again = {"kind": "exc", "value": describe(e)}
    finally:
        sys.stdout = saved
    again["output"] = out2.getvalue()
    result["again"] = again
    return result


STACKS = os.path.join(tempfile.gettempdir(), f"fault_host-{os.getpid()}.txt")


def in_child(work, seconds=6, spare=False):
    """Runs work() in a forked child; returns its JSON result, or {"crash": signal, "stack": the
    innermost Python frames of the thread that ran work()}. With spare: (that result, a second
    child forked just before, stopped before work() until failed_allocation_stack or discard)."""
    stopped = start_child(work, seconds, stop=True) if spare else None
    result = finish_child(*start_child(work, seconds))
    return (result, stopped) if spare else result


def start_child(work, seconds, stop=False):
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        stacks = open(STACKS, "w")
        faulthandler.enable(stacks, all_threads=True)
        faulthandler.dump_traceback_later(seconds - 0.5, file=stacks)   # where a hang hangs
        if stop:
            os.kill(os.getpid(), signal.SIGSTOP)
        signal.alarm(seconds)   # then it ends as SIGALRM
        try:
            data = json.dumps(work()).encode()
        except BaseException as e:
            data = json.dumps({"error": describe(e)}).encode()
        while data:
            data = data[os.write(w, data):]
        os._exit(0)
    os.close(w)
    return pid, r


def finish_child(pid, r):
    chunks = []
    with os.fdopen(r, "rb") as f:
        while chunk := f.read(65536):
            chunks.append(chunk)
    _, status = os.waitpid(pid, 0)
    if os.WIFSIGNALED(status):
        return {"crash": signal.Signals(os.WTERMSIG(status)).name, "stack": stack_of_work(STACKS)}
    if os.WEXITSTATUS(status) != 0 or not chunks:
        return {"crash": f"exit status {os.WEXITSTATUS(status)}", "stack": stack_of_work(STACKS)}
    return json.loads(b"".join(chunks))


def discard(child):
    pid, r = child
    os.close(r)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)


def stack_of_work(path):
    """The innermost frames of the thread running the trial, from faulthandler's dump."""
    try:
        with open(path) as f:
            text = f.read()
    except OSError:
        return []
    for block in re.split(r"\n(?=Thread 0x|Current thread 0x)", text):
        if "in trial_" in block:
            frames = re.findall(r'File "([^"]+)", line (\d+) in (\S+)', block)
            return [f"{os.path.basename(f)}:{line} {name}" for f, line, name in frames[:4]]
    return []


def allocations(trial):
    """How many allocations the action makes: the least N whose fault fires after it."""
    def pending(n):
        res = trial(n, True)
        return res.get("pending", False)
    lo, hi = 0, 64
    while not pending(hi):
        lo, hi = hi, hi * 2
        if hi > 1 << 22:
            return hi
    while lo < hi:
        mid = (lo + hi) // 2
        if pending(mid):
            hi = mid
        else:
            lo = mid + 1
    return lo


def sweep(kind, target, max_points, budget, workdir=None, addresses=()):
    for dep in DEPENDENCIES:
        importlib.import_module(dep)
    started = time.monotonic()
    faults = interpreter_faults()
    if kind == "import":
        work = lambda n, probe: lambda: trial_import(target, n, probe)
        trial = lambda n, probe=False, spare=False: in_child(work(n, probe), spare=spare)
        CODES[:] = nested_code_objects()
        clean = trial(None)
        judge = lambda res: judge_import(res, clean, faults)
    else:
        env = Env(workdir, addresses)
        env.timeout = 2.0
        importlib.import_module(MODULE_OF[target])
        fn = build(target, env)
        # inspect's caches (the file of every module, this file's lines), which tprint's first call
        # would fill: they belong to the standard library, not to the module
        inspect.getframeinfo(sys._getframe())
        work = lambda n, probe: lambda: trial_call(fn, n, probe)
        trial = lambda n, probe=False, spare=False: in_child(work(n, probe), seconds=3, spare=spare)
        CODES[:] = nested_code_objects()
        clean = steady(target, trial(None))
        judge = lambda res: judge_call(target, env, res, clean, faults)
    count = allocations(trial)
    step = max(1, -(-(count + 4) // max_points))
    outcomes, failures, tried = {}, [], 0
    for n in range(0, count + 4, step):
        if time.monotonic() - started > budget:
            break
        if faults.keys() & FAULT_SITES.keys():
            # a copy of the trial's child waits, stopped: where its allocation fails shows whether the
            # trial met a fault of the C API
            res, spare = trial(n, spare=True)
            verdict = judge(res)
            if verdict.startswith("fine"):
                discard(spare)
            else:
                res["alloc_stack"] = failed_allocation_stack(spare)
                verdict = judge(res)
        else:
            res = trial(n)
            verdict = judge(res)
        tried += 1
        outcomes[verdict] = outcomes.get(verdict, 0) + 1
        if not verdict.startswith("fine"):
            failures.append({"n": n, "verdict": verdict, "failed allocation in": res.get("alloc_stack", [])[1:8]})
    return {"clean": clean, "allocations": count, "step": step, "tried": tried, "faults": faults,
            "last_n": n, "complete": n + step >= count + 4, "outcomes": outcomes, "failures": failures}


def judged(verdict, res, faults):
    """The verdict, with what the interpreter's own faults (shown by their probes) explain."""
    lost = ", ".join(res.get("lost_code", []))
    if lost and "function code" not in faults:
        return f"the code of {lost} lost a reference ({verdict})"
    if not verdict.startswith("fine"):
        why = fault_of(res, faults)
        if why:
            verdict = f"fine: the interpreter's own fault: {why}"
    if lost:
        verdict += f"; the code of {lost} lost a reference (function code)"
    return verdict


def judge_import(res, clean, faults):
    return judged(judge_import_alone(res, clean), res, faults)


def judge_import_alone(res, clean):
    if "crash" in res:
        return f"crash: {res['crash']} in {' < '.join(res['stack']) or '?'}"
    if "error" in res:
        return f"harness: {res['error']}"
    outcome = res["outcome"]
    if outcome not in ("ok", "MemoryError"):
        if interpreter_own(outcome):
            return "fine: the interpreter's own error"
        return f"raised {outcome}"
    if res.get("left_in_sys_modules"):
        diff = first_difference(res["left_surface"], clean["surface"])
        if diff:
            return f"{outcome}, and a half-made module stays in sys.modules: {diff}"
    if "retry" in res:
        return f"retried import raised {res['retry']}"
    diff = first_difference(res["surface"], clean["surface"])
    if diff:
        return f"{'import' if outcome == 'ok' else 'retried import'} differs from a clean one: {diff}"
    return f"fine: {outcome}"


def judge_call(case, env, res, clean, faults):
    return judged(judge_call_alone(case, env, res, clean), res, faults)


def judge_call_alone(case, env, res, clean):
    if "crash" in res:
        innermost = res["stack"][0] if res["stack"] else "?"
        if res["crash"] == "SIGALRM" and re.match(r"(threading|thread|_base|queue)\.py:", innermost):
            # a pool whose worker thread died in the interpreter's own code (thread start, the work
            # queue) never finishes; the pool written in Python waits the same
            return "fine: the interpreter's own hang (thread pool)"
        crash = f"{res['crash']} in {' < '.join(res['stack']) or '?'}"
        return "fine: the interpreter's own crash" if interpreter_own(crash) else f"crash: {crash}"
    if "error" in res:
        return f"harness: {res['error']}"
    steady(case, res)
    want = {k: clean[k] for k in ("kind", "value", "output")}
    again = res["again"]
    if {k: again[k] for k in want} != want:
        return f"a clean call after the fault gives {again['kind']} {short(again['value'])}"
    got = {k: res[k] for k in ("kind", "value", "output")}
    if got == want:
        return "fine: clean result"
    if res["kind"] == "exc" and res["value"].startswith("MemoryError"):
        return "fine: MemoryError"
    if res["kind"] == "exc" and interpreter_own(res["value"]):
        return "fine: the interpreter's own error"
    if python_also_gives(case, env, clean["value"], res):
        return "fine: what Python code gives"
    if res["kind"] == "exc":
        return f"raised {res['value']}"
    return f"wrong result {short(res['value'])} (output {short(res['output'])})"


def short(value):
    text = repr(value)
    return text if len(text) <= 160 else text[:160] + "..."


def steady(case, res):
    """The call's result without what differs from one answer to the next (the measured ping)."""
    for r in (res, res.get("again")):
        if r and r.get("kind") == "ok":
            if case == "_a2s_query_server":
                r["value"] = re.sub(r"ping=[0-9.e+-]+", "ping=*", r["value"])
            elif case == "query_servers":
                r["value"] = sorted(({**x, "timeout": "*"} if x["querystatus"] else x for x in r["value"]),
                                    key=lambda x: x["server_port"])
    return res


# --- daemon threads at exit -----------------------------------------------------------------

class DevNull:
    """print's target in the threads: os.devnull, written with os.write. (A buffered file would do
    too, but a thread that the exit stops while it holds the file's lock makes the interpreter's
    own flush at exit a fatal error, whatever code the thread ran.)"""

    def __init__(self):
        self.fd = os.open(os.devnull, os.O_WRONLY)

    def write(self, text):
        os.write(self.fd, text.encode("utf-8", "surrogateescape"))
        return len(text)

    def flush(self):
        pass


def daemon(case, threads, sleep, workdir):
    silent = []
    addresses = []
    for _ in range(4):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))   # never read: every query waits for its time-out
        silent.append(s)
        addresses.append(s.getsockname())
    env = Env(workdir, addresses)
    env.timeout = 0.01   # a query returns often, to meet the exit on its way back
    fn = build(case, env)
    real_stdout = sys.stdout
    sys.stdout = DevNull()
    calls = [0] * threads
    first_error = []

    def loop(i):
        while True:
            try:
                fn()
            except Exception as e:   # after exit has begun, a pool refuses work: a clean error
                if not calls[i]:
                    first_error.append(describe(e))
            calls[i] += 1

    for i in range(threads):
        threading.Thread(target=loop, args=(i,), daemon=True).start()
    deadline = time.monotonic() + 10
    while not all(calls) and time.monotonic() < deadline:
        time.sleep(0.005)
    if first_error or not all(calls):
        print(f"setup: calls {calls}, first errors {first_error}", file=sys.stderr)
        sys.stderr.flush()
        os._exit(3)
    time.sleep(sleep)
    real_stdout.write(f"calls before exit: {sum(calls)}\n")
    real_stdout.flush()
    # the interpreter exits now, with the threads inside the call


# --- reaching into objects ------------------------------------------------------------------

def capture(kind, body):
    try:
        return {"kind": "ok", "value": plain(body())}
    except Exception as e:
        return {"kind": kind, "value": describe(e)}


def reach_lambda(native):
    """Empties the cell of query_servers' A2S conversion function while the call runs (from the
    query function, on a worker thread); then the conversion runs, and the function is called
    again directly."""
    import t_srvprobe
    qualname = "t_valveServerQuery.query_servers.<locals>.<lambda>"
    grabbed = []

    from twins import t_srvprobe as twin
    module = t_srvprobe if native else twin
    client = module.t_valveServerQuery(1.0, "utf-8", "")

    def query(address):
        for obj in gc.get_objects():
            if callable(obj) and getattr(obj, "__qualname__", None) == qualname and obj not in grabbed:
                grabbed.append(obj)
                del obj.__closure__[0].cell_contents
        return f"Server: {address}, Info: {A2S_LINE_INFO}"

    client._a2s_query_server = query
    batch = capture("exc", lambda: client.query_servers([ADDRESS], module.query_type.A2S, 1, 0, 0.0))
    if len(grabbed) != 1:
        return {"setup": f"found {len(grabbed)} conversion functions"}
    direct = capture("exc", lambda: grabbed[0](f"Server: {ADDRESS}, Info: {A2S_LINE_INFO}"))
    return {"query_servers": batch, "conversion called": direct}


def reach_closure(native):
    """Empties the cell of getProjectPath's is_project_dir while it runs (from os.path.exists)."""
    import t_pathkit
    path_module = sys.modules["os.path"]   # posixpath or ntpath, where the module looks
    qualname = "getProjectPath.<locals>.is_project_dir"
    grabbed = []
    real_exists = path_module.exists

    def exists(path):
        for obj in gc.get_objects():
            if callable(obj) and getattr(obj, "__qualname__", None) == qualname and obj not in grabbed:
                grabbed.append(obj)
                del obj.__closure__[0].cell_contents
        return real_exists(path)

    from twins import t_pathkit as twin
    module = t_pathkit if native else twin
    path_module.exists = exists
    # the module counts as packaged (it binds __compiled__): the source-tree search makes the closure
    module.is_nuitka_packaged = lambda: False
    try:
        outcome = capture("exc", module.getProjectPath)
    finally:
        path_module.exists = real_exists
    if not grabbed:
        return {"setup": "is_project_dir not found"}
    direct = capture("exc", lambda: grabbed[0](HERE))
    return {"getProjectPath": outcome, "is_project_dir called": direct}


def tamper(gen, how):
    for r in gc.get_referents(gen):
        if isinstance(r, (list, dict)):
            if how == "clear":
                r.clear()
            elif isinstance(r, list) and how in ("None", "0"):
                r[:] = [None if how == "None" else 0] * len(r)
            elif isinstance(r, list) and how == "reverse":
                r.reverse()
            elif isinstance(r, list) and how == "append":
                r.append(None)
            elif isinstance(r, dict) and how in ("None", "0"):
                for k in r:
                    r[k] = None if how == "None" else 0


def reach_batched(native, how, when):
    """Tampers with what gc.get_referents shows of a _batched generator, then resumes it."""
    import t_srvprobe
    client = t_srvprobe.t_valveServerQuery(1.0, "utf-8", "")
    holder = {}

    class Items:
        """A host iterable whose iterator tampers with the generator from inside islice."""
        def __init__(self, items):
            self.items = items

        def __iter__(self):
            it = iter(self.items)

            class Step:
                def __iter__(s):
                    return s

                def __next__(s):
                    value = next(it)
                    if value == 2 and "gen" in holder:
                        tamper(holder["gen"], how)
                    return value
            return Step()

    items = list(range(7))
    source = Items(items) if when == "running" else items
    from twins import t_srvprobe as twin
    gen = client._batched(source, 2) if native else twin.t_valveServerQuery._batched(client, source, 2)
    holder["gen"] = gen
    seen = []
    if when == "created":
        tamper(gen, how)
    for i in range(8):
        if when == "suspended" and i == 1:
            tamper(gen, how)
        try:
            seen.append(plain(next(gen)))
        except StopIteration:
            seen.append("StopIteration")
            break
        except Exception as e:
            seen.append(describe(e))
            break
    return {"resumes": seen}


def reach(case, side):
    native = side == "native"
    if case == "lambda":
        return reach_lambda(native)
    if case == "closure":
        return reach_closure(native)
    _, how, when = case.split(":")
    return reach_batched(native, how, when)


def main(argv):
    mode = argv[0]
    if mode == "daemon":
        case, threads, sleep, workdir = argv[1], int(argv[2]), float(argv[3]), argv[4]
        daemon(case, threads, sleep, workdir)
        return
    if mode == "sweep":
        kind, target, max_points, budget = argv[1], argv[2], int(argv[3]), float(argv[4])
        extra = (argv[5], json.loads(argv[6])) if kind == "call" else ()
        try:
            print(json.dumps(sweep(kind, target, max_points, budget, *extra)))
        finally:
            if os.path.exists(STACKS):
                os.remove(STACKS)
        return
    if mode == "reach":
        for dep in DEPENDENCIES:
            importlib.import_module(dep)
        print(json.dumps(reach(argv[1], argv[2])))
        return
    raise SystemExit(f"unknown mode {mode}")


if __name__ == "__main__":
    main(sys.argv[1:])
