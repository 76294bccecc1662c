"""Where the Python module says `==`, `os.path` or reads a function's attributes, a host sees what
Python does there: `==` asks `__eq__` even of an object compared with itself; `os.path` is the
`os` module's attribute at the time of the call; reading or setting `__code__`, `__defaults__` and
`__kwdefaults__` (and a generator's `gi_frame` and `gi_code`) raises the interpreter's audit
events. Each case runs on the native module and on its twin."""
import os
import subprocess
import sys
import textwrap
import types
from unittest import mock

import pytest

import t_pathkit
import t_srvprobe
import t_trace
from twins import t_pathkit as twin_pathkit
from twins import t_srvprobe as twin_srvprobe
from twins import t_trace as twin_trace


def outcome(call):
    try:
        return "ok", call()
    except Exception as exc:  # noqa: BLE001 - the exception is the outcome
        return "raise", type(exc).__name__, str(exc)


class NeverEqual:
    """Unequal to everything, itself included: only `is` says it is itself."""
    def __eq__(self, other):
        return False

    __hash__ = object.__hash__


class Verdict(str):
    """A path whose == answers with a word, as a host's path type might."""
    def __eq__(self, other):
        return "same" if str.__eq__(self, other) else "different"

    __hash__ = str.__hash__


# --- == -----------------------------------------------------------------------------------

@pytest.mark.parametrize("module", [t_srvprobe, twin_srvprobe], ids=["native", "twin"])
def test_a_query_type_equal_to_nothing_is_no_query_type(monkeypatch, module):
    kinds = types.SimpleNamespace(SteamAPI=NeverEqual(), A2S=NeverEqual())
    monkeypatch.setattr(module, "query_type", kinds)
    client = module.t_valveServerQuery(0.2, "utf-8", "key")
    assert outcome(lambda: client.query_servers([], kinds.SteamAPI)) == \
        ("raise", module.TavoQueryError.__name__, "query_type 传入错误")


def entry_point_with(module, realpath, monkeypatch):
    monkeypatch.setattr(os.path, "realpath", realpath)
    monkeypatch.setattr(sys, "argv", ["main.py"])
    scope = {"__name__": "__main__", "__file__": "main.py", "t": module}
    exec("result = t.isEntryPoint()", scope)
    return scope["result"]


@pytest.mark.parametrize("realpath, expected", [
    (lambda p, same=NeverEqual(): same, False),  # one object for both paths, unequal to itself
    (lambda p: Verdict(p), "same"),              # the comparison's own value is returned
])
def test_is_entry_point_returns_what_the_comparison_gives(monkeypatch, realpath, expected):
    assert entry_point_with(twin_pathkit, realpath, monkeypatch) == expected
    assert entry_point_with(t_pathkit, realpath, monkeypatch) == expected


@pytest.mark.parametrize("module", [t_pathkit, twin_pathkit], ids=["native", "twin"])
def test_the_climb_stops_only_where_a_parent_equals_its_child(monkeypatch, module, tmp_path):
    # dirname hands back one object, unequal to itself: each of the 3 levels is climbed
    top = NeverEqual()
    calls = []
    monkeypatch.setattr(os.path, "dirname", lambda p: calls.append(p) or top)
    monkeypatch.setattr(os.path, "normpath", lambda p: p)
    monkeypatch.setattr(module, "is_pyinstaller_packaged", lambda: False)
    monkeypatch.setattr(module, "is_nuitka_packaged", lambda: True)
    monkeypatch.setattr(module, "get_real_exe_dir", lambda: top)
    assert module.getProjectPath(2) is top
    assert len(calls) == 3


# --- os.path ------------------------------------------------------------------------------

def test_os_path_is_the_os_modules_attribute_at_the_call(monkeypatch, capsys):
    fake = mock.MagicMock(wraps=os.path)
    fake.isdir.return_value = False
    fake.isfile.return_value = True
    fake.basename.return_value = "FAKE"
    with mock.patch.object(os, "path", fake):
        for module in (t_pathkit, twin_pathkit):
            assert module.is_dir_exists("/") is False and module.is_file_exists("/") is True
        for module in (t_trace, twin_trace):
            module.tprint("x")
    native, twin = capsys.readouterr().out.splitlines()
    assert native == twin and native.startswith("{FAKE, Line ")


def test_os_path_outside_sys_modules_is_still_os_path(monkeypatch, capsys):
    monkeypatch.delitem(sys.modules, "os.path")
    for module in (t_pathkit, twin_pathkit):
        assert module.is_dir_exists(os.sep) is True
    for module in (t_trace, twin_trace):
        module.tprint("x")
    assert [line.split(",")[0] for line in capsys.readouterr().out.splitlines()] == 2 * ["{test_python_semantics.py"]


# --- audit events -------------------------------------------------------------------------

AUDIT = textwrap.dedent("""
    import sys
    import t_srvprobe, t_pathkit
    from twins import t_srvprobe as twin_srvprobe, t_pathkit as twin_pathkit
    events = []
    sys.addaudithook(lambda event, args: event.startswith("object.") and events.append((event, args[1:])))

    def touch(f, gen):
        code = f.__code__
        f.__defaults__
        f.__kwdefaults__
        f.__defaults__ = f.__defaults__
        f.__defaults__ = None
        f.__kwdefaults__ = {"k": 1}
        f.__kwdefaults__ = None
        del f.__defaults__
        f.__code__ = code
        try:
            f.__defaults__ = 5
        except TypeError:
            pass
        gen.gi_frame
        gen.gi_code

    def seen(module, pathkit):
        client = module.t_valveServerQuery(1.0, "utf-8", "key")
        events.clear()
        touch(pathkit.getProjectPath, client._batched([], 1))
        return [(event, tuple(a if isinstance(a, (str, type(None), int)) else type(a).__name__ for a in args))
                for event, args in events]

    native, twin = seen(t_srvprobe, t_pathkit), seen(twin_srvprobe, twin_pathkit)
    print(native == twin, len(native))
    print(native)
    print(twin)
""")


def test_function_and_generator_attributes_raise_the_interpreters_audit_events():
    tests = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([tests] + sys.path))
    done = subprocess.run([sys.executable, "-c", AUDIT], capture_output=True, text=True, timeout=60, env=env)
    assert done.returncode == 0, done.stderr
    verdict, native, twin = done.stdout.splitlines()
    assert verdict == "True 12", (native, twin)
