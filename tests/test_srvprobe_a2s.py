"""The A2S backend: _a2s_query_server with its retries, the _a2s_toServerInfoClass reader, and
both together through the real `a2s` package against UDP servers on 127.0.0.1."""

import dataclasses
import gc
import json
import re
import sys
import weakref
from pathlib import Path

import a2s
import pytest

import t_srvprobe
from tests.fixtures.a2s_server import A2SFleet, A2SServer

DATA = Path(__file__).parent / "data" / "a2s_info"
TIMEOUT = 2.0
ADDRESS = ("127.0.0.1", 27015)
BAD_LINE = "查询的字符串有误"

Record = t_srvprobe.t_valveServerQuery.server_info
RECORD_FIELDS = ["server_ip", "server_port", "server_name", "server_transname", "server_onlineplayer_count",
                 "server_maxplayer_count", "server_mapname", "game", "timeout", "gametype", "querystatus"]


def _sidecar(stem):
    return json.loads((DATA / f"{stem}.json").read_text(encoding="utf-8"))


# A realistic reply: the csgo capture as a2s decodes it (every Source field, extra data too).
CSGO = eval(_sidecar("source_csgo_bombgame")["python_a2s_1_4_1_repr"], {"SourceInfo": a2s.SourceInfo})


def info(**changes):
    return dataclasses.replace(CSGO, **changes)


def success_line(address=ADDRESS, **changes):
    return f"Server: {address}, Info: {info(**changes)}"


def error_record(host, port):
    return dict.fromkeys(RECORD_FIELDS) | {"server_ip": host, "server_port": port, "querystatus": False}


def full_record(host, port, name, players, max_players, map_name, game, ping):
    return {"server_ip": host, "server_port": port, "server_name": name, "server_transname": None,
            "server_onlineplayer_count": str(players), "server_maxplayer_count": str(max_players),
            "server_mapname": map_name, "game": game, "timeout": ping, "gametype": None,
            "querystatus": True}


@pytest.fixture
def client():
    c = t_srvprobe.t_valveServerQuery(TIMEOUT, "utf-8", "KEY")
    yield c
    c.session.close()


# --- _a2s_query_server with a recording stand-in for the module's `a2s` ---------------------

class Halt(BaseException):
    """Not an Exception: the first attempt lets it through, a retry swallows it."""


class FakeA2S:
    """Bound as t_srvprobe.a2s: plays back outcomes (an exception is raised, else returned)."""

    def __init__(self, *outcomes, on_call=None):
        self.outcomes = list(outcomes)
        self.calls = []
        self.on_call = on_call

    def info(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.on_call:
            self.on_call(len(self.calls))
        outcome = self.outcomes.pop(0)
        if isinstance(outcome, BaseException):
            raise outcome
        return outcome


@pytest.fixture
def fake_a2s(monkeypatch):
    def install(*outcomes, **kw):
        fake = FakeA2S(*outcomes, **kw)
        monkeypatch.setattr(t_srvprobe, "a2s", fake)
        return fake
    return install


def test_query_calls_a2s_info_by_keyword(client, fake_a2s):
    fake = fake_a2s(CSGO)
    address = ("game.example", 27015)
    line = client._a2s_query_server(address)
    assert line == f"Server: ('game.example', 27015), Info: {CSGO}"
    [(args, kwargs)] = fake.calls
    assert args == () and list(kwargs) == ["address", "timeout", "encoding"]
    assert kwargs["address"] is address
    assert kwargs["timeout"] is client.timeout and kwargs["encoding"] is client.encoding


E1, E2, E3 = OSError("first failure"), TimeoutError("second"), ValueError("third")


@pytest.mark.parametrize("retrytimes, outcomes, calls, result", [
    (0, [E1], 1, "Server: ('127.0.0.1', 27015), Error: first failure"),
    (2, [E1, E2, E3], 3, "Server: ('127.0.0.1', 27015), Error: first failure"),
    (2, [E1, E2, "INFO"], 3, "Server: ('127.0.0.1', 27015), Info: INFO"),
    (2, [E1, Halt("swallowed"), "INFO"], 3, "Server: ('127.0.0.1', 27015), Info: INFO"),
    (5, [E1, "INFO"], 2, "Server: ('127.0.0.1', 27015), Info: INFO"),
    (1.5, [E1, E2], 2, "Server: ('127.0.0.1', 27015), Error: first failure"),
    (-1, [E1], 1, None),
    (None, ["INFO"], 1, "Server: ('127.0.0.1', 27015), Info: INFO"),  # read only after a failure
    (0, [KeyError("k")], 1, "Server: ('127.0.0.1', 27015), Error: 'k'"),
    (0, [OSError(2, "gone")], 1, "Server: ('127.0.0.1', 27015), Error: [Errno 2] gone"),
], ids=["0-fails", "2-all-fail", "2-third-ok", "2-base-exception-in-retry", "5-second-ok",
        "float", "negative", "success-skips-retrytimes", "keyerror-text", "oserror-text"])
def test_retry_counting(client, fake_a2s, retrytimes, outcomes, calls, result):
    client.retrytimes = retrytimes
    fake = fake_a2s(*outcomes)
    assert client._a2s_query_server(ADDRESS) == result
    assert len(fake.calls) == calls


def test_settings_are_read_anew_for_each_attempt(client, fake_a2s):
    def change(n):
        client.timeout, client.encoding = n * 10.0, f"enc{n}"
    client.retrytimes = 2
    fake = fake_a2s(E1, E2, "INFO", on_call=change)
    client._a2s_query_server(ADDRESS)
    assert [(kw["timeout"], kw["encoding"]) for _, kw in fake.calls] == [
        (TIMEOUT, "utf-8"), (10.0, "enc1"), (20.0, "enc2")]


def test_non_exception_from_first_attempt_propagates(client, fake_a2s):
    client.retrytimes = 3
    fake = fake_a2s(Halt("stop"), "INFO")
    with pytest.raises(Halt, match="stop"):
        client._a2s_query_server(ADDRESS)
    assert len(fake.calls) == 1


@pytest.mark.parametrize("retrytimes", [None, "2", [1]])
def test_retrytimes_not_comparable(client, fake_a2s, retrytimes):
    client.retrytimes = retrytimes
    fake_a2s(E1, "INFO")
    with pytest.raises(TypeError) as info_:
        client._a2s_query_server(ADDRESS)
    with pytest.raises(TypeError) as expected:
        retrytimes >= 0
    assert str(info_.value) == str(expected.value)


class _Unformattable:
    def __format__(self, spec):
        raise RuntimeError("cannot format")


def test_failure_building_the_line_counts_as_failed_attempt(client, fake_a2s):
    client.retrytimes = 1
    fake = fake_a2s(_Unformattable(), "INFO")
    assert client._a2s_query_server(ADDRESS) == "Server: ('127.0.0.1', 27015), Info: INFO"
    fake = fake_a2s(_Unformattable(), _Unformattable())
    assert client._a2s_query_server(ADDRESS) == "Server: ('127.0.0.1', 27015), Error: cannot format"
    assert len(fake.calls) == 2


class _Failure(OSError):
    """An OSError that takes weak references."""


def test_query_holds_no_references(client, fake_a2s):
    client.retrytimes = 1
    refs = []
    for _ in range(50):
        errors = [_Failure("a"), _Failure("b")]
        refs += [weakref.ref(e) for e in errors]
        fake_a2s(*errors)
        client._a2s_query_server(ADDRESS)
        answer = info()
        refs.append(weakref.ref(answer))
        fake_a2s(answer)
        client._a2s_query_server(ADDRESS)
    del errors, answer
    gc.collect()
    assert not any(r() for r in refs)


# --- _a2s_toServerInfoClass -------------------------------------------------------------------

def test_success_line_gives_the_full_record(client):
    ping = 0.0123
    record = client._a2s_toServerInfoClass(success_line(ping=ping))
    assert type(record) is Record
    assert vars(record) == full_record("127.0.0.1", 27015, "BombGame by xPaw & Co.", 0, 16, "de_dust2",
                                       "Counter-Strike: Global Offensive", "0.0123")
    assert type(record.server_port) is int
    assert record.is_error() is False


@pytest.mark.parametrize("ping, text", [(0.0123, "0.0123"), (6.5456e-05, "6.5456e-05"), (1.0, "1.0"), (0, "0")])
def test_ping_is_kept_as_its_own_text(client, ping, text):
    # loopback pings are often below 1e-4, where repr switches to exponent form
    assert client._a2s_toServerInfoClass(success_line(ping=ping)).timeout == text


NAMES = {
    "apostrophe": "The Dude's dojo",
    "double-quote": 'say "hi"',
    "both-quotes": "O'Brien \"Bob\"",
    "backslashes": "C:\\maps\\x\\'",
    "escapes": "tab\there\nnew\x01\x7f\u200b",
    "non-ascii": "Город Инноваций | Русский DarkRP",
    "blocks-emoji": "██ Skial ██ 🎮",
    "spoofed-fields": "x', player_count=9, max_players=99, ping=1, map_name='evil', game='evil",
    "spoofed-bare": "player_count=9 ping=1 game='g'",
    "fake-record": "), Info: SourceInfo(server_name='evil', player_count=9",
    "brackets": "[EU] (1) {x}",
    "empty": "",
}


@pytest.mark.parametrize("name", list(NAMES.values()), ids=list(NAMES))
def test_names_are_read_as_the_text_they_are(client, name):
    record = client._a2s_toServerInfoClass(
        success_line(server_name=name, map_name=name[::-1], game=name + "!", player_count=3, ping=0.5))
    assert vars(record) == full_record("127.0.0.1", 27015, name, 3, 16, name[::-1], name + "!", "0.5")


@pytest.mark.parametrize("field", ["server_name", "player_count", "max_players", "map_name", "game", "ping"])
def test_a_missing_field_gives_the_error_record(client, field):
    line = re.sub(rf", {field}=[^,]*(?=,)", "", success_line())
    assert f"{field}=" not in line.replace("stv_name=", "")
    assert vars(client._a2s_toServerInfoClass(line)) == error_record("127.0.0.1", 27015)


@pytest.mark.parametrize("line", [
    "Server: ('127.0.0.1', 27015), Error: timed out",
    # an error text that looks like an answer is still an error
    "Server: ('127.0.0.1', 27015), Error: " + str(CSGO),
    success_line(player_count=True),
    success_line(server_name=b"bytes name"),
    success_line(map_name=None),
    success_line(ping=""),
    success_line(ping=float("nan")),
    success_line()[:-1],  # cut off
    "Server: ('127.0.0.1', 27015), Info: " + str(dataclasses.asdict(CSGO)),
    "Server: ('127.0.0.1', 27015), Info: ",
    "Server: ('127.0.0.1', 27015)",
], ids=["error", "error-with-info-text", "bool-count", "bytes-name", "none-map", "str-ping", "nan-ping",
        "truncated", "dict", "empty-info", "address-only"])
def test_lines_without_an_answer_give_the_error_record(client, line):
    assert vars(client._a2s_toServerInfoClass(line)) == error_record("127.0.0.1", 27015)


def test_host_name_is_kept_as_written(client):
    record = client._a2s_toServerInfoClass(success_line(address=("game.example.org", 5)))
    assert (record.server_ip, record.server_port, record.querystatus) == ("game.example.org", 5, True)
    record = client._a2s_toServerInfoClass("Server: ('game.example.org', 5), Error: x")
    assert (record.server_ip, record.server_port, record.querystatus) == ("game.example.org", 5, False)


@pytest.mark.parametrize("line", [
    "",
    "Info: SourceInfo(server_name='x')",
    success_line(address=("127.0.0.1", "27015")),
    success_line(address=["127.0.0.1", 27015]),
    success_line(address=("127.0.0.1", -1)),
    success_line(address="127.0.0.1:27015"),
    "server: ('127.0.0.1', 27015), Error: x",
], ids=["empty", "no-address", "str-port", "list", "negative-port", "text-address", "lower-case"])
def test_no_address_part_raises(client, line):
    with pytest.raises(t_srvprobe.TavoQueryError) as info_:
        client._a2s_toServerInfoClass(line)
    assert info_.value.args == (BAD_LINE,)


@pytest.mark.parametrize("line, message", [
    (None, "expected string or bytes-like object, got 'NoneType'"),
    (27015, "expected string or bytes-like object, got 'int'"),
    (success_line().encode(), "cannot use a string pattern on a bytes-like object"),
])
def test_non_str_line_raises_type_error(client, line, message):
    with pytest.raises(TypeError) as info_:
        client._a2s_toServerInfoClass(line)
    assert str(info_.value) == message


def test_parser_uses_the_names_bound_now(client, monkeypatch):
    class OtherError(Exception):
        pass

    class MyRecord(Record):
        pass

    monkeypatch.setattr(t_srvprobe, "TavoQueryError", OtherError)
    with pytest.raises(OtherError):
        client._a2s_toServerInfoClass("no address")
    client.server_info = MyRecord  # reached through the instance
    assert type(client._a2s_toServerInfoClass(success_line())) is MyRecord
    assert type(client._a2s_toServerInfoClass("Server: ('h', 1), Error: x")) is MyRecord


def test_error_from_making_the_record_leaves_the_method(client):
    calls = []

    def refusing(*args, **kwargs):
        calls.append((args, kwargs))
        raise LookupError(f"refusal {len(calls)}")

    client.server_info = refusing
    with pytest.raises(LookupError, match="refusal 2") as info_:
        client._a2s_toServerInfoClass(success_line(ping=0.5))
    # the success record failed inside the guarded part, so the error record was tried in the
    # handler, and its failure is chained to the first one as an `except:` block chains it
    assert str(info_.value.__context__) == "refusal 1"
    assert calls == [
        (("127.0.0.1", 27015, CSGO.server_name, "0", "16", "de_dust2", CSGO.game, "0.5"), {"querystatus": True}),
        (("127.0.0.1", 27015), {}),
    ]


def test_parser_holds_no_references(client):
    line = success_line(server_name="leak check")
    error_line = "Server: ('127.0.0.1', 27015), Error: timed out"
    counts = sys.getrefcount(line), sys.getrefcount(error_line)
    refs = []
    for _ in range(100):
        refs.append(weakref.ref(client._a2s_toServerInfoClass(line)))
        refs.append(weakref.ref(client._a2s_toServerInfoClass(error_line)))
        with pytest.raises(t_srvprobe.TavoQueryError):
            client._a2s_toServerInfoClass("x")
    gc.collect()
    assert not any(r() for r in refs)
    assert (sys.getrefcount(line), sys.getrefcount(error_line)) == counts


# --- through the real a2s against UDP servers on 127.0.0.1 -------------------------------------

def _query(client, address):
    line = client._a2s_query_server(address)
    return line, client._a2s_toServerInfoClass(line)


def _assert_live_record(record, address, name, players, max_players, map_name, game):
    # the ping is measured: check it is the float text a2s reported, within the time-out
    assert 0 <= float(record.timeout) <= TIMEOUT
    assert vars(record) == full_record(*address, name, players, max_players, map_name, game, record.timeout)


def test_apostrophe_name_gives_a_full_record(client):
    config = dict(name="The Dude's dojo", map_name="de_dust2", game="Counter-Strike", player_count=3,
                  max_players=24)
    with A2SServer(**config) as server:
        line, record = _query(client, server.address)
        assert server.requests == 2  # challenge round and the answered query
    assert line.startswith(f"Server: {server.address}, Info: SourceInfo(")
    assert "server_name=\"The Dude's dojo\"" in line
    _assert_live_record(record, server.address, "The Dude's dojo", 3, 24, "de_dust2", "Counter-Strike")
    assert str(record).startswith(f"ip: 127.0.0.1 port: {server.port} gamentype: None name: The Dude's dojo ")


@pytest.mark.parametrize("name, encoding", [
    ("Д'Артаньян «Сервер» №1", "utf-8"),
    ("Д'Артаньян", "cp1251"),
    ('O\'Brien\'s "best" \\ server', "utf-8"),
    ("x' player_count=9, ping=1, game='spoof", "utf-8"),
    ("\x01\x01skial.com | ████", "utf-8"),
], ids=["non-ascii", "cp1251", "quotes-backslash", "spoofed", "control-chars"])
def test_live_names(client, name, encoding):
    client.encoding = encoding
    with A2SServer(name=name, encoding=encoding, map_name="ctf_2fort", game="Игра", player_count=7,
                   max_players=32) as server:
        _, record = _query(client, server.address)
    _assert_live_record(record, server.address, name, 7, 32, "ctf_2fort", "Игра")


def test_silent_server_gives_the_error_line_and_record(client):
    client.timeout, client.retrytimes = 0.3, 1
    with A2SServer(mode="silent") as server:
        line, record = _query(client, server.address)
        assert server.wait_requests(2)
        assert server.requests == 2  # the first attempt and one retry
    assert line == f"Server: {server.address}, Error: timed out"
    assert vars(record) == error_record(*server.address)


def test_garbage_reply_gives_the_error_record(client):
    with A2SServer(mode="garbage") as server:
        with pytest.raises(a2s.BrokenMessageError) as direct:
            a2s.info(server.address, timeout=TIMEOUT)
        line, record = _query(client, server.address)
    assert line == f"Server: {server.address}, Error: {direct.value}"
    assert vars(record) == error_record(*server.address)


# Captured replies from live servers. GoldSource replies: a2s 1.4.x raises on the HLTV one (it
# ends before the bots byte) and shifts the Sven Co-op one's fields (ping='' ...), so both give
# the error record; the record follows what a2s returns.
GOLDSOURCE = {"goldsrc_hltv_no_bots_byte", "goldsrc_svencoop_mod"}
CAPTURES = sorted(p.stem for p in DATA.glob("*.bin") if p.read_bytes()[4] in (0x49, 0x6D))


@pytest.fixture(scope="module")
def replay_fleet():
    fleet = A2SFleet()
    servers = {stem: fleet.add(raw=(DATA / f"{stem}.bin").read_bytes()) for stem in CAPTURES}
    with fleet:
        yield servers


def test_all_captures_are_replayed():
    assert len(CAPTURES) >= 12 and GOLDSOURCE <= set(CAPTURES)


@pytest.mark.parametrize("stem", CAPTURES)
def test_captured_reply_gives_the_record_it_implies(client, replay_fleet, stem):
    address = replay_fleet[stem].address
    line, record = _query(client, address)
    if stem in GOLDSOURCE:
        assert vars(record) == error_record(*address)
        return
    fields = _sidecar(stem)["decoded_independently"]
    _assert_live_record(record, address, fields["name"], fields["players"], fields["max_players"],
                        fields["map"], fields["game"])
