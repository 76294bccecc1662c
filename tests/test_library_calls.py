"""A host that wraps a library function the modules use sees every call the Python module makes:
the same functions, with the same arguments, in the same order, and the same outcome."""
import ast
import codecs
import encodings
import encodings.idna
import functools
import os
import re
import socket
import sys

import _sre
import pytest

import t_pathkit
import t_srvprobe
from twins import t_pathkit as twin_pathkit
from twins import t_srvprobe as twin_srvprobe

ADDRESS = r"Server: \('([^']*)', (\d+)\)"


def wrap(monkeypatch, log, owner, name, tag=None):
    real = getattr(owner, name)

    @functools.wraps(real)
    def wrapper(*args, **kwargs):
        log.append((tag or name, args, kwargs))
        return real(*args, **kwargs)

    monkeypatch.setattr(owner, name, wrapper)


def outcome(call):
    try:
        value = call()
    except Exception as exc:  # noqa: BLE001 - the exception is the outcome
        return "raise", type(exc).__name__, str(exc)
    if type(value).__qualname__ == "t_valveServerQuery.server_info":
        return "record", dict(vars(value))
    return "ok", value


def seen(scenario, module, log):
    """What each step of the scenario gives, and the calls the wrappers saw during it."""
    steps = []
    for step in scenario(module):
        log.clear()
        steps.append((outcome(step), list(log)))
    return steps


def client(module):
    cls = module.t_valveServerQuery
    return cls.__new__(cls)


A2S_LINES = [
    "Server: ('h', 1), Info: X(server_name='plain', player_count=1, max_players=2, map_name='m', game='g', ping=1)",
    'Server: (\'h\', 1), Info: X(server_name="it\'s", player_count=1, max_players=2, map_name=\'m\', game=\'g\', ping=1)',
    "Server: ('h', 1), Info: X(server_name='\\x01a', player_count=1, max_players=2, map_name='m\\t', game='\\\\', ping=1)",
    # the values are read in order: a bad count stops the reading before the map's escape
    "Server: ('h', 1), Info: X(server_name='\\n', player_count=x, max_players=2, map_name='\\t', game='g', ping=1)",
    "Server: ('h', 1), Info: X(server_name='\\N{nonesuch}', player_count=1, max_players=2, map_name='m', game='g', ping=1)",
    "Server: ('h', 1), Error: timed out",
    "no address at all",
]
STEAM_LINES = [
    "Server: ('h', 1), Info: {'response': {'servers': [{'name': 'n\\'s', 'product': 'p', 'players': 1, "
    "'max_players': 2, 'map': 'm', 'gametype': 'g'}]}}",
    "Server: ('h', 1), Info: {'response': {}}",
    "Server: ('h', 1), Info: {not a literal}",
    "Server: ('h', 1), Error: refused",
]


def reader_steps(module):
    c = client(module)
    return [functools.partial(c._a2s_toServerInfoClass, line) for line in A2S_LINES] + \
           [functools.partial(c._steam_toServerInfoClass, line) for line in STEAM_LINES]


def resolver_steps(module):
    c = client(module)
    return [functools.partial(c.resolve_domain_to_ip, d) for d in ("127.0.0.1:27015", "127.0.0.1", "localhost:1")]


@pytest.fixture
def idna_log(monkeypatch):
    """Wraps the idna codec's encoder, as a host would: the class's method, with the codec looked
    up anew so that the registry hands out the wrapped one."""
    log = []
    wrap(monkeypatch, log, encodings.idna.Codec, "encode", "idna encode")
    monkeypatch.delitem(encodings._cache, "idna", raising=False)
    forget_codecs()
    yield log
    monkeypatch.undo()
    forget_codecs()


def forget_codecs():
    """Empties the codec registry's cache (unregistering a search function does)."""
    def search(name):
        return None
    codecs.register(search)
    codecs.unregister(search)


FAMILIES = {
    "ast.literal_eval": (lambda mp, log: wrap(mp, log, ast, "literal_eval"), reader_steps),
    "re.compile and re.search": (lambda mp, log: (wrap(mp, log, re, "compile"), wrap(mp, log, re, "search")),
                                 reader_steps),
    "socket.gethostbyname": (lambda mp, log: wrap(mp, log, socket, "gethostbyname"), resolver_steps),
}


@pytest.mark.parametrize("family", FAMILIES)
def test_srvprobe_calls_what_its_twin_calls(monkeypatch, family):
    install, scenario = FAMILIES[family]
    log = []
    install(monkeypatch, log)
    native, twin = seen(scenario, t_srvprobe, log), seen(scenario, twin_srvprobe, log)
    assert native == twin
    assert any(calls for _, calls in native)


def test_srvprobe_encodes_host_names_as_its_twin_does(idna_log):
    native, twin = seen(resolver_steps, t_srvprobe, idna_log), seen(resolver_steps, twin_srvprobe, idna_log)
    assert native == twin
    assert all(calls for _, calls in native)


def test_a_planted_pattern_is_searched_by_its_program(monkeypatch):
    # re's caches hold, under the address pattern's text, a pattern of that text and flags whose
    # program wants a "!" after the address: the lines then have no address part.
    parsed = re._parser.parse(ADDRESS + "!", 0)
    planted = _sre.compile(ADDRESS, parsed.state.flags, re._compiler._code(parsed, 0), parsed.state.groups - 1,
                           parsed.state.groupdict, (None,) * parsed.state.groups)
    assert planted.pattern == ADDRESS and planted.flags == re.compile(ADDRESS).flags
    # in each cache of compiled patterns that the running re reads (from 3.12 there are two)
    for name in re._compile.__code__.co_names:
        if isinstance(getattr(re, name, None), dict):
            monkeypatch.setitem(getattr(re, name), (str, ADDRESS, 0), planted)
    line = A2S_LINES[0]
    native, twin = (outcome(lambda: client(m)._a2s_toServerInfoClass(line)) for m in (t_srvprobe, twin_srvprobe))
    assert native == twin == ("raise", "TavoQueryError", "查询的字符串有误")


PATH_FUNCTIONS = ["isdir", "isfile", "exists", "basename", "dirname", "normpath", "realpath", "abspath", "join",
                  "isabs"]


@pytest.fixture
def project(tmp_path, monkeypatch):
    """A project tree with a script in it, run as the main script from its own directory."""
    (tmp_path / "pyproject.toml").write_text("")
    src = tmp_path / "src"
    (src / "data").mkdir(parents=True)
    (src / "data" / "a.txt").write_text("a")
    script = src / "main.py"
    script.write_text("")
    monkeypatch.chdir(src)
    monkeypatch.setattr(sys, "argv", [os.path.join("..", "src", "main.py")])
    monkeypatch.delenv("TEMP", raising=False)
    main = type(sys)("__main__")
    main.__file__ = str(script)
    monkeypatch.setitem(sys.modules, "__main__", main)
    return tmp_path


def pathkit_steps(root):
    data = os.path.join(str(root), "src", "data")

    def steps(module):
        copied = os.path.join(str(root), "copied-native" if module is t_pathkit else "copied-twin")
        return [module.isEntryPoint, module.get_real_exe_dir, module.getProjectPath,
                functools.partial(module.getProjectPath, 1, module.Auto_Mode.disable),
                functools.partial(module.get_temp_path, "x"),
                functools.partial(module.copy_file_to, data, copied, False, "a.txt"),
                functools.partial(module.copy_file_to, os.path.join(data, "a.txt"), data),
                functools.partial(module.print_file_tree, data),
                functools.partial(module.is_dir_exists, data), functools.partial(module.is_file_exists, data)]
    return steps


def test_pathkit_calls_what_its_twin_calls(project, monkeypatch, capsys):
    log = []
    for name in PATH_FUNCTIONS:
        wrap(monkeypatch, log, os.path, name)
    steps = pathkit_steps(project)
    native = seen(steps, t_pathkit, log)
    printed = capsys.readouterr().out
    twin = seen(steps, twin_pathkit, log)
    assert capsys.readouterr().out == printed
    # the copies differ only in their destination's name
    assert [repr(s).replace("copied-native", "copied-") for s in native] == \
           [repr(s).replace("copied-twin", "copied-") for s in twin]
    # (abspath is reached only through posixpath's realpath)
    assert {name for _, calls in native for name, *_ in calls} >= set(PATH_FUNCTIONS) - {"abspath"}
