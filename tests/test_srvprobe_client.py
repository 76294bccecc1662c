"""The query client: its constructor, the requests settings it makes, address resolution."""

import os
import socket
import types

import pytest
import requests

import t_srvprobe
from twins import t_srvprobe as twin

Client = t_srvprobe.t_valveServerQuery


# resolve_domain_to_ip as plain Python, for the exact errors of each input
resolve_in_python = twin.t_valveServerQuery.resolve_domain_to_ip


def _outcome(fn, *args):
    try:
        return "ok", fn(*args)
    except Exception as exc:  # noqa: BLE001 - the exception is the outcome compared
        return type(exc), str(exc)


# --- constructor --------------------------------------------------------------------------

def test_attributes_in_order_and_unchanged():
    timeout, encoding, key = object(), object(), object()
    client = Client(timeout, encoding, key)
    assert list(vars(client)) == ["timeout", "retrytimes", "encoding", "header", "session", "steamwebapikey"]
    assert client.timeout is timeout and client.encoding is encoding and client.steamwebapikey is key
    assert client.retrytimes == 0 and type(client.retrytimes) is int
    assert Client(1.0, "utf-8", "k", retrytimes=-3).retrytimes == -3


def test_each_client_has_its_own_header_and_session(monkeypatch):
    monkeypatch.setattr(requests.adapters, "DEFAULT_RETRIES", 7)
    a = Client(1.0, "utf-8", "k", 5)
    b = Client(1.0, "utf-8", "k")
    assert requests.adapters.DEFAULT_RETRIES == 2  # fixed, whatever retrytimes was
    assert a.header == b.header == {"Connection": "close"}
    assert a.header is not b.header and type(a.header) is dict
    assert isinstance(a.session, requests.Session) and a.session is not b.session
    a.session.close()
    b.session.close()


class _RecordingRequests:
    """Stands in for the module's `requests`: records the constructor's calls in order."""

    def __init__(self, log, with_urllib3=True):
        class Adapters:
            def __setattr__(self, name, value):
                log.append(("set", name, value))

        self.adapters = Adapters()
        if with_urllib3:
            self.packages = types.SimpleNamespace(urllib3=types.SimpleNamespace(
                disable_warnings=lambda *a, **k: log.append(("disable_warnings", a, k))))
        self.log = log
        self.client = None  # set by the test: whose attributes session() reports

    def session(self, *args, **kwargs):
        self.log.append(("session", args, kwargs, list(vars(self.client))))
        return "SESSION"


def test_constructor_steps_in_order(monkeypatch):
    log = []
    fake = _RecordingRequests(log)
    monkeypatch.setattr(t_srvprobe, "requests", fake)
    client = Client.__new__(Client)
    fake.client = client
    client.__init__(1.5, "utf-8", "KEY", 2)
    assert log == [
        ("set", "DEFAULT_RETRIES", 2),
        ("disable_warnings", (), {}),
        ("session", (), {}, ["timeout", "retrytimes", "encoding", "header"]),
    ]
    assert client.session == "SESSION" and client.steamwebapikey == "KEY"


def test_failing_requests_call_fails_the_constructor(monkeypatch):
    log = []
    monkeypatch.setattr(t_srvprobe, "requests", _RecordingRequests(log, with_urllib3=False))
    with pytest.raises(AttributeError, match="packages"):
        Client(1.0, "utf-8", "k")
    assert log == [("set", "DEFAULT_RETRIES", 2)]  # made before the failure, and kept


# --- resolve_domain_to_ip ------------------------------------------------------------------

@pytest.fixture
def offline_names(monkeypatch):
    """Names under .invalid fail as a name service answers for them, without asking one: the
    tests send nothing beyond this machine. Any other name goes to socket.gethostbyname."""
    real = socket.gethostbyname

    def gethostbyname(host):
        if isinstance(host, str) and host.endswith(".invalid"):
            raise socket.gaierror(socket.EAI_NONAME, "Name or service not known")
        return real(host)

    fake = type(socket)("socket")
    fake.gethostbyname = gethostbyname
    for module in (t_srvprobe, twin):
        monkeypatch.setattr(module, "socket", fake)


@pytest.mark.usefixtures("offline_names")
@pytest.mark.parametrize("domain", [
    "10.0.0.5", "10.0.0.5:700", "10.0.0.5:", "10.0.0.5:07", "10.0.0.5:abc", ":abc",
    "localhost:27015", "::1", "a:b:c", "srvprobe-test.invalid", "srvprobe-test.invalid:27015",
    5, None, b"10.0.0.5", ["10.0.0.5", ":"],
])
def test_resolve_matches_python(domain):
    ours = _outcome(Client.resolve_domain_to_ip, domain)
    assert ours == _outcome(resolve_in_python, domain)


def test_resolve_addresses_matches_python():
    # hosts written as addresses, or nearly, through the real socket module (none of them asks a
    # name service)
    for domain in ["127.0.0.1", "0.0.0.0", "255.255.255.255", "1.2.3", "01.2.3.4", "127.1", "", "1..2.3",
                   "127.0.0.1\0", "a" * 64 + ".b", "10.0.0.5:27015", "10.0.0.5", "10.0.0.5:"]:
        assert _outcome(Client.resolve_domain_to_ip, domain) == _outcome(resolve_in_python, domain), domain


@pytest.mark.parametrize("domain, host, tail", [
    ("10.0.0.5", None, "10.0.0.5"),
    ("10.0.0.5:700", None, "10.0.0.5:700"),
    ("10.0.0.5:", None, "10.0.0.5"),
    ("10.0.0.5:07", None, "10.0.0.5:07"),
    ("localhost:27015", "localhost", ":27015"),  # the address the name resolves to
    (":abc", "", ":abc"),
])
def test_resolve_results(domain, host, tail):
    expected = tail if host is None else socket.gethostbyname(host) + tail
    assert Client.resolve_domain_to_ip(domain) == expected
    assert Client(1.0, "utf-8", "k").resolve_domain_to_ip(domain) == expected


@pytest.mark.usefixtures("offline_names")
@pytest.mark.parametrize("domain, error, message", [
    ("::1", ValueError, "too many values to unpack (expected 2)"),
    ("a:b:c", ValueError, "too many values to unpack (expected 2)"),
    ("srvprobe-test.invalid", socket.gaierror, None),
    (5, TypeError, None),
])
def test_resolve_errors(domain, error, message):
    with pytest.raises(error) as info:
        Client.resolve_domain_to_ip(domain)
    if message:
        assert str(info.value) == message


def test_resolve_asks_the_module_socket_every_time(monkeypatch):
    calls = []
    fake = types.SimpleNamespace(gethostbyname=lambda host: calls.append(host) or "192.0.2.7")
    monkeypatch.setattr(t_srvprobe, "socket", fake)
    assert Client.resolve_domain_to_ip("game.example:27015") == "192.0.2.7:27015"
    assert Client.resolve_domain_to_ip("game.example") == "192.0.2.7"
    assert calls == ["game.example", "game.example"]  # nothing cached


# socket.gethostbyname of an address is answered by the client itself while that is provably the
# same; each change below is made after a few calls, and from then on both sides must call, read
# and answer alike.

import encodings.idna  # noqa: E402
import sys  # noqa: E402


def _logged(log, name, f):
    def wrapper(*args):
        log.append((name, *map(str, args)))
        return f(*args)
    return wrapper


def _replace_gethostbyname(mp, log):
    mp.setattr(socket, "gethostbyname", _logged(log, "gethostbyname", socket.gethostbyname))


def _rebind_socket(mp, log):
    fake = type(socket)("fake_socket")
    fake.gethostbyname = _logged(log, "fake", socket.gethostbyname)
    mp.setattr(t_srvprobe, "socket", fake)
    mp.setattr(twin, "socket", fake)


def _replace_idna_code(mp, log):
    mp.setattr(encodings.idna.Codec.encode, "__code__",
               (lambda self, input, errors="strict": print("idna", input) or (input.encode("ascii"), len(input))).__code__)


def _lenient_idna(mp, log):
    mp.setattr(encodings.idna.Codec.encode, "__defaults__", ("replace",))


def _shadow_idna_len(mp, log):
    mp.setattr(encodings.idna, "len", _logged(log, "len", len), raising=False)


def _trace_idna(mp, log):
    def tracer(frame, event, arg):
        if event == "call" and frame.f_globals.get("__name__") == "encodings.idna":
            log.append(("call", frame.f_code.co_name))
    sys.settrace(tracer)


def _profile_idna(mp, log):
    def profiler(frame, event, arg):
        if event == "call" and frame.f_globals.get("__name__") == "encodings.idna":
            log.append(("profiled", frame.f_code.co_name))
    sys.setprofile(profiler)


@pytest.mark.parametrize("change", [_replace_gethostbyname, _rebind_socket, _replace_idna_code, _lenient_idna,
                                    _shadow_idna_len, _trace_idna, _profile_idna])
def test_resolve_follows_what_it_reads(monkeypatch, capsys, change):
    def observe(module):
        resolve = module.t_valveServerQuery.resolve_domain_to_ip
        for _ in range(3):
            resolve("127.0.0.1:27015")
        log, seen = [], []
        with monkeypatch.context() as mp:
            try:
                change(mp, log)
                for domain in ("127.0.0.1:27015", "10.0.0.5"):
                    seen.append(_outcome(resolve, domain))
            finally:
                sys.settrace(None)
                sys.setprofile(None)
        return seen, log, capsys.readouterr().out

    native, python = observe(t_srvprobe), observe(twin)
    assert native == python
    assert native[1] or native[2] or change is _lenient_idna


def test_resolve_raises_the_audit_event():
    # in a child process: an audit hook cannot be taken away
    import subprocess
    import textwrap
    code = textwrap.dedent("""
        import sys, t_srvprobe
        from twins import t_srvprobe as twin
        events = []
        def hook(event, args):
            if event == "socket.gethostbyname":
                events.append(args)
                if args == ("10.9.8.7",):
                    raise RuntimeError("refused")
        sys.addaudithook(hook)
        for module in (t_srvprobe, twin):
            resolve = module.t_valveServerQuery.resolve_domain_to_ip
            for domain in ("127.0.0.1:27015", "10.9.8.7"):
                try:
                    print(resolve(domain))
                except RuntimeError as exc:
                    print("raised", exc)
        print(events)
    """)
    path = os.pathsep.join([os.path.dirname(t_srvprobe.__file__), os.path.dirname(os.path.dirname(twin.__file__))])
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, PYTHONPATH=path))
    assert done.returncode == 0, done.stderr[-2000:]
    lines = done.stdout.splitlines()
    assert lines[:2] == lines[2:4] == ["127.0.0.1:27015", "raised refused"]
    assert lines[4] == str([("127.0.0.1",), ("10.9.8.7",)] * 2)


def test_resolve_calls_a_str_subclass_own_split():
    class Domain(str):  # not an exact str: its own split answers, as for the Python code
        def split(self, sep):
            return ["127.0.0.1", "9"]

    assert Client.resolve_domain_to_ip(Domain("host:1")) == resolve_in_python(Domain("host:1")) == "127.0.0.1:9"


# --- the address in a response line ---------------------------------------------------------
# An exact tuple of exact str and int items is written out by the client itself; anything else
# goes through str(). Either way the line reads as the Python code writes it.

class _Host(str):
    def __repr__(self):
        return "Host!"


@pytest.mark.parametrize("address", [
    ("127.0.0.1", 27015), ("h",), ("höst ☃ \U0001f600", 0), ("it's \"q\"\n\\", -5), ("h", 10**40),
    ("h", True), (_Host("x"), 1), (("h", 1), 2), ["h", 1], (), ("a",) * 9, ("h", 10**5000),
])
def test_the_address_reads_as_str_writes_it(monkeypatch, address):
    lines = []
    for module in (t_srvprobe, twin):
        monkeypatch.setattr(module, "a2s", types.SimpleNamespace(info=lambda address, timeout, encoding: "ok"))
        lines.append(_outcome(module.t_valveServerQuery(1.0, "utf-8", "K")._a2s_query_server, address))
    assert lines[0] == lines[1]


# --- method calls ---------------------------------------------------------------------------
# a2s.info(...) and self.session.get(...) call what the attribute is at that moment, bound as the
# attribute look-up binds it, whatever sits on the type or the instance.

class _Info:
    def info(self, address, timeout, encoding):
        return f"class:{address}"


def _shadowed():
    stand_in = _Info()
    stand_in.info = lambda **kw: f"instance:{sorted(kw)}"
    return stand_in


def _static():
    return type("S", (), {"info": staticmethod(lambda address, timeout, encoding: "static")})()


def _by_getattr():
    return type("G", (), {"__getattr__": lambda self, name: lambda **kw: f"hook:{name}"})()


def _descriptor():
    class Get:
        def __get__(self, obj, owner):
            return lambda **kw: f"descriptor:{type(obj).__name__}"
    return type("D", (), {"info": Get()})()


def _not_callable():
    return type("N", (), {"info": 3})()


@pytest.mark.parametrize("make", [_Info, _shadowed, _static, _by_getattr, _descriptor, _not_callable])
def test_a2s_info_is_called_as_the_attribute_gives_it(monkeypatch, make):
    lines = []
    for module in (t_srvprobe, twin):
        monkeypatch.setattr(module, "a2s", make())
        lines.append(module.t_valveServerQuery(1.0, "utf-8", "K")._a2s_query_server(("h", 1)))
    assert lines[0] == lines[1]


@pytest.mark.parametrize("make", [_shadowed, _by_getattr, _not_callable])
def test_session_get_is_called_as_the_attribute_gives_it(make):
    def as_session(stand_in):
        # the same shapes, answering get() instead of info()
        cls = type(stand_in)
        ns = {k.replace("info", "get") if isinstance(k, str) else k: v for k, v in vars(cls).items()
              if k not in ("__dict__", "__weakref__")}
        session = type(cls.__name__, cls.__bases__, ns)()
        for k, v in vars(stand_in).items():
            setattr(session, k.replace("info", "get"), v)
        return session

    lines = []
    for module in (t_srvprobe, twin):
        client = module.t_valveServerQuery(1.0, "utf-8", "K")
        client.session = as_session(make())
        lines.append(client._steam_query_server(("127.0.0.1", 1)))
    assert lines[0] == lines[1]
