"""The A2S test server, checked against the real python-a2s client."""

import dataclasses
import json
import socket
from pathlib import Path

import a2s
import pytest

from tests.fixtures.a2s_server import A2SFleet, A2SServer, INFO_REQUEST

DATA = Path(__file__).parent / "data" / "a2s_info"
# Source (0x49) and GoldSource (0x6D) info replies; the challenge capture is
# not an info reply.
CAPTURES = sorted(p.stem for p in DATA.glob("*.bin") if p.read_bytes()[4] in (0x49, 0x6D))
TIMEOUT = 2.0
PINNED_PING = 0.0123  # the ping the sidecar reprs were made with


def _pin_ping(info):
    # The round-trip time is the only float a2s fills in.  For GoldSource
    # replies a2s passes its fields positionally in the wrong order, so the
    # ping lands in `uses_custom_dll`: find it by type, not by name.
    floats = {f.name: PINNED_PING for f in dataclasses.fields(info)
              if isinstance(getattr(info, f.name), float)}
    return dataclasses.replace(info, **floats)


def _outcome(address):
    """What a2s makes of a server's reply, in the sidecar's notation."""
    try:
        info = a2s.info(address, timeout=TIMEOUT, encoding="utf-8")
    except a2s.BrokenMessageError as exc:
        args = ", ".join(map(repr, exc.args))
        return f"RAISES {type(exc).__module__}.{type(exc).__name__}({args})"
    return repr(_pin_ping(info))


@pytest.fixture(scope="module")
def replay_fleet():
    """One fleet with a server per capture, each replaying it after a challenge."""
    fleet = A2SFleet()
    servers = {stem: fleet.add(raw=(DATA / f"{stem}.bin").read_bytes()) for stem in CAPTURES}
    with fleet:
        yield servers


def test_captures_found():
    assert len(CAPTURES) >= 12


@pytest.mark.parametrize("stem", CAPTURES)
def test_replayed_capture_decodes_as_recorded(replay_fleet, stem):
    sidecar = json.loads((DATA / f"{stem}.json").read_text(encoding="utf-8"))
    server = replay_fleet[stem]
    before = server.requests

    assert _outcome(server.address) == sidecar["python_a2s_1_4_1_repr"]
    assert server.requests - before == 2  # challenge round + real query


@pytest.mark.parametrize("challenge, expected_requests", [(True, 2), (False, 1)])
def test_challenge_exchange(challenge, expected_requests):
    with A2SServer(challenge=challenge, name="chal") as srv:
        assert a2s.info(srv.address, timeout=TIMEOUT).server_name == "chal"
        assert srv.requests == expected_requests


def test_challenge_is_checked():
    with A2SServer(challenge=0x22D5A14B) as srv, \
            socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client:
        client.settimeout(TIMEOUT)
        challenge_reply = b"\xff\xff\xff\xff\x41" + (0x22D5A14B).to_bytes(4, "little")
        for tail, reply_type in [
            (b"", 0x41),                                   # no challenge
            ((0x22D5A14C).to_bytes(4, "little"), 0x41),    # wrong challenge
            ((0x22D5A14B).to_bytes(4, "little"), 0x49),    # right one
        ]:
            client.sendto(INFO_REQUEST + tail, srv.address)
            reply = client.recv(65535)
            assert reply[4] == reply_type
            if reply_type == 0x41:
                assert reply == challenge_reply


def test_silent_server_times_out():
    with A2SServer(mode="silent") as srv:
        with pytest.raises(TimeoutError):
            a2s.info(srv.address, timeout=0.3)
        assert srv.wait_requests(1)
        assert srv.requests == 1


def test_garbage_reply_is_rejected():
    with A2SServer(mode="garbage") as srv:
        with pytest.raises(a2s.BrokenMessageError, match="0x58"):
            a2s.info(srv.address, timeout=TIMEOUT)


@pytest.mark.parametrize("config, client_encoding, expected_name", [
    ({"name": "O'Brien's «Сервер» №1"}, "utf-8", "O'Brien's «Сервер» №1"),
    ({"name": "Д'Артаньян", "encoding": "cp1251"}, "cp1251", "Д'Артаньян"),
    ({"name_bytes": b"bad \xff\xfe utf8"}, "utf-8", "bad \ufffd\ufffd utf8"),
], ids=["utf8-apostrophe-cyrillic", "cp1251", "invalid-utf8-bytes"])
def test_built_reply_round_trips(config, client_encoding, expected_name):
    fields = dict(
        map_name="de_dust2", folder="csgo", game="Игра", app_id=730,
        player_count=7, max_players=24, bot_count=2, server_type="d", platform="w",
        password=True, vac=True, version="1.38.2.1", port=27015,
        steam_id=90097713628897284, stv_port=27020, stv_name="ТВ", keywords="a,b'c",
        game_id=730,
    )
    with A2SServer(**fields, **config) as srv:
        info = a2s.info(srv.address, timeout=TIMEOUT, encoding=client_encoding)

    assert info.server_name == expected_name
    assert (info.map_name, info.folder, info.game, info.version) == (
        "de_dust2", "csgo", "Игра", "1.38.2.1")
    assert (info.app_id, info.player_count, info.max_players, info.bot_count) == (730, 7, 24, 2)
    assert (info.server_type, info.platform) == ("d", "w")
    assert info.password_protected is True and info.vac_enabled is True
    assert info.edf == 0xF1
    assert (info.port, info.steam_id, info.stv_port, info.stv_name, info.keywords,
            info.game_id) == (27015, 90097713628897284, 27020, "ТВ", "a,b'c", 730)


def test_delayed_answer_arrives():
    with A2SServer(delay=0.3, name="slow") as srv:
        info = a2s.info(srv.address, timeout=TIMEOUT)
    assert info.server_name == "slow"
    assert info.ping >= 0.3


def test_delayed_server_does_not_hold_up_its_neighbours():
    fleet = A2SFleet()
    slow = fleet.add(delay=1.0, challenge=False, name="slow")
    fast = fleet.add(challenge=False, name="fast")
    with fleet, socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client:
        client.settimeout(TIMEOUT)
        client.sendto(INFO_REQUEST, slow.address)
        assert slow.wait_requests(1)
        client.sendto(INFO_REQUEST, fast.address)
        _, first_from = client.recvfrom(65535)
        _, second_from = client.recvfrom(65535)
    assert fleet.threads == 1
    assert (first_from, second_from) == (fast.address, slow.address)
