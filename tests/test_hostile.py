"""Hostile input for every public callable of t_srvprobe, t_pathkit and t_trace.

None, wrong types, objects whose protocols raise, 10 MB strings and a million addresses; from the
network, A2S replies (UDP) and Web API bodies (HTTPS) that are cut short, oversized, malformed or
nested past the interpreter's limits, all on 127.0.0.1. Each case gives the documented outcome (a
record or an error record, the module's own exception and text) or exactly what the same code
written in Python gives; the Python twins (tests/twins) serve as the reference where the whole
function is short."""

import itertools
import json
import operator
import os
import re
import socket
import struct
import sys
import threading
import time
import types
from concurrent.futures import ThreadPoolExecutor

import a2s
import pytest
import requests

import t_pathkit
import t_srvprobe
import t_trace
from tests.fixtures.a2s_server import A2SFleet, A2SServer, ServerConfig, build_info_reply
from tests.fixtures.webapi_server import Reply, WebApiServer
from tests.test_srvprobe_record import PyRecord
from twins import t_pathkit as twin_pathkit
from twins import t_srvprobe as twin_srvprobe

Client = t_srvprobe.t_valveServerQuery
Record = Client.server_info
QT = t_srvprobe.query_type
BIG = 10 * 2**20  # "10 MB": the length of the long strings below
HERE = os.path.dirname(os.path.abspath(__file__))
FIELDS = ["server_ip", "server_port", "server_name", "server_transname", "server_onlineplayer_count",
          "server_maxplayer_count", "server_mapname", "game", "timeout", "gametype", "querystatus"]


# --- hostile objects and outcomes ---------------------------------------------------------------

class Boom(Exception):
    """What the hostile objects raise; the modules never raise it on their own."""


class Halt(BaseException):
    """Not an Exception: nothing on the way may catch it."""


PROTOCOLS = ["__str__", "__format__", "__bool__", "__eq__", "__index__", "__len__", "__iter__"]


def raising_class(protocol, base=object, exc=Boom):
    """A class whose `protocol` raises exc(protocol); everything else is base's."""
    def method(self, *args):
        raise exc(protocol)

    namespace = {protocol: method}
    if protocol == "__eq__":
        namespace["__hash__"] = base.__hash__
    prefix = "" if base is object else base.__name__.capitalize()
    return type(f"{prefix}Raising{protocol.strip('_').capitalize()}", (base,), namespace)


HOSTILE = {p: raising_class(p)() for p in PROTOCOLS}


class EvilStr(str):
    """A str whose every overridable protocol raises; the text itself is fine."""


for _p in PROTOCOLS + ["__hash__", "__contains__", "__getitem__", "__add__", "__radd__", "__repr__"]:
    setattr(EvilStr, _p, raising_class(_p).__dict__[_p])


def boom(protocol):
    return Boom, protocol


def outcome(fn, *args, **kwargs):
    """("ok", result), or the class and text of what fn raised."""
    try:
        return "ok", fn(*args, **kwargs)
    except BaseException as exc:  # noqa: BLE001 - the exception is the outcome
        return type(exc), str(exc)


def failure(fn, *args, **kwargs):
    """The class and text of the exception the interpreter raises for fn(*args, **kwargs)."""
    kind, text = outcome(fn, *args, **kwargs)
    assert kind != "ok", "expected a failure"
    return kind, text


def alive_threads():
    return {t for t in threading.enumerate() if t.is_alive()}


@pytest.fixture
def client():
    c = Client(1.0, "utf-8", "KEY")
    session = c.session  # a test may put another in its place
    yield c
    session.close()


# --- server_info and the client's constructor ---------------------------------------------------

def test_constructors_store_hostile_values_untouched():
    values = [HOSTILE[p] for p in PROTOCOLS] + [EvilStr("x"), EvilStr("y"), EvilStr("z")]
    record = Record(*values)
    stored = [getattr(record, f) for f in FIELDS if f != "server_transname"]
    assert all(a is b for a, b in zip(stored, values, strict=True)) and record.server_transname is None
    c = Client(*values[:4])
    stored = [c.timeout, c.encoding, c.steamwebapikey, c.retrytimes]
    assert all(a is b for a, b in zip(stored, values[:4], strict=True))
    c.session.close()


@pytest.mark.parametrize("protocol", PROTOCOLS)
@pytest.mark.parametrize("field", FIELDS)
def test_record_string_form_and_is_error_with_a_hostile_field(field, protocol):
    # as the record written in Python: each piece reads its field by its own rule, so only the
    # protocols that rule touches can fail, and they fail with their own error
    results = []
    for cls in (Record, PyRecord):
        record = cls("10.0.0.5", 700, "n", "1", "2", "m", "g", "0.5", querystatus=True)
        setattr(record, field, HOSTILE[protocol])
        results.append((outcome(str, record), outcome(record.is_error)))
    assert results[0] == results[1]


# --- resolve_domain_to_ip -----------------------------------------------------------------------

py_resolve_domain_to_ip = twin_srvprobe.t_valveServerQuery.resolve_domain_to_ip


RESOLVE = {
    "None": lambda: None,
    "int": lambda: 27015,
    "bytes": lambda: b"10.0.0.5:700",
    "iter raises": lambda: HOSTILE["__iter__"],
    "element eq raises": lambda: [HOSTILE["__eq__"]],
    **{f"str subclass, {p} raises": (lambda p=p: raising_class(p, str)("10.0.0.5")) for p in PROTOCOLS},
    "str subclass with a port": lambda: EvilStr("10.0.0.5:700"),
    # one label that long fails in the idna codec, before any name service is asked
    "10 MB host": lambda: "h" * BIG,
    "10 MB port": lambda: "10.0.0.5:" + "7" * BIG,
    "10 MB of colons": lambda: ":" * BIG,
}


@pytest.mark.parametrize("make", RESOLVE.values(), ids=RESOLVE.keys())
def test_resolve_domain_to_ip(make):
    assert outcome(Client.resolve_domain_to_ip, make()) == outcome(py_resolve_domain_to_ip, make())


class Adds(str):
    """A str with a + of its own, either side."""

    def __add__(self, other):
        return "added"

    def __radd__(self, other):
        return "radded"


class SplitsToAdds(str):
    def split(self, sep=None):
        host, port = str.split(self, sep)
        return [host, Adds(port)]


@pytest.mark.parametrize("domain, resolved", [("host:700", Adds("10.0.0.5")), (SplitsToAdds("host:700"), "10.0.0.5")],
                         ids=["address with its own +", "port with its own +"])
def test_resolve_domain_to_ip_adds_with_the_operands_own_plus(monkeypatch, domain, resolved):
    # ip + ":" + port: a str subclass's own __add__ (or __radd__) answers, as in Python
    monkeypatch.setattr(socket, "gethostbyname", lambda host: resolved)
    assert outcome(Client.resolve_domain_to_ip, domain) == outcome(py_resolve_domain_to_ip, domain)


# --- the A2S backend: _a2s_query_server and _a2s_toServerInfoClass -------------------------------

UNSENDABLE = ("127.0.0.1", 70000)  # a2s fails on it at once, before anything is sent


class Compares:
    """Any comparison gives `result`."""

    def __init__(self, result):
        self.result = result

    def __ge__(self, other):
        return self.result

    __lt__ = __le__ = __gt__ = __ge__


def a2s_error_line(address, **settings):
    """The error line that the same a2s.info call gives."""
    kind, text = failure(a2s.info, address, **{"timeout": 1.0, "encoding": "utf-8", **settings})
    return "ok", f"Server: {address}, Error: {text}"


A2S_QUERY = {
    # address, client settings, expected outcome
    "address None": (None, {}, lambda: a2s_error_line(None)),
    "address a list": (["127.0.0.1", 70000], {}, lambda: a2s_error_line(["127.0.0.1", 70000])),
    "10 MB host": (("h" * BIG, 27015), {}, lambda: a2s_error_line(("h" * BIG, 27015))),
    "port index raises": (("127.0.0.1", HOSTILE["__index__"]), {},
                          lambda: a2s_error_line(("127.0.0.1", HOSTILE["__index__"]))),
    # the text of the address is needed for the error line, and cannot be made
    "address format raises": (HOSTILE["__format__"], {}, lambda: boom("__format__")),
    "address str raises": (HOSTILE["__str__"], {}, lambda: boom("__str__")),
    "timeout index raises": (UNSENDABLE, {"timeout": HOSTILE["__index__"]},
                             lambda: a2s_error_line(UNSENDABLE, timeout=HOSTILE["__index__"])),
    "timeout 10 MB text": (UNSENDABLE, {"timeout": "1" * BIG}, lambda: a2s_error_line(UNSENDABLE, timeout="1" * BIG)),
    "retrytimes not comparable": (UNSENDABLE, {"retrytimes": HOSTILE["__bool__"]},
                                  lambda: failure(lambda: HOSTILE["__bool__"] >= 0)),
    "retrytimes comparison not a truth value": (UNSENDABLE, {"retrytimes": Compares(HOSTILE["__bool__"])},
                                                lambda: boom("__bool__")),
    "retrytimes comparison raises Halt": (UNSENDABLE, {"retrytimes": Compares(raising_class("__bool__", exc=Halt)())},
                                          lambda: (Halt, "__bool__")),
}


@pytest.mark.parametrize("case", A2S_QUERY.values(), ids=A2S_QUERY.keys())
def test_a2s_query_with_hostile_address_and_settings(client, case):
    address, settings, expected = case
    for name, value in settings.items():
        setattr(client, name, value)
    assert outcome(client._a2s_query_server, address) == expected()


def error_record(host, port):
    return dict.fromkeys(FIELDS) | {"server_ip": host, "server_port": port, "querystatus": False}


def record_fields(host, port, name, players, max_players, map_name, game, ping, gametype=None):
    return {"server_ip": host, "server_port": port, "server_name": name, "server_transname": None,
            "server_onlineplayer_count": players, "server_maxplayer_count": max_players,
            "server_mapname": map_name, "game": game, "timeout": ping, "gametype": gametype,
            "querystatus": True}


def a2s_info_text(name="n", map_name="m"):
    return (f"SourceInfo(protocol=17, server_name={name!r}, map_name={map_name!r}, folder='f', game='g', "
            "app_id=730, player_count=3, max_players=16, bot_count=0, server_type='d', platform='l', "
            "password_protected=False, vac_enabled=True, version='1.0', edf=0, ping=0.5)")


def a2s_line(name="n", map_name="m", address=("127.0.0.1", 27015)):
    return f"Server: {address}, Info: {a2s_info_text(name, map_name)}"


def a2s_record(name="n", map_name="m"):
    return record_fields("127.0.0.1", 27015, name, "3", "16", map_name, "g", "0.5")


BAD_LINE = (t_srvprobe.TavoQueryError, "查询的字符串有误")
ADDRESS_PATTERN = re.compile(r"Server: \('([^']*)', (\d+)\)")

OPEN_NAME = "Server: ('127.0.0.1', 27015), Info: SourceInfo(server_name="

A2S_LINES = {
    # a line that is no str is refused by the pattern search; nothing of it is touched
    **{f"{p} raises": (lambda p=p: HOSTILE[p], lambda p=p: failure(ADDRESS_PATTERN.search, HOSTILE[p]))
       for p in PROTOCOLS},
    "str subclass, every protocol raising": (lambda: EvilStr(a2s_line()), lambda: ("ok", a2s_record())),
    "error line as an EvilStr": (lambda: EvilStr("Server: ('127.0.0.1', 27015), Error: x"),
                                 lambda: ("ok", error_record("127.0.0.1", 27015))),
    "10 MB name": (lambda: a2s_line(name="é'\"\\" * (BIG // 4)),
                   lambda: ("ok", a2s_record(name="é'\"\\" * (BIG // 4)))),
    "10 MB map of escapes": (lambda: a2s_line(map_name="\x01\n\u200b\U0001f3ae" * (BIG // 16)),
                             lambda: ("ok", a2s_record(map_name="\x01\n\u200b\U0001f3ae" * (BIG // 16)))),
    "10 MB error text": (lambda: "Server: ('127.0.0.1', 27015), Error: " + "x" * BIG,
                         lambda: ("ok", error_record("127.0.0.1", 27015))),
    "10 MB of open brackets": (lambda: OPEN_NAME + "([{" * (BIG // 3),
                               lambda: ("ok", error_record("127.0.0.1", 27015))),
    "10 MB of quotes": (lambda: OPEN_NAME + "'\\" * (BIG // 2), lambda: ("ok", error_record("127.0.0.1", 27015))),
    "10 MB address without its quote": (lambda: "Server: ('" + "h" * BIG, lambda: BAD_LINE),
    # the port digits are converted before anything else, beyond the interpreter's digit limit
    "10 MB port": (lambda: "Server: ('127.0.0.1', " + "9" * BIG + "), Info: " + a2s_info_text(),
                   lambda: failure(int, "9" * BIG)),
}


@pytest.mark.parametrize("case", A2S_LINES.values(), ids=A2S_LINES.keys())
def test_a2s_reader_with_hostile_lines(client, case):
    make_line, expected = case
    kind, result = outcome(client._a2s_toServerInfoClass, make_line())
    assert (kind, vars(result) if kind == "ok" else result) == expected()


# --- A2S replies from a server on 127.0.0.1 through the real a2s ---------------------------------

REPLY = build_info_reply(ServerConfig())  # header included
HEADER = REPLY[:4]
EDF_REPLY = build_info_reply(ServerConfig(port=27015, steam_id=1, keywords="k"))
NEAR_64K = 65507 - len(REPLY) + len("Test Server")  # name length for the largest IPv4 UDP payload
BAD_UTF8 = b"caf\xe9 \xff\xfe \xc3"
COMPRESSED_GARBAGE = struct.pack("<4sLBBHLL", b"\xfe\xff\xff\xff", 0x8000, 1, 0, 1248, 100, 0) + b"garbage"

FAILS = object()       # a2s raises: the error line with its text, then the error record
UNREADABLE = object()  # an Info line the reader cannot take a record from: the error record

A2S_REPLIES = {
    # server config, client encoding, expected server name (or FAILS / UNREADABLE)
    "truncated in the strings": ({"raw": REPLY[:20]}, "utf-8", FAILS),
    "truncated in the extra data": ({"raw": EDF_REPLY[:-3]}, "utf-8", FAILS),
    "header only": ({"raw": HEADER}, "utf-8", FAILS),
    "empty datagram": ({"raw": b""}, "utf-8", FAILS),
    "wrong header": ({"raw": b"\xfe\xfe\xfe\xfe" + REPLY[4:]}, "utf-8", FAILS),
    "wrong reply type": ({"raw": HEADER + b"\x6a" + REPLY[5:]}, "utf-8", FAILS),
    "compressed garbage in a split reply": ({"raw": COMPRESSED_GARBAGE}, "utf-8", FAILS),
    "endless challenges": ({"raw": HEADER + b"\x41" + struct.pack("<L", 7), "challenge": False}, "utf-8", FAILS),
    "oversized, near 64 KB": ({"name": "n" * NEAR_64K}, "utf-8", "n" * NEAR_64K),
    "oversized, invalid UTF-8": ({"name_bytes": b"\xff" * NEAR_64K}, "utf-8", "\ufffd" * NEAR_64K),
    "invalid UTF-8 under utf-8": ({"name_bytes": BAD_UTF8}, "utf-8", BAD_UTF8.decode("utf-8", "replace")),
    "invalid UTF-8 under ascii": ({"name_bytes": BAD_UTF8}, "ascii", BAD_UTF8.decode("ascii", "replace")),
    "invalid UTF-8 under cp1251": ({"name_bytes": BAD_UTF8}, "cp1251", BAD_UTF8.decode("cp1251", "replace")),
    "escapes under unicode_escape": ({"name_bytes": rb"\ud800\x01'\"\\"}, "unicode_escape", "\ud800\x01'\"\\"),
    "unknown encoding": ({}, "no-such-codec", FAILS),
    "encoding not a str": ({}, HOSTILE["__str__"], FAILS),
    "no encoding: bytes fields": ({}, None, UNREADABLE),
}


@pytest.mark.parametrize("case", A2S_REPLIES.values(), ids=A2S_REPLIES.keys())
def test_a2s_replies(client, case):
    config, encoding, expected = case
    client.encoding = encoding
    with A2SServer(**config) as server:
        address = server.address
        line = client._a2s_query_server(address)
        record = vars(client._a2s_toServerInfoClass(line))
        direct = outcome(a2s.info, address, timeout=1.0, encoding=encoding)
    if expected is FAILS:
        assert direct[0] != "ok"
        assert line == f"Server: {address}, Error: {direct[1]}"
        assert record == error_record(*address)
    elif expected is UNREADABLE:
        assert line.startswith(f"Server: {address}, Info: SourceInfo(")
        assert record == error_record(*address)
    else:
        info = direct[1]
        assert info.server_name == expected
        assert record == record_fields(*address, expected, "0", "16", info.map_name, info.game, record["timeout"])
        assert 0 <= float(record["timeout"]) < 1.0


def test_query_servers_over_hostile_a2s_replies():
    # every reply of the table that the client's one encoding can take, each from its own server
    cases = {k: v for k, v in A2S_REPLIES.items() if v[1] == "utf-8"}
    fleet = A2SFleet()
    servers = {name: fleet.add(**config) for name, (config, _, _) in cases.items()}
    with fleet:
        c = Client(1.0, "utf-8", "KEY")
        result = c.query_servers([s.address for s in servers.values()] * 2, QT.A2S, max_workers=8, group=8,
                                 interval=0)
        c.session.close()
    # one record per address, each listed address twice; an answer is a record, anything else an error record
    assert sorted((r.server_ip, r.server_port) for r in result) == sorted([s.address for s in servers.values()] * 2)
    for name, (_, _, expected) in cases.items():
        records = [r for r in result if r.server_port == servers[name].port]
        if isinstance(expected, str):
            assert [(r.querystatus, r.server_name) for r in records] == [(True, expected)] * 2, name
        else:
            assert [vars(r) for r in records] == [error_record(*servers[name].address)] * 2, name


# --- the Web API backend -------------------------------------------------------------------------

@pytest.fixture
def refused(monkeypatch, no_proxy):
    """The base address of a local port where nothing listens."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    monkeypatch.setattr(t_srvprobe, "steam_web_api_base", f"https://127.0.0.1:{port}")


def halting_get(*args, **kwargs):
    raise Halt("get")


def requests_error(**kwargs):
    """The text of what a requests session raises for a GET with these settings."""
    with requests.Session() as session:
        return failure(session.get, "https://127.0.0.1:1/", **kwargs)[1]


STEAM_QUERY = {
    # address, changes (client attributes, or "base" for the module's setting), expected outcome
    "address None": (None, {}, lambda: failure(operator.getitem, None, 0)),
    "address an int": (5, {}, lambda: failure(operator.getitem, 5, 0)),
    "host iter raises": ((HOSTILE["__iter__"], 1), {}, lambda: boom("__iter__")),
    "10 MB host": (("h" * BIG, 1), {}, lambda: failure(socket.gethostbyname, "h" * BIG)),
    "port format raises": (("127.0.0.1", HOSTILE["__format__"]), {}, lambda: boom("__format__")),
    "port str raises": (("127.0.0.1", HOSTILE["__str__"]), {}, lambda: boom("__str__")),
    "key format raises": (("127.0.0.1", 1), {"steamwebapikey": HOSTILE["__format__"]}, lambda: boom("__format__")),
    "base format raises": (("127.0.0.1", 1), {"base": HOSTILE["__format__"]}, lambda: boom("__format__")),
    # inside the request: every Exception becomes the error line, with the text requests gives it
    "headers not a mapping": (("127.0.0.1", 1), {"header": HOSTILE["__iter__"]}, lambda: (
        "ok", "Server: ('127.0.0.1', 1), Error: " + requests_error(headers=HOSTILE["__iter__"]))),
    "session get raises Halt": (("127.0.0.1", 1), {"session": types.SimpleNamespace(get=halting_get)},
                                lambda: (Halt, "get")),
}


@pytest.mark.parametrize("case", STEAM_QUERY.values(), ids=STEAM_QUERY.keys())
def test_steam_query_with_hostile_address_and_settings(client, refused, monkeypatch, case):
    address, changes, expected = case
    for name, value in changes.items():
        if name == "base":
            monkeypatch.setattr(t_srvprobe, "steam_web_api_base", value)
        else:
            setattr(client, name, value)
    assert outcome(client._steam_query_server, address) == expected()


class BlankRepr(str):
    """Formats as itself, and its repr is empty."""

    def __format__(self, format_spec):
        return self

    def __repr__(self):
        return ""


# The long keys are not 10 MB: requests itself needs seconds a megabyte to prepare such a URL.
@pytest.mark.parametrize("key", ["k" * 2**20, "é/+ %" * 2**16, BlankRepr("s3cret")],
                         ids=["long", "long, quoted", "blank repr"])
def test_key_hidden_in_the_error_line(refused, key):
    plain = Client(1.0, "utf-8", "PLAINKEY")._steam_query_server(("127.0.0.1", 27015))
    line = Client(1.0, "utf-8", key)._steam_query_server(("127.0.0.1", 27015))
    assert "?key=***&filter=" in plain
    assert line == plain


def steam_line(info, address=("127.0.0.1", 27015)):
    return f"Server: {address}, Info: {info}"


SERVER = {"name": "N", "product": "P", "players": 1, "max_players": 2, "map": "M", "gametype": "G"}
STEAM_RECORD = record_fields("127.0.0.1", 27015, "N", 1, 2, "M", "P", 0, "G")

STEAM_LINES = {
    **{f"{p} raises": (lambda p=p: HOSTILE[p], lambda p=p: failure(ADDRESS_PATTERN.search, HOSTILE[p]))
       for p in PROTOCOLS},
    "str subclass, every protocol raising": (lambda: EvilStr(steam_line({"response": {"servers": [SERVER]}})),
                                             lambda: ("ok", STEAM_RECORD)),
    "10 MB name": (lambda: steam_line({"response": {"servers": [SERVER | {"name": "'\"\\é" * (BIG // 4)}]}}),
                   lambda: ("ok", STEAM_RECORD | {"server_name": "'\"\\é" * (BIG // 4)})),
    "nested 100,000 deep": (lambda: steam_line("{'a': " + "[" * 100_000 + "]" * 100_000 + "}"),
                            lambda: ("ok", error_record("127.0.0.1", 27015))),
    "10 MB of braces": (lambda: steam_line("{" * BIG + "}"), lambda: ("ok", error_record("127.0.0.1", 27015))),
    "10 MB port": (lambda: "Server: ('127.0.0.1', " + "9" * BIG + "), Info: {}", lambda: failure(int, "9" * BIG)),
}


@pytest.mark.parametrize("case", STEAM_LINES.values(), ids=STEAM_LINES.keys())
def test_steam_reader_with_hostile_lines(client, case):
    make_line, expected = case
    kind, result = outcome(client._steam_toServerInfoClass, make_line())
    assert (kind, vars(result) if kind == "ok" else result) == expected()


@pytest.fixture(scope="module")
def web():
    with pytest.MonkeyPatch.context() as mp, WebApiServer() as server:
        for name in ("no_proxy", "NO_PROXY"):
            mp.setenv(name, "127.0.0.1,localhost")
        mp.setenv("REQUESTS_CA_BUNDLE", server.ca_bundle)
        mp.setattr(t_srvprobe, "steam_web_api_base", server.base_url)
        yield server
        assert server.errors == []


def json_body(obj):
    return json.dumps(obj).encode()


ONE = {"response": {"servers": [SERVER]}}

WEB_BODIES = {
    # body factory, expected record (None: the error record)
    "HTML with status 200": (lambda: b"<html><body><h1>Welcome</h1></body></html>", None),
    "invalid JSON": (lambda: b'{"response": {"servers": [', None),
    "JSON with trailing garbage": (lambda: json_body(ONE) + b" <!-- -->", None),
    "nested 100,000 deep": (lambda: b"[" * 100_000 + b"]" * 100_000, None),
    # decoded, but too deep for the literal reader of the parser
    "nested 300 deep": (lambda: json_body({"response": {"servers": [SERVER]}, "x": json.loads("[" * 300 + "]" * 300)}),
                        None),
    "NaN and infinities": (lambda: json_body({"response": {"servers": [SERVER | {"players": float("nan")}]}}), None),
    "a number of 5,000 digits": (lambda: b'{"response": {"servers": [{"players": ' + b"7" * 5000 + b"}]}}", None),
    "a JSON string": (lambda: b'"{\\"response\\": 1}"', None),
    "invalid UTF-8": (lambda: json_body(ONE).replace(b'"N"', b'"\xff\xfeN"'),
                      STEAM_RECORD | {"server_name": "\ufffd\ufffdN"}),
    "lone surrogate": (lambda: json_body(ONE).replace(b'"N"', b'"\\ud800"'), STEAM_RECORD | {"server_name": "\ud800"}),
    "50 MB body": (lambda: json_body(ONE | {"padding": "x" * (50 * 2**20)}), STEAM_RECORD),
}


@pytest.mark.parametrize("case", WEB_BODIES.values(), ids=WEB_BODIES.keys())
def test_web_api_bodies(web, case):
    make_body, expected = case
    body = make_body()
    web.set_default(Reply(body=body))
    c = Client(1.0, "utf-8", "KEY")

    line = c._steam_query_server(("127.0.0.1", 27015))
    record = vars(c._steam_toServerInfoClass(line))

    # requests decodes the body by its declared charset (UTF-8), replacing what is not
    kind, value = outcome(json.loads, body.decode("utf-8", "replace"))
    if kind == "ok":
        assert line == steam_line(value)
    else:
        assert line == f"Server: ('127.0.0.1', 27015), Error: {value}"
    assert record == (expected or error_record("127.0.0.1", 27015))
    c.session.close()
    web.set_default(Reply())  # lets the body go


def test_query_servers_over_hostile_bodies(web):
    # each body of the table (but the 50 MB one) behind its own address
    cases = {k: v for k, v in WEB_BODIES.items() if k != "50 MB body"}
    addresses = {name: ("127.0.0.1", 40000 + i) for i, name in enumerate(cases)}
    for name, (make_body, _) in cases.items():
        web.route(addresses[name], Reply(body=make_body()))
    c = Client(1.0, "utf-8", "KEY")
    try:
        result = c.query_servers(list(addresses.values()), QT.SteamAPI, group=0)
    finally:
        c.session.close()
        for address in addresses.values():
            web.unroute(address)
    assert sorted((r.server_ip, r.server_port) for r in result) == sorted(addresses.values())
    by_port = {r.server_port: vars(r) for r in result}
    for name, (_, expected) in cases.items():
        host, port = addresses[name]
        want = error_record(host, port) if expected is None else expected | {"server_port": port}
        assert by_port[port] == want, name


# --- _batched and query_servers -------------------------------------------------------------------

py_batched = twin_srvprobe.t_valveServerQuery.__new__(twin_srvprobe.t_valveServerQuery)._batched


def stop_iteration_iter(self):
    raise StopIteration


def failing_after_three():
    yield from range(3)
    raise Boom("next")


BATCHED = {
    # iterable factory, n
    "iterable None": (lambda: None, 2),
    **{f"iterable, {p} raises": (lambda p=p: HOSTILE[p], 2) for p in PROTOCOLS},
    "iter raises StopIteration": (lambda: type("S", (), {"__iter__": stop_iteration_iter})(), 2),
    "next raises in the second batch": (failing_after_three, 2),
    **{f"n, {p} raises": (lambda: range(5), HOSTILE[p]) for p in PROTOCOLS},
    "n None": (lambda: range(5), None),
    "n 10 MB text": (lambda: range(5), "2" * BIG),
    "n beyond sys.maxsize": (lambda: range(5), sys.maxsize + 1),
    "10 MB text": (lambda: "x" * BIG, 2**20),
}


@pytest.mark.parametrize("case", BATCHED.values(), ids=BATCHED.keys())
def test_batched(client, case):
    make, n = case
    assert outcome(lambda: list(client._batched(make(), n))) == outcome(lambda: list(py_batched(make(), n)))


INFO = "SourceInfo(server_name='n', player_count=1, max_players=2, map_name='m', game='g', ping=0.1)"


class Instant(Client):
    """The A2S query answers at once, with the address it was given."""

    def _a2s_query_server(self, server_address):
        return f"Server: {server_address}, Info: {INFO}"


class LenRaises(list):
    def __len__(self):
        raise Boom("__len__")


class ComparesButNoIndex:
    def __le__(self, other):
        return False

    def __index__(self):
        raise Boom("__index__")


THREE = [("10.0.0.1", 1), ("10.0.0.1", 2), ("10.0.0.1", 3)]

QUERY_SERVERS = {
    # arguments beyond the defaults (addresses THREE, query_type.A2S, interval 0), expected outcome
    "addresses None": ({"addresses": None}, lambda: failure(iter, None)),
    "addresses None, ungrouped": ({"addresses": None, "group": 0}, lambda: failure(iter, None)),
    "addresses iter raises": ({"addresses": HOSTILE["__iter__"]}, lambda: boom("__iter__")),
    "addresses iter raises, ungrouped": ({"addresses": HOSTILE["__iter__"], "group": 0}, lambda: boom("__iter__")),
    "addresses len raises": ({"addresses": LenRaises(THREE)}, lambda: boom("__len__")),
    "addresses len raises, ungrouped": ({"addresses": LenRaises(THREE), "group": 0}, lambda: ("ok", 3)),
    # each hostile address fails in its query or its conversion and is left out; the good one stays
    "hostile addresses": ({"addresses": [HOSTILE[p] for p in PROTOCOLS] + [("10.0.0.1", 9), None, 5, "x" * BIG]},
                          lambda: ("ok", 1)),
    "q_type eq raises": ({"q_type": HOSTILE["__eq__"]}, lambda: boom("__eq__")),
    **{f"q_type, {p} raises": ({"q_type": HOSTILE[p]}, lambda: (t_srvprobe.TavoQueryError, "query_type 传入错误"))
       for p in PROTOCOLS if p != "__eq__"},
    "max_workers index raises": ({"max_workers": HOSTILE["__index__"]},
                                 lambda: failure(ThreadPoolExecutor, max_workers=HOSTILE["__index__"])),
    "max_workers 10 MB text": ({"max_workers": "5" * BIG}, lambda: failure(ThreadPoolExecutor, max_workers="5" * BIG)),
    "group bool raises": ({"group": HOSTILE["__bool__"]}, lambda: failure(lambda: HOSTILE["__bool__"] <= 0)),
    "group compares, index raises": ({"group": ComparesButNoIndex()},
                                     lambda: failure(itertools.islice, [], ComparesButNoIndex())),
    "interval index raises": ({"interval": HOSTILE["__index__"]}, lambda: failure(time.sleep, HOSTILE["__index__"])),
    "interval 10 MB text": ({"interval": "0" * BIG}, lambda: failure(time.sleep, "0" * BIG)),
}


@pytest.mark.parametrize("case", QUERY_SERVERS.values(), ids=QUERY_SERVERS.keys())
def test_query_servers_with_hostile_arguments(case):
    arguments, expected = case
    c = Instant(1.0, "utf-8", "K")
    before = alive_threads()
    kind, result = outcome(c.query_servers, **{"addresses": THREE, "q_type": QT.A2S, "interval": 0, **arguments})
    assert (kind, len(result) if kind == "ok" else result) == expected()
    assert alive_threads() <= before  # the pool was shut down, whatever happened


class DoneFuture:
    __slots__ = ("value",)

    def __init__(self, value):
        self.value = value

    def result(self):
        return self.value


class InstantPool:
    """Runs each query as it is submitted: a million futures through a real thread pool take most
    of a minute of the pool's own work, none of it the module's."""

    def __init__(self, max_workers):
        pass

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        return None

    def submit(self, fn, address):
        return DoneFuture(fn(address))


def test_a_million_addresses(monkeypatch):
    pauses = []
    futures = types.SimpleNamespace(ThreadPoolExecutor=InstantPool, as_completed=iter)
    monkeypatch.setattr(t_srvprobe, "concurrent", types.SimpleNamespace(futures=futures))
    monkeypatch.setattr(t_srvprobe, "time", types.SimpleNamespace(sleep=pauses.append))
    n = 10**6
    addresses = [("10.0.0.1", port) for port in range(n)]

    result = Instant(1.0, "utf-8", "K").query_servers(addresses, QT.A2S, group=3, interval=0.0)

    # exactly one record per address: none lost, none twice
    assert len(result) == n
    assert sorted(r.server_port for r in result) == list(range(n))
    assert all(r.querystatus is True and r.server_name == "n" for r in result)
    assert len(pauses) == (n + 2) // 3 - 1  # after every group but the last


# --- t_pathkit ---------------------------------------------------------------------------------

PATH_PROTOCOLS = PROTOCOLS + ["__fspath__"]
PATH_HOSTILE = HOSTILE | {"__fspath__": raising_class("__fspath__")()}
PATH_ODD = {
    "None": lambda: None,
    "int": lambda: 5,
    "bytes": lambda: b"x",
    "NUL": lambda: "a\0b",
    "10 MB": lambda: "p" * BIG,
    **{f"{p} raises": (lambda p=p: PATH_HOSTILE[p]) for p in PATH_PROTOCOLS},
}


@pytest.mark.parametrize("make", PATH_ODD.values(), ids=PATH_ODD.keys())
@pytest.mark.parametrize("name", ["is_dir_exists", "is_file_exists"])
def test_existence_tests(name, make):
    assert outcome(getattr(t_pathkit, name), make()) == outcome(getattr(twin_pathkit, name), make())


py_resource_path = twin_pathkit.get_temp_path


class Unprintable(Exception):
    def __str__(self):
        raise Boom("__str__ of the error")


GET_TEMP_PATH = PATH_ODD | {
    "fspath raises Halt": lambda: raising_class("__fspath__", exc=Halt)(),
    "fspath raises an error without text": lambda: raising_class("__fspath__", exc=Unprintable)(),
}


@pytest.mark.parametrize("make", GET_TEMP_PATH.values(), ids=GET_TEMP_PATH.keys())
def test_get_temp_path(make):
    def chain(fn):
        try:
            return "ok", fn(make())
        except BaseException as exc:  # noqa: BLE001
            return type(exc), str(exc), type(exc.__cause__), type(exc.__context__)

    assert chain(t_pathkit.get_temp_path) == chain(py_resource_path)


py_copy_file_to = twin_pathkit.copy_file_to


def _copy_arguments(root, position, odd):
    """Arguments of a copy of root/src/a.txt into root/out (which holds a.txt already), one of
    them replaced by `odd` ("{root}" in a text stands for the tree's own root)."""
    args = [f"{root}/src", f"{root}/out", True, "a.txt"]
    if isinstance(odd, str):
        odd = odd.replace("{root}", str(root))
    args[position] = odd
    return args


COPY = {
    **{f"source {k}": (0, make) for k, make in PATH_ODD.items()},
    **{f"destination {k}": (1, make) for k, make in PATH_ODD.items()},
    **{f"cover, {p} raises": (2, lambda p=p: HOSTILE[p]) for p in PROTOCOLS},
    **{f"file name {k}": (3, make) for k, make in PATH_ODD.items()},
    "source 10 MB below the root": (0, lambda: "{root}/" + "s" * BIG),
    "file name 10 MB": (3, lambda: "f" * BIG),
    "file name EvilStr": (3, lambda: EvilStr("a.txt")),
}


@pytest.fixture
def two_trees(tmp_path):
    """The same small tree twice: one for the module, one for the Python twin."""
    roots = []
    for name in ("native", "python"):
        root = tmp_path / name
        for d in ("src", "out"):
            (root / d).mkdir(parents=True)
        (root / "src" / "a.txt").write_text("new")
        (root / "out" / "a.txt").write_text("old")
        roots.append(root)
    return roots


def snapshot(root):
    return sorted((str(p.relative_to(root)), p.read_text() if p.is_file() else None) for p in root.rglob("*"))


@pytest.mark.parametrize("case", COPY.values(), ids=COPY.keys())
def test_copy_file_to(two_trees, case):
    position, make = case
    native, python = two_trees
    got = outcome(t_pathkit.copy_file_to, *_copy_arguments(native, position, make()))
    want = outcome(py_copy_file_to, *_copy_arguments(python, position, make()))
    if got[0] != "ok":  # the messages name each its own tree, in the form the function wrote it
        for form in (str, lambda root: str(root).replace("\\", "/")):
            got = got[0], got[1].replace(form(native), form(python))
    assert got == want
    assert snapshot(native) == snapshot(python)


class TextButNoStr:
    """Has a text and a path, but no str()."""

    def __init__(self, path):
        self.path = path

    def __format__(self, format_spec):
        return self.path

    def __fspath__(self):
        return self.path

    def __str__(self):
        raise Boom("__str__")


py_print_file_tree = twin_pathkit.print_file_tree


TREE = PATH_ODD | {
    "text but no str": lambda: TextButNoStr(HERE),
    "10 MB below a real directory": lambda: os.path.join(HERE, "d" * BIG),
}


@pytest.mark.parametrize("make", TREE.values(), ids=TREE.keys())
def test_print_file_tree(capsys, make):
    got = outcome(t_pathkit.print_file_tree, make()), capsys.readouterr()
    want = outcome(py_print_file_tree, make()), capsys.readouterr()
    assert got == want


@pytest.mark.skipif(os.name != "posix", reason="names that are not text exist on POSIX file systems only")
def test_print_file_tree_of_odd_names(tmp_path, capsys):
    top = tmp_path / "top"
    (top / "sub\ndir").mkdir(parents=True)
    for name in ["new\nline", "tab\tname", "é", "n" * 255, "sub\ndir/inner"]:
        (top / name).write_text("")
    (top / os.fsdecode(b"bad\xff")).write_text("")  # printed as a lone surrogate: print refuses it
    got = outcome(t_pathkit.print_file_tree, str(top)), capsys.readouterr()
    want = outcome(py_print_file_tree, str(top)), capsys.readouterr()
    assert got == want


@pytest.fixture
def source_branch(monkeypatch, tmp_path):
    """getProjectPath takes its source branch, for a main script in tmp_path/proj/src."""
    (tmp_path / "proj" / "src").mkdir(parents=True)
    (tmp_path / "proj" / "pyproject.toml").write_text("")
    main = types.ModuleType("__main__")
    main.__file__ = str(tmp_path / "proj" / "src" / "main.py")
    monkeypatch.setitem(sys.modules, "__main__", main)
    monkeypatch.setattr(t_pathkit, "is_nuitka_packaged", lambda: False)
    monkeypatch.delattr(sys, "frozen", raising=False)
    return tmp_path


class LayerWithoutIndex:
    """Compares with 0, but is no whole number."""

    def __lt__(self, other):
        return False

    def __index__(self):
        raise Boom("__index__")


def exe_directory():
    return "ok", os.path.dirname(os.path.realpath(__file__))


GET_PROJECT_PATH = {
    # arguments, expected outcome in the packaged branch, in the source branch (None: the same)
    "layer None": ((None,), lambda: failure(lambda: None < 0), None),
    "layer 10 MB text": (("1" * BIG,), lambda: failure(lambda: "1" < 0), None),
    **{f"layer, {p} raises": ((HOSTILE[p],), lambda p=p: failure(lambda: HOSTILE[p] < 0), None) for p in PROTOCOLS},
    "layer compares, no index": ((LayerWithoutIndex(),), lambda: failure(lambda: LayerWithoutIndex() + 1),
                                 lambda: boom("__index__")),
    # the packaged branch does not look at auto
    "auto eq raises": ((0, HOSTILE["__eq__"]), exe_directory, lambda: boom("__eq__")),
    # any other object is no disable member, has no value, and fails at the first marker test
    **{f"auto, {p} raises": ((0, HOSTILE[p]), exe_directory, lambda p=p: failure(getattr, HOSTILE[p], "value"))
       for p in PROTOCOLS if p != "__eq__"},
    "auto value bool raises": ((0, types.SimpleNamespace(value=HOSTILE["__bool__"])), exe_directory,
                               lambda: failure(lambda: HOSTILE["__bool__"] >= 1)),
}


@pytest.mark.parametrize("case", GET_PROJECT_PATH.values(), ids=GET_PROJECT_PATH.keys())
@pytest.mark.parametrize("branch", ["packaged", "source"])
def test_get_project_path(request, monkeypatch, tmp_path, branch, case):
    arguments, packaged, source = case
    monkeypatch.setenv("TEMP", str(tmp_path / "temp"))
    if branch == "source":
        request.getfixturevalue("source_branch")
    else:
        monkeypatch.setattr(sys, "argv", [__file__])
    expected = packaged if branch == "packaged" or source is None else source
    assert outcome(t_pathkit.getProjectPath, *arguments) == expected()


ENVIRONMENT = {
    # sys attribute, value, function, expected outcome
    "frozen bool raises: pyinstaller test": ("frozen", HOSTILE["__bool__"], "is_pyinstaller_packaged",
                                             lambda: boom("__bool__")),
    "frozen bool raises: project path": ("frozen", HOSTILE["__bool__"], "getProjectPath", lambda: boom("__bool__")),
    "frozen bool raises: resource path": ("frozen", HOSTILE["__bool__"], "get_temp_path",
                                          lambda: (RuntimeError, "Failed to determine resource path: __bool__")),
    "frozen len raises: pyinstaller test": ("frozen", HOSTILE["__len__"], "is_pyinstaller_packaged",
                                            lambda: boom("__len__")),
    "executable without endswith": ("executable", HOSTILE["__str__"], "is_executable",
                                    lambda: failure(getattr, HOSTILE["__str__"], "endswith")),
    "argv fspath raises: exe dir": ("argv", [PATH_HOSTILE["__fspath__"]], "get_real_exe_dir",
                                    lambda: boom("__fspath__")),
    "argv fspath raises: entry point": ("argv", [PATH_HOSTILE["__fspath__"]], "isEntryPoint",
                                        lambda: boom("__fspath__")),
    "argv 10 MB: exe dir": ("argv", ["x" * BIG], "get_real_exe_dir",
                            lambda: (RuntimeError, "无法定位 .exe 真实路径: "
                                     + os.path.realpath(os.path.join(os.getcwd(), "x" * BIG)))),
    "argv 10 MB: entry point": ("argv", ["x" * BIG], "isEntryPoint", lambda: ("ok", False)),
    "argv None": ("argv", None, "isEntryPoint", lambda: failure(operator.getitem, None, 0)),
}


@pytest.mark.parametrize("case", ENVIRONMENT.values(), ids=ENVIRONMENT.keys())
def test_hostile_interpreter_state(monkeypatch, tmp_path, case):
    attribute, value, function, expected = case
    monkeypatch.setenv("TEMP", str(tmp_path / "temp"))
    monkeypatch.setattr(sys, attribute, value, raising=False)
    got = outcome(getattr(t_pathkit, function))
    monkeypatch.undo()
    assert got == expected()


def test_project_path_while_a_namespace_key_renames_the_module(source_branch, monkeypatch):
    # A key of the module's namespace whose __eq__, met by the look-up of `str` for the nested
    # is_project_dir's annotation, gives the module a new __name__ and so frees the one before.
    # The nested function takes its __module__ from the namespace when it is made, as Python's.
    monkeypatch.setattr(twin_pathkit, "is_nuitka_packaged", lambda: False)
    results = []
    for module in (t_pathkit, twin_pathkit):
        class Renames:
            def __hash__(self):
                return hash("str")

            def __eq__(self, other):
                vars(module)["__name__"] = "".join(["renamed-", str(id(other))])
                return False

        monkeypatch.setitem(vars(module), "__name__", "".join(["only-the-namespace-holds-", module.__name__]))
        key = Renames()
        vars(module)[key] = None
        try:
            results.append(outcome(module.getProjectPath))
        finally:
            del vars(module)[key]
    assert results[0] == results[1] == ("ok", str(source_branch / "proj"))


def test_main_module_that_raises_on_lookup(source_branch, monkeypatch):
    monkeypatch.setitem(sys.modules, "__main__", raising_class("__getattr__")())
    assert outcome(t_pathkit.getProjectPath) == boom("__getattr__")


# --- no caller at all ------------------------------------------------------------------------------

FRAMELESS = {
    # a native function started as a thread's own target runs with no Python frame
    "isEntryPoint": (t_pathkit.isEntryPoint, (), (AttributeError, "'NoneType' object has no attribute 'f_globals'")),
    "tprint": (t_trace.tprint, ("x",), (AttributeError, "'NoneType' object has no attribute 'f_lineno'")),
    # no caller's record: the module's own directory serves; the join with None then fails, and
    # only the join: finding the directory went through
    "get_temp_path": (t_pathkit.get_temp_path, (None,), (
        RuntimeError, "Failed to determine resource path: " + failure(os.path.join, HERE, None)[1])),
}


@pytest.mark.parametrize("case", FRAMELESS.values(), ids=FRAMELESS.keys())
def test_called_without_any_python_frame(monkeypatch, capsys, case):
    import _thread

    function, args, expected = case
    raised = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: raised.append((u.exc_type, str(u.exc_value))))
    _thread.start_new_thread(function, args)
    deadline = time.monotonic() + 10
    while not raised and time.monotonic() < deadline:
        time.sleep(0.01)
    assert raised == [expected]
    assert capsys.readouterr().out == ""


# --- t_trace ------------------------------------------------------------------------------------

def tprint_and_print(capsys, args, **options):
    """What tprint writes after its prefix, and what print writes for the same arguments."""
    got = outcome(lambda: t_trace.tprint(*args, **options)), capsys.readouterr().out
    sep = options.get("sep", " ")
    want = outcome(lambda: print("", *args, sep=sep)), capsys.readouterr().out
    prefix_end = got[1].find("}: ") + 3 if got[1] else 0
    return (got[0], got[1][prefix_end:]), want


TPRINT_ARGS = {
    **{f"{p} raises": ([HOSTILE[p]], {}) for p in PROTOCOLS},
    "EvilStr": ([EvilStr("x")], {}),
    "10 MB": (["é" * BIG, "x"], {}),
    "sep EvilStr": (["a", "b"], {"sep": EvilStr("-")}),
    "sep 10 MB": (["a", "b"], {"sep": "-" * BIG}),
    "sep, str raises": (["a"], {"sep": HOSTILE["__str__"]}),
}


@pytest.mark.parametrize("case", TPRINT_ARGS.values(), ids=TPRINT_ARGS.keys())
def test_tprint_arguments_go_to_print(capsys, case):
    args, options = case
    got, want = tprint_and_print(capsys, args, **options)
    assert got == want


@pytest.mark.parametrize("protocol", PROTOCOLS)
def test_tprint_truth_of_isp_details(capsys, protocol):
    kind, _ = outcome(t_trace.tprint, "x", isp_details=HOSTILE[protocol])
    out = capsys.readouterr().out
    if protocol in ("__bool__", "__len__"):  # the truth test itself fails: nothing is printed
        assert (kind, out) == (Boom, "")
    else:  # any other object is true: the detailed prefix
        assert kind == "ok" and re.fullmatch(r"\{.+, str\.class, Line \d+\}:  x\n", out)


# --- a host's own stand-ins for the module's globals ------------------------------------------

class _MatchEndingAt:
    """A stand-in `re` whose match reads a good address but ends where the test says."""

    def __init__(self, end):
        self._end = end

    def compile(self, pattern):
        return self

    def search(self, *args):
        return self

    def group(self, i):
        return "10.0.0.5" if i == 1 else "700"

    def end(self):
        if isinstance(self._end, type):
            raise self._end("end")
        return self._end


def test_a2s_reader_reads_only_text_when_re_matches_anything(monkeypatch):
    monkeypatch.setattr(t_srvprobe, "re", _MatchEndingAt(0))  # matches anything it is given
    client = t_srvprobe.t_valveServerQuery(1.0, "utf-8", "K")
    record = client._a2s_toServerInfoClass(12345)
    assert (record.server_ip, record.server_port, record.querystatus) == ("10.0.0.5", 700, False)


class _Index:
    """An end that is no int but converts to one, as slice indices do."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


_ENDING_LINE = ("Server: ('10.0.0.5', 700), Info: X(server_name='n', player_count=1, max_players=2, "
                "map_name='m', game='g', ping=1)")
_INFO_FROM_THE_END = _ENDING_LINE.index(", Info: ") - len(_ENDING_LINE)  # where the info part starts


@pytest.mark.parametrize("end", [-1, -8, -10**6, 10**30, "x", 2.5, LookupError, _INFO_FROM_THE_END,
                                 _Index(_ENDING_LINE.index(", Info: "))],
                         ids=["-1", "-8", "-10**6", "10**30", "x", "2.5", "raises", "info from the end", "__index__"])
@pytest.mark.parametrize("method", ["_a2s_toServerInfoClass", "_steam_toServerInfoClass"])
def test_parsers_with_a_match_ending_anywhere_do_as_python_does(monkeypatch, method, end):
    # (a negative end counts from the end of the line, and the info text is read after the
    # ", Info: " found there, as str.startswith finds it)
    from twins import t_srvprobe as twin
    line = _ENDING_LINE
    results = []
    for module in (t_srvprobe, twin):
        monkeypatch.setattr(module, "re", _MatchEndingAt(end))
        try:
            record = getattr(module.t_valveServerQuery(1.0, "utf-8", "K"), method)(line)
            results.append(("ok", record.server_ip, record.server_port, record.querystatus))
        except Exception as exc:
            results.append(("raised", type(exc), str(exc)))
    assert results[0] == results[1]


@pytest.mark.parametrize("bound, raised", [
    (lambda message: LookupError, LookupError),      # a class: raised as an instance of it
    (lambda message: KeyError(message), KeyError),   # an instance: raised as it is
    (lambda message: "not an exception", TypeError),
])
def test_query_error_raised_as_python_raises_whatever_the_name_holds(monkeypatch, bound, raised):
    monkeypatch.setattr(t_srvprobe, "TavoQueryError", bound)
    client = t_srvprobe.t_valveServerQuery(1.0, "utf-8", "K")
    with pytest.raises(raised):
        client._a2s_toServerInfoClass("no address part")
