"""The Web API backend of t_srvprobe: the request it sends, the line it returns, the record
its parser builds; first against recording stand-ins, then against the local HTTPS stand-in of
the server-list service."""

import json
import socket
import urllib.parse

import pytest
import requests

import t_srvprobe
from tests.fixtures.webapi_server import SERVER_LIST_PATH, Reply, WebApiServer

Client = t_srvprobe.t_valveServerQuery
KEY = "0123456789ABCDEF0123456789ABCDEF"
LODGE = "getserverlist_cs2_lodge_retake.json"
BAD_LINE = "查询的字符串有误"


def record_fields(record):
    return dict(vars(record))


def error_fields(host, port):
    return {
        "server_ip": host,
        "server_port": port,
        "server_name": None,
        "server_transname": None,
        "server_onlineplayer_count": None,
        "server_maxplayer_count": None,
        "server_mapname": None,
        "game": None,
        "timeout": None,
        "gametype": None,
        "querystatus": False,
    }


def free_port():
    """A local TCP port with nothing listening on it."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def server(monkeypatch, no_proxy):
    with WebApiServer() as srv:
        monkeypatch.setenv("REQUESTS_CA_BUNDLE", srv.ca_bundle)
        monkeypatch.setattr(t_srvprobe, "steam_web_api_base", srv.base_url)
        yield srv
        assert srv.errors == []


@pytest.fixture
def client():
    return Client(1.0, "utf-8", KEY)


# --- the call protocol, with recording stand-ins -------------------------------------------


class Log(list):
    def __call__(self, event):
        self.append(event)


def make_recording_client(log, body):
    """A client whose session, reply, key and base address write what happens to `log`."""

    class Reply_:
        def close(self):
            log("close()")

        @property
        def text(self):
            log("text")
            return body

    class Session:
        def __init__(self):
            self.calls = []

        @property
        def get(self):
            log("session.get")

            def get(*args, **kwargs):
                log("get()")
                self.calls.append((args, kwargs))
                return Reply_()

            return get

    class LoggedClient(Client):
        def __getattribute__(self, name):
            if name in ("resolve_domain_to_ip", "steamwebapikey", "session", "header"):
                log(name)
            return super().__getattribute__(name)

    class Key(str):
        def __format__(self, fmt):
            log("key")
            return str.__format__(self, fmt)

    c = LoggedClient(1.0, "utf-8", Key(KEY))
    c.session = Session()
    return c


class Address(tuple):
    def __new__(cls, log, items):
        self = super().__new__(cls, items)
        self.log = log
        return self

    def __getitem__(self, i):
        self.log(f"addr[{i}]")
        return super().__getitem__(i)


def test_request_url_keywords_and_order(monkeypatch):
    log = Log()
    body = '{"response": {"servers": [{"name": "n"}]}}'

    class Base:
        def __format__(self, fmt):
            log("base")
            return "https://api.test"

    class Json:
        @property
        def loads(self):
            log("json.loads")

            def loads(text):
                log("loads()")
                return json.loads(text)

            return loads

    monkeypatch.setattr(t_srvprobe, "steam_web_api_base", Base())
    monkeypatch.setattr(t_srvprobe, "json", Json())
    c = make_recording_client(log, body)
    address = Address(log, ("localhost", 27015))

    line = c._steam_query_server(address)
    events = list(log)

    assert line == "Server: ('localhost', 27015), Info: " + str(json.loads(body))
    ((args, kwargs),) = c.session.calls
    # the filter carries the resolved address; nothing in the URL is escaped by the module
    assert args == (
        "https://api.test/IGameServersService/GetServerList/v1/?key=" + KEY
        + "&filter=\\appid\\730\\gameaddr\\127.0.0.1:27015\\&limit=1",
    )
    assert list(kwargs) == ["headers", "verify", "timeout"]
    assert kwargs["headers"] is c.header and kwargs["headers"] == {"Connection": "close"}
    assert kwargs["verify"] is True
    assert type(kwargs["timeout"]) is int and kwargs["timeout"] == 5
    # the order in which a method written in Python evaluates these
    assert events == [
        "resolve_domain_to_ip", "addr[0]",
        "base", "steamwebapikey", "key", "addr[1]",
        "session", "session.get", "header", "get()",
        "close()",
        "json.loads", "text", "loads()",
    ]


class Boom(Exception):
    pass


class Halt(BaseException):
    pass


def _failing_session(where, exc):
    class R:
        def close(self):
            if where == "close":
                raise exc

        @property
        def text(self):
            return "<html>not json</html>" if where == "decode" else "{}"

    class S:
        def get(self, url, **kwargs):
            if where == "get":
                raise exc
            return R()

    return S()


@pytest.mark.parametrize(
    "where, exc, expected",
    [
        ("get", Boom("no route"), "Server: ('127.0.0.1', 27015), Error: no route"),
        ("get", OSError(5, "I/O"), "Server: ('127.0.0.1', 27015), Error: [Errno 5] I/O"),
        ("close", Boom("close failed"), "Server: ('127.0.0.1', 27015), Error: close failed"),
        ("decode", None, "Server: ('127.0.0.1', 27015), Error: Expecting value: line 1 column 1 (char 0)"),
    ],
)
def test_failures_in_the_request_give_the_error_line(client, where, exc, expected):
    client.session = _failing_session(where, exc)
    assert client._steam_query_server(("127.0.0.1", 27015)) == expected


def test_base_exception_in_the_request_propagates(client):
    client.session = _failing_session("get", Halt("stop"))
    with pytest.raises(Halt):
        client._steam_query_server(("127.0.0.1", 27015))


@pytest.mark.parametrize(
    "address, exc_type",
    [
        (None, TypeError),
        (("127.0.0.1",), IndexError),
        (("no.such.host.test", 27015), socket.gaierror),
        (("10.0.0.5:1:2", 27015), ValueError),
    ],
)
def test_failures_before_the_request_propagate(client, monkeypatch, address, exc_type):
    class Resolver:
        @staticmethod
        def gethostbyname(host):
            if host == "no.such.host.test":
                raise socket.gaierror(-2, "Name or service not known")
            return socket.gethostbyname(host)

    monkeypatch.setattr(t_srvprobe, "socket", Resolver)
    client.session = _failing_session("never", None)
    with pytest.raises(exc_type):
        client._steam_query_server(address)


# --- the key never shows in an error line ----------------------------------------------------

# each one has characters that a URL carries percent-encoded, or that repr() escapes
SECRET_KEYS = [
    KEY,
    "s3 cr/et+kéy",
    "k\\e\ty\"x",
    "it's&more=1",
    "ab%2fcd%41ef",
    "50%",
]


@pytest.fixture(scope="module")
def refused():
    """A base address where nothing listens, and the error line of a plain key there."""
    base = f"https://127.0.0.1:{free_port()}"
    with pytest.MonkeyPatch.context() as mp:
        for name in ("no_proxy", "NO_PROXY"):
            mp.setenv(name, "127.0.0.1,localhost")
        mp.setattr(t_srvprobe, "steam_web_api_base", base)
        mp.setattr(requests.adapters, "DEFAULT_RETRIES", requests.adapters.DEFAULT_RETRIES)
        # a refused connection: requests puts the URL it sent into the message
        plain = Client(1.0, "utf-8", "PLAINKEY")._steam_query_server(("127.0.0.1", 27015))
    return base, plain


@pytest.mark.parametrize("key", SECRET_KEYS)
def test_key_hidden_in_connection_failure(monkeypatch, no_proxy, refused, key):
    base, plain = refused
    assert "/GetServerList/v1/?key=***&filter=%5Cappid%5C730%5Cgameaddr%5C127.0.0.1:27015%5C&limit=1 " in plain
    monkeypatch.setattr(t_srvprobe, "steam_web_api_base", base)

    line = Client(1.0, "utf-8", key)._steam_query_server(("127.0.0.1", 27015))

    # only the key's place differs from one key to another, and it reads "***"
    assert line == plain


@pytest.mark.parametrize("key", SECRET_KEYS)
def test_key_hidden_when_the_url_is_quoted_in_the_message(monkeypatch, no_proxy, key):
    # No scheme: requests names the whole URL, as repr() writes it.
    monkeypatch.setattr(t_srvprobe, "steam_web_api_base", "127.0.0.1:9")

    line = Client(1.0, "utf-8", key)._steam_query_server(("127.0.0.1", 27015))

    assert line.startswith("Server: ('127.0.0.1', 27015), Error: ")
    assert "?key=***&filter=" in line
    for form in (key, repr(key)[1:-1], urllib.parse.quote(key, safe="")):
        assert form not in line


def test_key_hidden_in_certificate_failure(monkeypatch, no_proxy):
    key = "s3 cr/et+kéy"
    with WebApiServer(trusted=False) as srv:
        monkeypatch.setenv("REQUESTS_CA_BUNDLE", srv.ca_bundle)
        monkeypatch.setattr(t_srvprobe, "steam_web_api_base", srv.base_url)
        c = Client(1.0, "utf-8", key)

        line = c._steam_query_server(("127.0.0.1", 27015))

        assert srv.requests == []  # the handshake failed before any HTTP
    assert line.startswith("Server: ('127.0.0.1', 27015), Error: ")
    assert "CERTIFICATE_VERIFY_FAILED" in line
    assert "?key=***&filter=" in line
    assert key not in line and urllib.parse.quote(key) not in line
    assert record_fields(c._steam_toServerInfoClass(line)) == error_fields("127.0.0.1", 27015)


@pytest.mark.parametrize("key", [None, ""])
def test_no_key_to_hide(monkeypatch, no_proxy, refused, key):
    # An empty or missing key is sent as its text form; the message is left as it is.
    monkeypatch.setattr(t_srvprobe, "steam_web_api_base", refused[0])
    line = Client(1.0, "utf-8", key)._steam_query_server(("127.0.0.1", 27015))
    assert "?key=" + ("None" if key is None else "") + "&filter=" in line
    assert "***" not in line


# --- against the local HTTPS service --------------------------------------------------------

TWO_SERVERS = {
    "response": {
        "servers": [
            {"name": "First", "product": "cs2", "players": 7, "max_players": 24, "map": "de_nuke",
             "gametype": "secure"},
            {"name": "Second", "product": "csgo", "players": 1, "max_players": 10, "map": "cs_office",
             "gametype": "other"},
        ]
    }
}

RECORD_CASES = {
    "one server": (
        Reply.from_file(LODGE),
        ("Lodge | Retake #1 | discord.gg/fVH5maz", 0, 12, "de_dust2", "cs2",
         "empty,TR,aim,arena,awp,eldiven,glove,knife,lodge,retake,ws,inse"),
    ),
    "several servers, the first read": (
        Reply.json(TWO_SERVERS),
        ("First", 7, 24, "de_nuke", "cs2", "secure"),
    ),
    "values as decoded": (
        Reply.json({"response": {"servers": [
            {"name": "Ünïcode's", "product": "p", "players": "3", "max_players": 9.5, "map": "", "gametype": None}
        ]}}),
        ("Ünïcode's", "3", 9.5, "", "p", None),
    ),
    "no servers key": (Reply.from_file("getserverlist_no_match_empty.json"), None),
    "empty server list": (Reply.json({"response": {"servers": []}}), None),
    "server without gametype": (Reply.from_file("getserverlist_cstrike_sdr_excerpt.json"), None),
    "no response key": (Reply.json({"servers": [TWO_SERVERS["response"]["servers"][0]]}), None),
    "a JSON list": (Reply.json([1, 2]), None),
}


@pytest.mark.parametrize("case", RECORD_CASES)
def test_reply_to_record(server, client, case):
    reply, expected = RECORD_CASES[case]
    server.route("127.0.0.1:27015", reply)

    line = client._steam_query_server(("127.0.0.1", 27015))
    record = client._steam_toServerInfoClass(line)

    assert line == "Server: ('127.0.0.1', 27015), Info: " + str(json.loads(reply.body))
    if expected is None:
        assert record_fields(record) == error_fields("127.0.0.1", 27015)
        return
    name, players, max_players, map_name, game, gametype = expected
    assert record_fields(record) == {
        "server_ip": "127.0.0.1",
        "server_port": 27015,
        "server_name": name,
        "server_transname": None,
        "server_onlineplayer_count": players,
        "server_maxplayer_count": max_players,
        "server_mapname": map_name,
        "game": game,
        "timeout": 0,
        "gametype": gametype,
        "querystatus": True,
    }
    assert type(record.server_onlineplayer_count) is type(players)
    assert type(record.timeout) is int


def test_request_as_the_service_sees_it(server, client):
    server.set_default(Reply.from_file(LODGE))

    client._steam_query_server(("127.0.0.1", 27016))

    (rec,) = server.requests
    assert rec.method == "GET" and rec.path == SERVER_LIST_PATH
    assert (rec.key, rec.filter, rec.limit) == (KEY, "\\appid\\730\\gameaddr\\127.0.0.1:27016\\", "1")
    assert sorted(rec.query) == ["filter", "key", "limit"]
    assert rec.headers["connection"] == "close"


@pytest.mark.parametrize(
    "reply",
    [
        Reply(status=500, body="<html><body><h1>500 Internal Server Error</h1></body></html>",
              content_type="text/html; charset=UTF-8"),
        Reply.from_file("error_bad_key_403_body.html", status=403),
        Reply(status=200, body=""),
    ],
    ids=["html 500", "bad key 403", "empty body"],
)
def test_body_that_is_not_json(server, client, reply):
    server.route("127.0.0.1:27015", reply)
    with pytest.raises(json.JSONDecodeError) as decoding:
        json.loads(reply.body.decode("utf-8"))

    line = client._steam_query_server(("127.0.0.1", 27015))

    assert line == f"Server: ('127.0.0.1', 27015), Error: {decoding.value}"
    assert record_fields(client._steam_toServerInfoClass(line)) == error_fields("127.0.0.1", 27015)


def test_host_name_in_the_address(server, client):
    server.route("127.0.0.1:27015", Reply.from_file(LODGE))

    line = client._steam_query_server(("localhost", 27015))
    record = client._steam_toServerInfoClass(line)

    assert server.requests[-1].gameaddr == "127.0.0.1:27015"
    assert line.startswith("Server: ('localhost', 27015), Info: {")
    assert (record.server_ip, record.server_port, record.querystatus) == ("localhost", 27015, True)


def test_reply_slower_than_five_seconds(server, client):
    # The one slow case: the request gives up after its fixed 5 s; stop() cuts the delay short.
    server.route("127.0.0.1:27015", Reply.from_file(LODGE, delay=6.0))
    client.timeout = 0.1  # the client's own time-out is not the request's

    line = client._steam_query_server(("127.0.0.1", 27015))

    assert line.startswith("Server: ('127.0.0.1', 27015), Error: ")
    assert "read timeout=5)" in line
    assert record_fields(client._steam_toServerInfoClass(line)) == error_fields("127.0.0.1", 27015)


def test_base_address_read_at_each_query(server, client, monkeypatch):
    server.set_default(Reply.from_file(LODGE))
    assert client._steam_toServerInfoClass(client._steam_query_server(("127.0.0.1", 1))).querystatus is True

    monkeypatch.setattr(t_srvprobe, "steam_web_api_base", f"https://127.0.0.1:{free_port()}")
    line = client._steam_query_server(("127.0.0.1", 1))

    assert "Max retries exceeded" in line
    assert len(server.requests) == 1


def test_default_base_address():
    assert t_srvprobe.steam_web_api_base == "https://api.steampowered.com"


# --- the parser alone -----------------------------------------------------------------------

INFO = {"response": {"servers": [{"name": "N", "product": "P", "players": 1, "max_players": 2, "map": "M",
                                  "gametype": "G"}]}}


@pytest.mark.parametrize(
    "line",
    [
        "",
        "Server: 127.0.0.1:27015, Info: " + str(INFO),
        "Server: ('127.0.0.1', '27015'), Info: " + str(INFO),
        "Server: ['127.0.0.1', 27015], Info: " + str(INFO),
        "Server: ('127.0.0.1',), Error: tuple index out of range",
    ],
    ids=["empty", "no tuple", "str port", "list", "1-tuple"],
)
def test_line_without_address_part(client, line):
    with pytest.raises(t_srvprobe.TavoQueryError) as raised:
        client._steam_toServerInfoClass(line)
    assert type(raised.value) is t_srvprobe.TavoQueryError
    assert raised.value.args == (BAD_LINE,)


@pytest.mark.parametrize(
    "tail",
    [
        ", Error: HTTPSConnectionPool(host='h', port=1): Max retries exceeded",
        ", Info: " + str(INFO) + " ",
        ", Info: " + str(INFO) + "\n\n",
        ", Info: " + str(INFO)[:-1],
        ", Info: {'response': {'servers': [{'name': json}]}}",
        ", Info: {'response': {'servers': [{'name': 'x'}]}}",
        ", Info: {}",
        ", Info: {1, 2}",
        "",
    ],
    ids=["error line", "trailing blank", "trailing lines", "unclosed", "not a literal", "missing keys",
         "empty mapping", "a set", "nothing after the address"],
)
def test_lines_that_give_the_error_record(client, tail):
    assert record_fields(client._steam_toServerInfoClass("Server: ('h.example', 8)" + tail)) == error_fields(
        "h.example", 8)


def test_record_built_through_the_client_with_the_documented_arguments(client):
    calls = []

    def server_info(*args, **kwargs):
        calls.append((args, kwargs))
        return "record"

    client.server_info = server_info
    assert client._steam_toServerInfoClass("Server: ('h', 8), Info: " + str(INFO)) == "record"
    assert client._steam_toServerInfoClass("Server: ('h', 8), Error: x") == "record"
    assert calls == [
        (("h", 8, "N", 1, 2, "M", "P", 0), {"gametype": "G", "querystatus": True}),
        ((), {"server_ip": "h", "server_port": 8}),
    ]


def test_info_text_read_after_the_last_info_label(client):
    # the address part is the first one in the line; the info text is what ends it
    line = "Server: ('a', 1), Info: junk, Info: " + str(INFO)
    record = client._steam_toServerInfoClass(line)
    assert (record.server_ip, record.server_port, record.server_name) == ("a", 1, "N")


def test_not_a_string(client):
    with pytest.raises(TypeError):
        client._steam_toServerInfoClass(None)


# --- re.compile and re.search, answered from re's cache while provably the same ---------------
# Each change below is made after both parsers have run a few times; from then on the native
# module and its twin must call, read and answer alike.

import contextlib  # noqa: E402
import enum  # noqa: E402
import io  # noqa: E402
import re  # noqa: E402
import sys  # noqa: E402

from twins import t_srvprobe as twin  # noqa: E402

PARSED_LINES = ["Server: ('h', 8), Info: " + str(INFO), "Server: ('h', 8), Error: x", "Server: h, Info: {}",
                "server: ('h', 8), info: " + str(INFO)]
ADDRESS_PATTERN = r"Server: \('([^']*)', (\d+)\)"
INFO_PATTERN = r"Info: ({.*})$"


def _logged(log, name, f):
    def wrapper(*args, **kwargs):
        log.append((name, *map(str, args)))
        return f(*args, **kwargs)
    return wrapper


def _replace_functions(mp, log):
    mp.setattr(re, "compile", _logged(log, "compile", re.compile))
    mp.setattr(re, "search", _logged(log, "search", re.search))


def _replace_codes(mp, log):
    # (the names they read are re's own: the namespace stays as it is)
    mp.setattr(re._compile, "__code__", (lambda pattern, flags: print("_compile", pattern) or _cache[
        type(pattern), pattern, flags]).__code__)  # noqa: F821
    mp.setattr(re.search, "__code__", (lambda pattern, string, flags=0: print("search", pattern) or _compile(
        pattern, flags).search(string)).__code__)  # noqa: F821


def _debug_by_default(mp, log):
    mp.setattr(re.compile, "__defaults__", (re.DEBUG,))
    mp.setattr(re.search, "__defaults__", (re.DEBUG,))


def _huge_default_flags(mp, log):
    mp.setattr(re.compile, "__defaults__", (10**40,))
    mp.setattr(re.search, "__defaults__", (10**40,))


def _instancecheck_on_the_flag_class(mp, log):
    mp.setattr(enum.EnumType, "__instancecheck__", lambda cls, obj: log.append(("instancecheck", cls.__name__)) or False,
               raising=False)


def _shadow_isinstance(mp, log):
    mp.setattr(re, "isinstance", _logged(log, "isinstance", isinstance), raising=False)


def _shadow_type(mp, log):
    mp.setattr(re, "type", _logged(log, "type", type), raising=False)


# the caches of compiled patterns that the running re reads, in the order it reads them (from
# 3.12 a second one, looked in first)
RE_CACHES = [name for name in re._compile.__code__.co_names if isinstance(getattr(re, name, None), dict)]


class _LoggedCache(dict):
    log = None

    def __getitem__(self, key):
        self.log.append(("cache", str(key[1])))
        return super().__getitem__(key)


def _replace_cache(mp, log):
    for name in RE_CACHES:
        cache = _LoggedCache(getattr(re, name))
        cache.log = log
        mp.setattr(re, name, cache)


def _purge(mp, log):
    re.purge()


class _PlantedPattern:
    log = None

    def search(self, line):
        self.log.append(("planted", line))


def _plant_case_blind_patterns(mp, log):
    for text in (ADDRESS_PATTERN, INFO_PATTERN):
        for name in RE_CACHES:
            mp.setitem(getattr(re, name), (str, text, 0), re.compile(text, re.IGNORECASE))


def _plant_patterns(mp, log):
    # what re's caches hold under the parsers' keys is what re.compile and re.search give
    planted = _PlantedPattern()
    planted.log = log
    for text in (ADDRESS_PATTERN, INFO_PATTERN):
        for name in RE_CACHES:
            mp.setitem(getattr(re, name), (str, text, 0), planted)


def _rebind_re(mp, log):
    fake = type(re)("fake_re")
    fake.compile = _logged(log, "fake compile", re.compile)
    fake.search = _logged(log, "fake search", re.search)
    mp.setattr(t_srvprobe, "re", fake)
    mp.setattr(twin, "re", fake)


def _trace_re(mp, log):
    def tracer(frame, event, arg):
        if event == "call" and frame.f_globals.get("__name__") == "re":
            log.append(("call", frame.f_code.co_name))
    sys.settrace(tracer)


def _parse(module):
    return _parsed(module, PARSED_LINES)


@pytest.mark.parametrize("change", [_replace_functions, _replace_codes, _debug_by_default, _huge_default_flags,
                                    _instancecheck_on_the_flag_class,
                                    _shadow_isinstance, _shadow_type, _replace_cache, _purge, _plant_patterns,
                                    _plant_case_blind_patterns, _rebind_re, _trace_re])
def test_patterns_follow_what_they_read(monkeypatch, change):
    parse = _parse

    def observe(module):
        for _ in range(3):
            parse(module)
        log = []
        out = io.StringIO()
        with monkeypatch.context() as mp:
            try:
                change(mp, log)
                with contextlib.redirect_stdout(out):
                    seen = parse(module)
            finally:
                sys.settrace(None)
        return seen, log, out.getvalue()

    native, python = observe(t_srvprobe), observe(twin)
    assert native == python
    assert native[1] or native[2] or change in (_purge, _plant_case_blind_patterns, _huge_default_flags)


def test_a_stand_in_re_module_followed_after_use(monkeypatch):
    # re's own functions, held by another module: what that module holds is read at each call
    fake = type(re)("fake_re")
    fake.compile, fake.search = re.compile, re.search
    observed = []
    for module in (t_srvprobe, twin):
        monkeypatch.setattr(module, "re", fake)
        for _ in range(3):
            _parse(module)
        log = []
        with monkeypatch.context() as mp:  # (re itself unchanged)
            mp.setattr(fake, "compile", _logged(log, "compile", re.compile))
            mp.setattr(fake, "search", _logged(log, "search", re.search))
            observed.append((_parse(module), log))
    assert observed[0] == observed[1]
    assert observed[0][1]


def _parsed(module, lines):
    """Both parsers' records (their fields) for each line, or the error's class and text."""
    client = module.t_valveServerQuery(1.0, "utf-8", KEY)
    seen = []
    for line in lines:
        for parser in (client._a2s_toServerInfoClass, client._steam_toServerInfoClass):
            try:
                seen.append(vars(parser(line)))
            except Exception as exc:  # noqa: BLE001 - the outcome compared
                seen.append((type(exc).__name__, str(exc)))
    return seen


TRICKY_LINES = [
    "Server: ('h', ١٢)",  # Unicode decimal digits, as \d reads them
    "Server: ('h', 1٢3), Error: x",
    "Server: ('a', x) Server: ('b', 2)",  # the first start fails, the second matches
    "Server: ('a'b', 2) Server: ('c', 3)",
    "Server: ('h', 8)) Info: {",
    "Server: ('h\n', 8)",  # [^'] takes a newline
    "Server: (\"h\", 8)",
    "Server: ('h', 8), Info: " + str(INFO) + "\n",  # "$" before a last newline
    "Server: ('h', 8), Info: " + str(INFO) + "\n\n",
    "Server: ('h', 8), Info: {\n" + str(INFO)[1:],  # "." takes no newline
    "Server: ('h', 8), Info: {x}\nInfo: " + str(INFO),  # the first start fails
    "Server: ('h', 8), Info: " + str(INFO) + ", Info: {}",
    "Server: ('h', 8), Info: {}",
    "Server: ('h', 8), Info: }{",
    "Server: ('h', 8), Info: {" + "\u2603" * 3 + "}",
    "Server: ('h', 8)Info: {'response': 1}",
]


def test_patterns_read_as_re_reads_them():
    import random
    pieces = ["Server: ('", "Server: (", "'", ", ", "', ", "27015", "١٢", "0", ")", "(", "h", "\n", "}", "{",
              "Info: ", "Info: {", ", Error: x", ", Info: ", "\u2603", str(INFO)]
    rnd = random.Random(14)
    lines = TRICKY_LINES + ["".join(rnd.choice(pieces) for _ in range(rnd.randint(1, 8))) for _ in range(3000)]
    assert _parsed(t_srvprobe, lines) == _parsed(twin, lines)


# The error record is made positionally where the class provably binds both alike; each change
# below, made after a few records, must see the call the Python code makes (keywords).

class _LoggingMeta(type):
    log = None

    def __call__(cls, *args, **kwargs):
        cls.log.append(("meta", args, sorted(kwargs)))
        return super().__call__(*args, **kwargs)


@pytest.mark.parametrize("how", ["__init__ replaced", "__new__ added", "a metaclass", "a subclass", "an instance's own"])
def test_error_record_made_as_the_class_takes_it(monkeypatch, how):
    line = "Server: ('h', 8), Error: x"

    def run(module):
        client = module.t_valveServerQuery(1.0, "utf-8", KEY)
        cls = module.t_valveServerQuery.server_info
        for _ in range(3):
            client._steam_toServerInfoClass(line)
        log = []

        def init(self, *args, **kwargs):
            log.append(("init", args, sorted(kwargs)))

        with monkeypatch.context() as mp:
            if how == "__init__ replaced":
                mp.setattr(cls, "__init__", init)
            elif how == "__new__ added":
                new = staticmethod(lambda c, *a, **k: log.append(("new", a, sorted(k))) or object.__new__(c))
                mp.setattr(client, "server_info", type("R", (cls,), {"__new__": new}), raising=False)
            elif how == "a metaclass":
                _LoggingMeta.log = log
                mp.setattr(client, "server_info", _LoggingMeta("R", (cls,), {}), raising=False)
            elif how == "a subclass":
                mp.setattr(client, "server_info", type("R", (cls,), {"__init__": init}), raising=False)
            else:
                mp.setattr(client, "server_info", lambda *a, **k: log.append(("own", a, sorted(k))), raising=False)
            record = client._steam_toServerInfoClass(line)
        return log, type(record).__name__

    native = run(t_srvprobe)
    assert native == run(twin)
    assert native[0]
