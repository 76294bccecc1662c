"""The query client: its constructor, the requests settings it makes, address resolution."""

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

@pytest.mark.parametrize("domain", [
    "10.0.0.5", "10.0.0.5:700", "10.0.0.5:", "10.0.0.5:07", "10.0.0.5:abc", ":abc",
    "localhost:27015", "::1", "a:b:c", "srvprobe-test.invalid", "srvprobe-test.invalid:27015",
    5, None, b"10.0.0.5", ["10.0.0.5", ":"],
])
def test_resolve_matches_python(domain):
    ours = _outcome(Client.resolve_domain_to_ip, domain)
    assert ours == _outcome(resolve_in_python, domain)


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


def test_resolve_calls_a_str_subclass_own_split():
    class Domain(str):  # not an exact str: its own split answers, as for the Python code
        def split(self, sep):
            return ["127.0.0.1", "9"]

    assert Client.resolve_domain_to_ip(Domain("host:1")) == resolve_in_python(Domain("host:1")) == "127.0.0.1:9"
