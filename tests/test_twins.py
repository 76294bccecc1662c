"""The Python twins in tests/twins/ against the native modules, so that the twins cannot drift.

Surface: names in binding order, signatures, qualified names, docstrings, defaults and
annotations of every class and function. Behaviour: a table of representative calls made on
both, with the same stand-ins, whose outcomes (value, record fields, printed text, or exception
class and message) must be equal. Objects of the twin module are named by the twin's module
name; `native_name` maps them onto the native module's before comparing.
"""

import concurrent.futures
import dataclasses
import enum
import importlib.util
import inspect
import json
import os
import sys
import types
from pathlib import Path

import a2s
import pytest

import t_pathkit
import t_srvprobe
import t_trace
from twins import t_pathkit as twin_pathkit
from twins import t_srvprobe as twin_srvprobe
from twins import t_trace as twin_trace

def fresh(module):
    """A new module object made from the same file as `module`: other tests rebind and delete
    module attributes (restored afterwards, but at the end of the namespace), so the surface
    is compared on modules no test has touched."""
    spec = importlib.util.spec_from_file_location(module.__name__, module.__file__)
    made = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(made)
    return made


PAIRS = [(fresh(t_srvprobe), fresh(twin_srvprobe)), (fresh(t_pathkit), fresh(twin_pathkit)),
         (fresh(t_trace), fresh(twin_trace))]
PAIR_IDS = ["t_srvprobe", "t_pathkit", "t_trace"]
DATA = Path(__file__).parent / "data"
IMPORT_SYSTEM = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__", "__cached__",
                 "__builtins__"}
def native_name(text, twin):
    return text.replace(twin.__name__ + ".", twin.__name__.rpartition(".")[2] + ".")


def functions(module):
    """(dotted path, function) for every function and method the module defines, classes walked."""
    def walk(prefix, namespace):
        for name, value in namespace.items():
            if isinstance(value, (classmethod, staticmethod)):
                value = value.__func__
            if isinstance(value, type) and value.__module__ == module.__name__ and name != "__class__":
                yield from walk(f"{prefix}{name}.", {k: v for k, v in vars(value).items()
                                                    if k not in ("__dict__", "__weakref__")})
            elif callable(value) and getattr(value, "__module__", None) == module.__name__ \
                    and not isinstance(value, type):
                yield prefix + name, value

    return [(path, fn) for path, fn in walk("", vars(module)) if not path.startswith("_")
            or path.startswith("__")]


# --- surface ------------------------------------------------------------------------------

@pytest.mark.parametrize("native, twin", PAIRS, ids=PAIR_IDS)
def test_namespace_in_binding_order(native, twin):
    ours = [n for n in vars(native) if n not in IMPORT_SYSTEM]
    theirs = [n for n in vars(twin) if n not in IMPORT_SYSTEM]
    assert theirs[:len(ours)] == ours
    # after the last binding, a twin may hold what the native module does in C++: private helpers
    assert all(n.startswith("_") and not n.startswith("__") for n in theirs[len(ours):])
    assert native.__doc__ is None and twin.__doc__ is None
    assert native.__all__ == twin.__all__
    for name in ours:
        value = getattr(native, name)
        if isinstance(value, types.ModuleType):
            assert getattr(twin, name) is value, name


@pytest.mark.parametrize("native, twin", PAIRS, ids=PAIR_IDS)
def test_classes_match(native, twin):
    def classes(module, namespace, prefix=""):
        for name, value in namespace.items():
            if isinstance(value, type) and value.__module__ == module.__name__:
                yield prefix + name, value
                yield from classes(module, vars(value), f"{prefix}{name}.")

    ours, theirs = dict(classes(native, vars(native))), dict(classes(twin, vars(twin)))
    assert list(ours) == list(theirs)
    for path, cls in ours.items():
        other = theirs[path]
        assert list(vars(cls)) == list(vars(other)), path
        assert (cls.__qualname__, cls.__name__, cls.__doc__, type(cls)) == (
            other.__qualname__, other.__name__, other.__doc__, type(other)), path
        assert [b.__qualname__ for b in cls.__bases__] == [b.__qualname__ for b in other.__bases__]
        # (what a class statement records of its methods, where the running Python records it)
        assert vars(cls).get("__static_attributes__") == vars(other).get("__static_attributes__"), path
        if issubclass(cls, enum.Enum):
            assert [(m.name, m.value) for m in cls] == [(m.name, m.value) for m in other]


@pytest.mark.parametrize("native, twin", PAIRS, ids=PAIR_IDS)
def test_functions_match(native, twin):
    ours, theirs = dict(functions(native)), dict(functions(twin))
    assert list(ours) == list(theirs)
    assert ours  # the walk found something
    for path, fn in ours.items():
        other = theirs[path]
        assert str(inspect.signature(fn)) == native_name(str(inspect.signature(other)), twin), path
        assert (fn.__name__, fn.__qualname__, fn.__doc__) == (other.__name__, other.__qualname__, other.__doc__), path
        assert fn.__module__ == native.__name__, path
        assert inspect.isgeneratorfunction(fn) == inspect.isgeneratorfunction(other), path
        assert fn.__kwdefaults__ == other.__kwdefaults__, path
        # defaults and annotations: equal, or the corresponding object of the other module
        assert len(fn.__defaults__ or ()) == len(other.__defaults__ or ()), path
        for a, b in zip(fn.__defaults__ or (), other.__defaults__ or ()):
            assert a == b or (repr(a), type(a).__qualname__) == (repr(b), type(b).__qualname__), path
        assert list(fn.__annotations__) == list(other.__annotations__), path
        for key, a in fn.__annotations__.items():
            assert native_name(repr(other.__annotations__[key]), twin) == repr(a), (path, key)


def test_getProjectPath_default_is_the_member_itself():
    assert twin_pathkit.getProjectPath.__defaults__[1] is twin_pathkit.Auto_Mode.highest
    assert t_pathkit.getProjectPath.__defaults__[1] is t_pathkit.Auto_Mode.highest


# --- behaviour: a table of calls ------------------------------------------------------------

def outcome(fn, *args, **kwargs):
    """What a call gives, in a form both modules can agree on."""
    try:
        value = fn(*args, **kwargs)
    except Exception as exc:  # noqa: BLE001 - the exception is the outcome
        return "raise", type(exc).__qualname__, str(exc)
    if type(value).__qualname__ == "t_valveServerQuery.server_info":
        return "record", dict(vars(value))
    if isinstance(value, list) and value and type(value[0]).__qualname__ == "t_valveServerQuery.server_info":
        return "records", sorted(json.dumps(vars(r), sort_keys=True, default=str) for r in value)
    return "ok", value


def both(call):
    """call(module) on the native module and on its twin."""
    return call("native"), call("twin")


def _sidecar(stem):
    return json.loads((DATA / "a2s_info" / f"{stem}.json").read_text(encoding="utf-8"))


def a2s_lines():
    """Real success lines: every capture as a2s decodes it, on a made-up address."""
    lines = {}
    for path in sorted((DATA / "a2s_info").glob("*.json")):
        text = json.loads(path.read_text(encoding="utf-8")).get("python_a2s_1_4_1_repr")
        try:
            info = eval(text, vars(a2s))  # noqa: S307 - our own capture files
        except Exception:  # noqa: BLE001 - a capture that a2s itself cannot decode has no line
            continue
        lines[path.stem] = f"Server: {('203.0.113.9', 27015)}, Info: {info}"
    return lines


A2S_LINES = a2s_lines() | {
    "error line": "Server: ('203.0.113.9', 27015), Error: timed out",
    "host name": "Server: ('game.example', 7), Info: SourceInfo(server_name='a', player_count=1, max_players=2, "
                 "map_name='m', game='g', ping=6.5e-05)",
    "name with an apostrophe": 'Server: (\'h\', 1), Info: X(server_name="it\'s", player_count=1, max_players=2, '
                               "map_name='m', game='g', ping=0.1)",
    "name holding a field": "Server: ('h', 1), Info: X(server_name='x player_count=9', player_count=1, "
                            "max_players=2, map_name='m', game='g', ping=0.1)",
    "a field missing": "Server: ('h', 1), Info: X(server_name='n', player_count=1, map_name='m', game='g', ping=1)",
    "escapes": "Server: ('h', 1), Info: X(server_name='\\t\\x01\\u20ac\\U0001f600\\\\', player_count=1, "
               "max_players=2, map_name='m', game='g', ping=1)",
    "port as text": "Server: ('h', '1'), Info: X()",
    "no address": "Info: X(server_name='n')",
    # the scanner's corners: brackets, names, number forms, separators
    **{name: "Server: ('h', 1), Info: " + info for name, info in {
        "brackets holding commas": "X(extra=(1, [2, 3], {4: 5}), server_name='n', player_count=1, max_players=2, "
                                   "map_name='m', game='g', ping=1)",
        "a bracket left open": "X(server_name='n', player_count=1, max_players=2, map_name='m', game='g', ping=1, "
                               "extra=[1, 2)",
        "digits of another script": "X(server_name='n', player_count=\u0661, max_players=2, map_name='m', game='g', "
                                    "ping=1)",
        "ping forms": "X(server_name='n', player_count=1, max_players=2, map_name='m', game='g', ping=.5e+3)",
        "ping with a sign first": "X(server_name='n', player_count=1, max_players=2, map_name='m', game='g', ping=-1)",
        "a field given twice": "X(server_name='first', player_count=1, max_players=2, map_name='m', game='g', "
                               "ping=1, server_name='second')",
        "a comma without its space": "X(server_name='n',player_count=1, max_players=2, map_name='m', game='g', ping=1)",
        "names in other scripts": "Сервер.Info(имя='x', server_name='n', player_count=1, max_players=2, "
                                  "map_name='m', game='g', ping=1)",
        "an empty record": "X()",
        "a quote left open": "X(server_name='n, player_count=1, max_players=2, map_name='m', game='g', ping=1)",
    }.items()},
}


def web_api_lines():
    lines = {}
    for path in sorted((DATA / "web_api").glob("getserverlist_*.json")):
        if path.name.endswith(".source.json"):
            continue
        data = json.loads(path.read_text(encoding="utf-8"))
        lines[path.stem] = f"Server: {('203.0.113.9', 27015)}, Info: {data}"
    return lines


STEAM_LINES = web_api_lines() | {
    "error line": "Server: ('203.0.113.9', 27015), Error: Expecting value: line 1 column 1 (char 0)",
    "not a literal": "Server: ('h', 1), Info: {x}",
    "no address": "Info: {}",
}


def client_of(which):
    module = t_srvprobe if which == "native" else twin_srvprobe
    cls = module.t_valveServerQuery
    return cls.__new__(cls)


@pytest.mark.parametrize("line", A2S_LINES.values(), ids=A2S_LINES.keys())
def test_a2s_reader(line):
    native, twin = both(lambda m: outcome(client_of(m)._a2s_toServerInfoClass, line))
    assert native == twin


ESCAPES = ["\\0", "\\01", "\\101", "\\377", "\\7", "\\0123", "\\x41", "\\u20ac", "\\U0001F600",
           "\\N{EURO SIGN}", "\\N{LATIN SMALL LETTER A}", "\\q", "\\\\", "\\'", '\\"', "\\a\\b\\f\\n\\r\\t\\v"]


@pytest.mark.parametrize("escape", ESCAPES)
def test_a2s_reader_decodes_escapes_as_literals(escape):
    line = (f"Server: ('h', 1), Info: X(server_name='a{escape}b', player_count=1, max_players=2, "
            "map_name='m', game='g', ping=1)")
    import ast
    import warnings
    # "\q", an invalid escape, is kept; the twin's ast.literal_eval also warns about it (the
    # native reader does not), which is not what this test compares
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        assert client_of(t_srvprobe)._a2s_toServerInfoClass(line).server_name == ast.literal_eval(f"'a{escape}b'")
        native, twin = both(lambda m: outcome(client_of(m)._a2s_toServerInfoClass, line))
    assert native == twin


@pytest.mark.parametrize("info", [
    "X(server_name=1, player_count=1, max_players=2, map_name='m', game='g', ping=1)",
    "X(server_name='n', player_count=x, max_players=2, map_name='m', game='g', ping=1)",
    "X(server_name='\\N{nonesuch}', player_count=1, max_players=2, map_name='m', game='g', ping=1)",
    "X(server_name='n')",
], ids=["name not quoted", "count not digits", "escape refused", "fields missing"])
def test_a2s_reader_chains_what_ended_the_reading(info):
    # the error record refused too: what left the guarded part is chained to that failure, as an
    # `except:` block chains it
    def call(which):
        client = client_of(which)

        def refusing(*args, **kwargs):
            raise LookupError("refused")
        client.server_info = refusing
        try:
            client._a2s_toServerInfoClass("Server: ('h', 1), Info: " + info)
        except LookupError as exc:
            return type(exc.__context__).__qualname__, str(exc.__context__)

    native, twin = both(call)
    assert native == twin


# Values the Web API reader must read exactly as ast.literal_eval does: the repr of decoded JSON
# and literals beyond it.
LITERALS = ["'n'", '"n"', "'a\\'b'", "'\\u20ac\\x41\\101'", "0", "-0", "-12", "10**3", "1.5", "-2.5e-05",
            "1e+16", "1.", "1_000", "01", "00", "0x10", "1j", "inf", "nan", "None", "True", "False",
            "Nonesuch", "[]", "[1, [2, [3]]]", "[1,]", "{}", "{'k': {'n': [1, 2.0, None]}}",
            "{'a': 1, 'a': 2}", "{[1]: 2}", "(1, 2)", "{1, 2}", "'a' 'b'", "b'x'", "- 1", "'unterminated",
            "[" * 150 + "]" * 150, "{'x': 1}  ", "  {'x': 1}"]


@pytest.mark.parametrize("value", LITERALS)
def test_steam_reader_reads_values_as_literal_eval(value):
    line = ("Server: ('h', 1), Info: {'response': {'servers': [{'name': " + value + ", 'product': 'p', "
            "'players': 1, 'max_players': 2, 'map': 'm', 'gametype': 'g'}]}}")
    native, twin = both(lambda m: outcome(client_of(m)._steam_toServerInfoClass, line))
    assert native == twin


@pytest.mark.parametrize("line", STEAM_LINES.values(), ids=STEAM_LINES.keys())
def test_steam_reader(line):
    native, twin = both(lambda m: outcome(client_of(m)._steam_toServerInfoClass, line))
    assert native == twin


RECORDS = {
    "address only": (("10.0.0.5", 700), {}),
    "full, by position": (("h", 1, "n", "1", "2", "m", "g", "0.5", "gt", True), {}),
    "by keyword": ((), {"server_ip": "h", "server_port": 1, "server_name": "", "server_onlineplayer_count": 0,
                        "timeout": None, "querystatus": 1}),
    "empty querystatus": (("h", 1), {"querystatus": ""}),
    "int name": (("h", 1, 5), {}),
    "no port": (("h",), {}),
    "unknown keyword": (("h", 1), {"server_transname": "t"}),
}


@pytest.mark.parametrize("args, kwargs", RECORDS.values(), ids=RECORDS.keys())
@pytest.mark.parametrize("specmode", [None, False])
def test_record(args, kwargs, specmode):
    def call(which):
        module = t_srvprobe if which == "native" else twin_srvprobe
        made = outcome(module.t_valveServerQuery.server_info, *args, **kwargs)
        if made[0] != "record":
            return made
        record = module.t_valveServerQuery.server_info(*args, **kwargs)
        if specmode is not None:
            record.specmode = specmode
        return made, outcome(record.is_error), outcome(str, record)

    native, twin = both(call)
    assert native == twin


@pytest.mark.parametrize("domain", ["localhost:27015", "127.0.0.1", "127.0.0.1:", "127.0.0.1:abc", "::1", 5])
def test_resolve_domain_to_ip(domain):
    native, twin = both(lambda m: outcome(client_of(m).resolve_domain_to_ip, domain))
    assert native == twin


@pytest.mark.parametrize("iterable, n", [(range(10), 3), (range(0), 2), (range(5), 0), (range(5), None),
                                         (range(5), -1), ([1, 2], 2.5)])
def test_batched(iterable, n):
    native, twin = both(lambda m: outcome(lambda: list(client_of(m)._batched(iterable, n))))
    assert native == twin


class Info:
    """What a stand-in a2s.info returns: its text form is a2s's."""

    def __str__(self):
        return ("SourceInfo(server_name='stand-in', player_count=3, max_players=8, map_name='de_x', "
                "game='g', ping=0.01)")


class StandInA2S:
    def __init__(self, failures):
        self.failures = failures
        self.calls = []

    def info(self, **kwargs):
        self.calls.append(sorted(kwargs))
        if len(self.calls) <= self.failures:
            raise TimeoutError(f"attempt {len(self.calls)} timed out")
        return Info()


@pytest.mark.parametrize("retrytimes, failures", [(0, 0), (0, 1), (2, 2), (2, 5), (-1, 1)])
def test_a2s_query_with_a_stand_in(monkeypatch, retrytimes, failures):
    def call(which):
        module = t_srvprobe if which == "native" else twin_srvprobe
        stand_in = StandInA2S(failures)
        monkeypatch.setattr(module, "a2s", stand_in)
        client = client_of(which)
        client.timeout, client.encoding, client.retrytimes = 1.0, "utf-8", retrytimes
        return outcome(client._a2s_query_server, ("127.0.0.1", 27015)), stand_in.calls

    native, twin = both(call)
    assert native == twin


class Reply:
    def __init__(self, text):
        self.text = text

    def close(self):
        pass


class Session:
    def __init__(self, body=None, error=None):
        self.body, self.error, self.urls = body, error, []

    def get(self, url, **kwargs):
        self.urls.append((url, sorted(kwargs.items())))
        if self.error:
            raise self.error(f"failed for {url!r}")
        return Reply(self.body)


@pytest.mark.parametrize("session", [
    lambda: Session((DATA / "web_api" / "getserverlist_cs2_lodge_retake.json").read_text(encoding="utf-8")),
    lambda: Session("<html>403</html>"),
    lambda: Session(error=ConnectionError),
], ids=["real body", "not json", "failure naming the URL"])
@pytest.mark.parametrize("key", ["K3Y", "a b/c?d", None])
def test_steam_query_with_a_fake_session(session, key):
    def call(which):
        client = client_of(which)
        client.session, client.header, client.steamwebapikey = session(), {"Connection": "close"}, key
        return outcome(client._steam_query_server, ("127.0.0.1", 27015)), client.session.urls

    native, twin = both(call)
    assert native == twin
    if key == "K3Y":
        assert "K3Y" not in native[0][1]


@pytest.mark.parametrize("kind, group", [("A2S", 2), ("A2S", 0), ("SteamAPI", 3), (None, 2)])
def test_query_servers_with_instant_answers(kind, group):
    addresses = [("10.0.0.%d" % i, 27015 + i) for i in range(7)]

    def call(which):
        module = t_srvprobe if which == "native" else twin_srvprobe

        class Instant(module.t_valveServerQuery):
            def _a2s_query_server(self, server_address):
                return f"Server: {server_address}, Info: {Info()}"

            def _steam_query_server(self, server_address):
                if server_address[1] == 27016:
                    raise OSError("dropped")
                return f"Server: {server_address}, Error: none"

        client = Instant.__new__(Instant)
        q_type = getattr(module.query_type, kind) if kind else 1
        return outcome(client.query_servers, addresses, q_type, group=group, interval=0)

    native, twin = both(call)
    assert native == twin


class _Stop(BaseException):
    pass


@pytest.mark.parametrize("pool", ["no shutdown", "shutdown None", "own shutdown", "ThreadPoolExecutor"])
def test_query_servers_left_by_an_exception(pool, monkeypatch):
    # the pool is a host's own class, or ThreadPoolExecutor; a conversion raises what is not an
    # Exception, as Ctrl-C does
    def call(which):
        module = t_srvprobe if which == "native" else twin_srvprobe
        calls = []

        class Own:
            def __init__(self, max_workers):
                calls.append(("pool", max_workers))

            def __enter__(self):
                return self

            def __exit__(self, *exc_info):
                calls.append(("exit", exc_info[0].__name__))

            def submit(self, fn, address):
                future = concurrent.futures.Future()
                future.set_result(fn(address))
                return future

        class Pool(concurrent.futures.ThreadPoolExecutor):
            def shutdown(self, *args, **kwargs):
                calls.append(("shutdown", args, kwargs))
                super().shutdown(*args, **kwargs)

        if pool == "shutdown None":
            Own.shutdown = None
        elif pool == "own shutdown":
            Own.shutdown = lambda self, *args, **kwargs: calls.append(("shutdown", args, kwargs))

        class Stopping(module.t_valveServerQuery):
            def _a2s_query_server(self, server_address):
                return server_address

            def _a2s_toServerInfoClass(self, response_string):
                raise _Stop(response_string)

        futures = types.SimpleNamespace(ThreadPoolExecutor=Pool if pool == "ThreadPoolExecutor" else Own,
                                        as_completed=concurrent.futures.as_completed)
        monkeypatch.setattr(module, "concurrent", types.SimpleNamespace(futures=futures))
        try:
            Stopping.__new__(Stopping).query_servers([("h", 1)], module.query_type.A2S)
        except _Stop as exc:
            return "raised", exc.args, exc.__context__, calls
        return "returned", calls

    native, twin = both(call)
    assert native == twin
    assert native[:3] == ("raised", (("h", 1),), None)


# --- t_pathkit on a temporary tree ------------------------------------------------------------

@pytest.fixture
def tree(tmp_path, monkeypatch):
    """proj/pyproject.toml, proj/.git, a main script at proj/src/app/main.py, files to copy."""
    for d in ("proj/src/app", "proj/.git", "copy/src", "copy/out", "temp"):
        (tmp_path / d).mkdir(parents=True)
    for f, text in [("proj/pyproject.toml", ""), ("proj/src/app/main.py", "pass\n"), ("copy/src/a.txt", "new"),
                    ("copy/out/a.txt", "old"), ("copy/b.txt", "b")]:
        (tmp_path / f).write_text(text)
    main = types.ModuleType("__main__")
    main.__file__ = str(tmp_path / "proj/src/app/main.py")
    monkeypatch.setitem(sys.modules, "__main__", main)
    monkeypatch.setattr(sys, "argv", [main.__file__])
    monkeypatch.setenv("TEMP", str(tmp_path / "temp"))
    return tmp_path


PATHKIT_CALLS = {
    "is_nuitka_packaged": lambda m, t: m.is_nuitka_packaged(),
    "is_pyinstaller_packaged": lambda m, t: m.is_pyinstaller_packaged(),
    "is_executable": lambda m, t: m.is_executable(),
    "isEntryPoint": lambda m, t: m.isEntryPoint(),
    "get_real_exe_dir": lambda m, t: m.get_real_exe_dir(),
    "get_temp_path": lambda m, t: m.get_temp_path("res/x.txt"),
    "get_temp_path()": lambda m, t: m.get_temp_path(),
    "getProjectPath packaged": lambda m, t: m.getProjectPath(),
    "getProjectPath(-1)": lambda m, t: m.getProjectPath(-1),
    "is_dir_exists": lambda m, t: (m.is_dir_exists(str(t / "proj")), m.is_dir_exists(str(t / "proj/pyproject.toml"))),
    "is_file_exists": lambda m, t: (m.is_file_exists(str(t / "proj")), m.is_file_exists(str(t / "copy/b.txt"))),
}


@pytest.mark.parametrize("call", PATHKIT_CALLS.values(), ids=PATHKIT_CALLS.keys())
def test_pathkit_calls(tree, call):
    native, twin = outcome(call, t_pathkit, tree), outcome(call, twin_pathkit, tree)
    assert native == twin


@pytest.mark.parametrize("layer, auto", [(0, "highest"), (0, "disable"), (1, "normal"), (0, "normal"), (99, "high"),
                                         (1.5, "high"), (0, None)])
def test_getProjectPath_source_branch(tree, monkeypatch, layer, auto):
    def call(module):
        monkeypatch.setattr(module, "is_nuitka_packaged", lambda: False)
        return outcome(module.getProjectPath, layer, getattr(module.Auto_Mode, auto) if auto else 2)

    assert call(t_pathkit) == call(twin_pathkit)


@pytest.mark.parametrize("args", [
    ("copy/src/a.txt", "copy/out/a.txt"),                 # destination exists, cover False: nothing
    ("copy/src/a.txt", "copy/out/a.txt", True),           # replaced
    ("copy/src", "copy/new", False, "a.txt"),             # into a new directory
    ("copy\\src", "copy\\out", True, "a.txt"),            # backslashes
    ("copy/none", "copy/out", False, "a.txt"),            # source directory missing
    ("copy/src", "copy/out/x.txt"),                       # source is a directory
    ("copy/b.txt", "copy/out"),                           # destination is a directory
    ("copy/missing.txt", "copy/z.txt"),                   # source missing
    ("copy", "copy", True, "out"),                        # joined destination is a directory
])
def test_copy_file_to(tmp_path, args):
    def call(module, root):
        (root / "copy/src").mkdir(parents=True)
        (root / "copy/out").mkdir()
        for f, text in [("copy/src/a.txt", "new"), ("copy/out/a.txt", "old"), ("copy/b.txt", "b")]:
            (root / f).write_text(text)
        rooted = [str(root) + "/" + a if isinstance(a, str) and a.startswith("copy") else a for a in args]
        result = outcome(module.copy_file_to, *rooted)
        if result[0] == "raise":
            # the message names the path with slashes for backslashes
            result = result[:2] + (result[2].replace(str(root).replace("\\", "/"), "<root>"),)
        files = sorted((str(p.relative_to(root)), p.read_text() if p.is_file() else None) for p in root.rglob("*"))
        return result, files

    assert call(t_pathkit, tmp_path / "native") == call(twin_pathkit, tmp_path / "twin")


def test_print_file_tree(tree, capsys):
    top = tree / "proj"
    out = []
    for module in (t_pathkit, twin_pathkit):
        for path in (str(top), str(top) + os.sep, top, str(tree / "nothing")):
            assert module.print_file_tree(path) is None
        out.append(capsys.readouterr().out)
    assert out[0] == out[1]
    assert "    pyproject.toml\n" in out[0]


# --- t_trace ------------------------------------------------------------------------------

class Caller:
    def both(self, **kwargs):
        for tp in (t_trace.tprint, twin_trace.tprint): tp("a", 1, None, **kwargs)  # noqa: E701


@pytest.mark.parametrize("kwargs", [{}, {"isp_details": True}, {"sep": ""}, {"sep": "--", "isp_details": 1},
                                    {"sep": None}])
def test_tprint(capsys, kwargs):
    for tp in (t_trace.tprint, twin_trace.tprint): tp("x", **kwargs)  # noqa: E701
    Caller().both(**kwargs)
    native, twin, in_method_native, in_method_twin = capsys.readouterr().out.splitlines()
    assert native == twin and in_method_native == in_method_twin
    assert ("Caller.class" in in_method_native) == bool(kwargs.get("isp_details"))


@pytest.mark.parametrize("kwargs", [{"end": ""}, {"sep": 1}])
def test_tprint_refusals(capsys, kwargs):
    native, twin = outcome(t_trace.tprint, "a", **kwargs), outcome(twin_trace.tprint, "a", **kwargs)
    assert native == twin
    assert capsys.readouterr().out == ""


def test_tprint_with_a_stand_in_inspect(capsys, monkeypatch):
    info = types.SimpleNamespace(filename="/stub/dir/stub.py", lineno=9)
    for module in (t_trace, twin_trace):
        monkeypatch.setattr(module, "inspect", types.SimpleNamespace(getframeinfo=lambda frame: info))
        monkeypatch.setattr(module, "os", None)  # os.path is the interpreter's own
        module.tprint("a")
    assert capsys.readouterr().out == "{stub.py, Line 9}:  a\n" * 2


def test_dataclass_line_of_the_benchmark():
    """The success line the benchmark parses: a2s's record with a ping, read alike."""
    info = eval(_sidecar("source_csgo_bombgame")["python_a2s_1_4_1_repr"], vars(a2s))  # noqa: S307
    line = f"Server: {('203.0.113.9', 27015)}, Info: {dataclasses.replace(info, ping=0.0123)}"
    native, twin = both(lambda m: outcome(client_of(m)._a2s_toServerInfoClass, line))
    assert native == twin and native[1]["querystatus"] is True


def test_batched_generator_state_and_locals_as_python_gives():
    import inspect
    states = {}
    for which in ("native", "twin"):
        g = client_of(which)._batched([1, 2, 3], 2)
        seen = [inspect.getgeneratorstate(g), sorted(inspect.getgeneratorlocals(g))]
        seen.append(next(g))
        seen += [inspect.getgeneratorstate(g), {k: v for k, v in inspect.getgeneratorlocals(g).items()
                                                if k not in ("self", "iterator")}]
        seen += [list(g), inspect.getgeneratorstate(g), inspect.getgeneratorlocals(g)]
        states[which] = seen
    assert states["native"] == states["twin"]
    assert states["native"][0] == inspect.GEN_CREATED
