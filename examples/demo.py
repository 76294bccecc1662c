"""The main job of t_srvprobe on a local demo fleet.

Starts a few game servers that answer A2S queries on 127.0.0.1 (one of them silent) and a local
HTTPS stand-in of the server-list web service with a throw-away certificate authority, queries
all of them with ``query_servers`` over both backends, prints every record and a summary per
backend, and stops the fleet.  Nothing leaves this machine.

    python examples/demo.py
"""

import os
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))  # the test servers live in tests/fixtures

import t_srvprobe  # noqa: E402
from t_srvprobe import query_type, t_valveServerQuery  # noqa: E402
from tests.fixtures.a2s_server import A2SFleet  # noqa: E402
from tests.fixtures.webapi_server import Reply, WebApiServer  # noqa: E402

# name, map, game, players, slots; None for a server that never answers
FLEET = [
    ("Dust Devils' Den", "dm_harbour", "Demo Arena", 14, 24),
    ("Сервер «Москва» ☃", "ctf_birch", "Demo Arena", 3, 16),
    ("Retake #1 | practice", "de_quarry", "Demo Arena", 0, 10),
    None,
]
A2S_TIMEOUT = 1.0  # the silent server costs this much


def start_fleet():
    fleet = A2SFleet()
    for entry in FLEET:
        if entry is None:
            fleet.add(name="(silent)", mode="silent")
        else:
            name, map_name, game, players, slots = entry
            fleet.add(name=name, map_name=map_name, game=game, player_count=players, max_players=slots)
    return fleet.start()


def web_api_for(fleet):
    """The web service lists every answering server of the fleet; the silent one is unknown to it."""
    web = WebApiServer(default=Reply.json({"response": {}}))
    for entry, (host, port) in zip(FLEET, fleet.addresses):
        if entry is None:
            continue
        name, map_name, game, players, slots = entry
        server = {
            "addr": f"{host}:{port}", "gameport": port, "name": name, "appid": 730, "product": "demoarena",
            "players": players, "max_players": slots, "map": map_name, "gametype": "demo,secure",
        }
        web.route((host, port), Reply.json({"response": {"servers": [server]}}))
    return web.start()


def run(client, addresses, kind):
    started = time.perf_counter()
    records = client.query_servers(addresses, kind)
    wall = time.perf_counter() - started
    print(f"== {kind.name}")
    for record in records:
        print(str(record))
    answered = sum(not r.is_error() for r in records)
    failed = len(addresses) - answered
    print(f"-- {kind.name}: {answered} answered, {failed} failed, {wall:.2f} s wall time")
    print()
    return answered


def main():
    if hasattr(sys.stdout, "reconfigure"):  # a console that cannot show a server's name still shows the rest
        sys.stdout.reconfigure(errors="backslashreplace")
    os.environ["NO_PROXY"] = os.environ["no_proxy"] = "127.0.0.1,localhost"

    fleet = start_fleet()
    try:
        web = web_api_for(fleet)
        try:
            os.environ["REQUESTS_CA_BUNDLE"] = web.ca_bundle
            t_srvprobe.steam_web_api_base = web.base_url
            client = t_valveServerQuery(A2S_TIMEOUT, "utf-8", "DEMO-KEY")
            addresses = fleet.addresses
            print(f"demo fleet: {len(addresses)} servers on 127.0.0.1, web service at {web.base_url}")
            print()
            answered = run(client, addresses, query_type.A2S) + run(client, addresses, query_type.SteamAPI)
        finally:
            web.stop()
    finally:
        fleet.stop()
    return 0 if answered else 1


if __name__ == "__main__":
    sys.exit(main())
