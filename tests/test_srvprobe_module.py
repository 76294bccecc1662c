"""t_srvprobe's module surface, compared with the same module written in Python.

The Python twin (tests/twins/t_srvprobe.py), executed into a fresh module object named
"t_srvprobe", gives the namespaces, signatures, qualified names and class dictionaries that the
compiled module must reproduce.
"""

import enum
import inspect
import os
import subprocess
import sys
import textwrap
import types

import pytest

import t_srvprobe
from twins import t_srvprobe as twin_srvprobe

MODULE_NAMES = ["__compiled__", "concurrent", "enum", "json", "re", "socket", "time", "itertools",
                "a2s", "requests", "__all__", "TavoQueryError", "query_type", "t_valveServerQuery"]
IMPORTED = ["concurrent", "enum", "json", "re", "socket", "time", "itertools", "a2s", "requests"]
METHODS = ["__init__", "resolve_domain_to_ip", "_a2s_toServerInfoClass", "_a2s_query_server",
           "_steam_toServerInfoClass", "_steam_query_server", "_batched", "query_servers"]

Client = t_srvprobe.t_valveServerQuery
Record = Client.server_info


@pytest.fixture(scope="module")
def ref():
    module = types.ModuleType("t_srvprobe")
    with open(twin_srvprobe.__file__, encoding="utf-8") as f:
        exec(compile(f.read(), twin_srvprobe.__file__, "exec"), module.__dict__)
    return module


def _function(cls, name):
    value = vars(cls)[name]
    return value.__func__ if isinstance(value, classmethod) else value


def _methods():
    yield from ((Record, name) for name in ("__init__", "is_error", "__str__"))
    yield from ((Client, name) for name in METHODS)


# --- the namespace ------------------------------------------------------------------------

def test_module_binds_its_names_in_order():
    names = list(vars(t_srvprobe))
    start = names.index("__compiled__")
    end = names.index("t_valveServerQuery") + 1
    assert names[start:end] == MODULE_NAMES
    # before: only what the import system sets; after: only the Web API backend's base address
    assert set(names[:start]) <= {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}
    assert set(names[end:]) <= {"steam_web_api_base"}
    assert t_srvprobe.__doc__ is None


def test_imports_are_the_interpreters_own_modules():
    for name in IMPORTED:
        assert getattr(t_srvprobe, name) is sys.modules[name], name
    assert t_srvprobe.concurrent.futures is sys.modules["concurrent.futures"]


def test_all_and_star_import():
    assert t_srvprobe.__all__ == ["t_valveServerQuery", "query_type"]
    assert type(t_srvprobe.__all__) is list
    namespace = {}
    exec("from t_srvprobe import *", namespace)
    del namespace["__builtins__"]
    assert namespace == {"t_valveServerQuery": Client, "query_type": t_srvprobe.query_type}


# --- classes ------------------------------------------------------------------------------

@pytest.mark.parametrize("path", ["t_valveServerQuery", "t_valveServerQuery.server_info",
                                  "TavoQueryError", "query_type"])
def test_class_dict_order_matches_python(ref, path):
    ours, theirs = t_srvprobe, ref
    for part in path.split("."):
        ours, theirs = getattr(ours, part), getattr(theirs, part)
    assert list(vars(ours)) == list(vars(theirs))
    assert type(ours) is type(theirs)
    assert ours.__bases__ == theirs.__bases__
    assert (ours.__module__, ours.__qualname__, ours.__name__) == (
        theirs.__module__, theirs.__qualname__, theirs.__name__)
    assert ours.__doc__ == theirs.__doc__


def test_record_and_client_have_no_extras():
    assert Client.__bases__ == (object,) and type(Client) is type
    assert Client.__doc__ is None and Record.__doc__ is None
    assert isinstance(vars(Client)["resolve_domain_to_ip"], classmethod)
    assert "specmode" not in vars(Record)
    record = Record("10.0.0.5", 700)
    record.extra = 1  # an ordinary attribute dict, no slots
    assert vars(record)["extra"] == 1
    assert record != Record("10.0.0.5", 700) and record == record


def test_tavoqueryerror_is_a_plain_exception():
    err = t_srvprobe.TavoQueryError
    assert err.__bases__ == (Exception,)
    assert (err.__module__, err.__qualname__, err.__doc__) == ("t_srvprobe", "TavoQueryError", None)
    assert "TavoQueryError" not in t_srvprobe.__all__
    exc = err("查询的字符串有误")
    assert exc.args == ("查询的字符串有误",) and str(exc) == "查询的字符串有误"
    with pytest.raises(TypeError):
        err(message="x")


def test_query_type_is_a_plain_enum():
    qt = t_srvprobe.query_type
    assert qt.__bases__ == (enum.Enum,) and type(qt) is enum.EnumType
    assert [(m.name, m.value) for m in qt] == [("SteamAPI", 0), ("A2S", 1)]
    assert qt(0) is qt.SteamAPI and qt(1) is qt.A2S
    assert qt.SteamAPI != 0 and qt.A2S != 1
    assert (qt.__module__, qt.__qualname__) == ("t_srvprobe", "query_type")
    with pytest.raises(ValueError):
        qt(2)


# --- methods ------------------------------------------------------------------------------

@pytest.mark.parametrize("cls, name", list(_methods()), ids=lambda v: getattr(v, "__name__", v))
def test_method_matches_python(ref, cls, name):
    ours = _function(cls, name)
    ref_cls = ref.t_valveServerQuery if cls is Client else ref.t_valveServerQuery.server_info
    theirs = _function(ref_cls, name)

    # signature text names the annotation objects by module and qualname
    assert str(inspect.signature(ours)) == str(inspect.signature(theirs))
    assert ours.__defaults__ == theirs.__defaults__
    assert ours.__kwdefaults__ is None
    assert list(ours.__annotations__) == list(theirs.__annotations__)
    assert (ours.__name__, ours.__qualname__, ours.__module__) == (
        theirs.__name__, theirs.__qualname__, "t_srvprobe")
    if name == "_batched":
        assert isinstance(ours.__doc__, str) and ours.__doc__
    else:
        assert ours.__doc__ is None
    assert ours.__doc__ == theirs.__doc__


def test_annotations_are_the_real_objects():
    qt = t_srvprobe.query_type
    assert Record.__init__.__annotations__ == {
        "server_ip": str, "server_port": int, "server_name": str, "server_onlineplayer_count": int,
        "server_maxplayer_count": int, "server_mapname": str, "game": str, "timeout": int,
        "querystatus": bool}
    assert Client.__init__.__annotations__ == {"timeout": float, "encoding": str, "steamwebapikey": str}
    for name in ("_a2s_toServerInfoClass", "_steam_toServerInfoClass"):
        ann = vars(Client)[name].__annotations__
        assert ann == {"response_string": str, "return": Record}
        assert ann["return"] is Record
    assert Client._steam_query_server.__annotations__ == {"return": str}
    ann = Client.query_servers.__annotations__
    assert list(ann) == ["addresses", "q_type", "interval", "return"]
    assert ann["addresses"] is list and ann["q_type"] is qt and ann["interval"] is float
    assert type(ann["return"]) is types.GenericAlias
    assert ann["return"].__origin__ is list and ann["return"].__args__[0] is Record
    for name in ("resolve_domain_to_ip", "_a2s_query_server", "_batched"):
        assert _function(Client, name).__annotations__ == {}


def test_methods_bind_like_python():
    client = Client.__new__(Client)
    assert Client.resolve_domain_to_ip.__self__ is Client
    assert client.resolve_domain_to_ip.__self__ is Client
    assert client._a2s_query_server.__self__ is client
    assert client._a2s_query_server.__func__ is vars(Client)["_a2s_query_server"]


# --- a failing package import -------------------------------------------------------------

def _run(code, *extra_path):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([*extra_path, *(p for p in sys.path if p)])
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env,
                          capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize("package", ["a2s", "requests"])
def test_failing_import_fails_the_module_and_leaves_nothing(package):
    proc = _run(f"""
        import sys
        sys.modules[{package!r}] = None
        try:
            import {package}
        except ImportError as exc:
            expected = (type(exc), exc.args)
        try:
            import t_srvprobe
        except ImportError as exc:
            assert (type(exc), exc.args) == expected, (exc, expected)
        else:
            raise SystemExit("import succeeded")
        assert "t_srvprobe" not in sys.modules
        del sys.modules[{package!r}]
        import t_srvprobe  # the next attempt loads it whole
        assert t_srvprobe.t_valveServerQuery.server_info
        print("ok")
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"


def test_error_raised_by_a_package_passes_through(tmp_path):
    (tmp_path / "a2s.py").write_text('raise RuntimeError("a2s broke")\n', encoding="utf-8")
    proc = _run("""
        import sys
        try:
            import t_srvprobe
        except RuntimeError as exc:
            assert exc.args == ("a2s broke",), exc.args
        assert "t_srvprobe" not in sys.modules
        print("ok")
    """, str(tmp_path))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"
