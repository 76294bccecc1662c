"""Timing of t_srvprobe's record and A2S reader beside the same code written in plain Python.

Not a test: prints the time per call of each native operation and of its Python twin, and the
ratio (Python time / native time; above 1 means the native one is faster). Each figure is the
best of a fixed number of timeit rounds. Measured: making a server_info record, its string
form, and _a2s_toServerInfoClass on a realistic success line (the csgo capture as a2s decodes
it) and on an error line. No network traffic.

    PYTHONPATH=<build dir> python3 bench/bench_srvprobe.py     (use a Release build)
"""

import dataclasses
import json
import sys
import timeit
import types
from pathlib import Path

import a2s

import t_srvprobe

NUMBER = 20000
ROUNDS = 7

# The Python twin: the record class and the A2S reader as plain Python, with the reader's six
# patterns, compiled on every call as the reader does.
TWIN_SOURCE = r'''
import re


class TavoQueryError(Exception):
    pass


class t_valveServerQuery:
    class server_info:
        def __init__(self, server_ip: str, server_port: int, server_name: str = None,
                     server_onlineplayer_count: int = None, server_maxplayer_count: int = None,
                     server_mapname: str = None, game: str = None, timeout: int = None,
                     gametype=None, querystatus: bool = False):
            self.server_ip = server_ip
            self.server_port = server_port
            self.server_name = server_name
            self.server_transname = None
            self.server_onlineplayer_count = server_onlineplayer_count
            self.server_maxplayer_count = server_maxplayer_count
            self.server_mapname = server_mapname
            self.game = game
            self.timeout = timeout
            self.gametype = gametype
            self.querystatus = querystatus

        def is_error(self):
            return not self.querystatus

        def __str__(self):
            return ("ip: " + self.server_ip
                    + " port: " + str(self.server_port)
                    + " gamentype: " + str(self.gametype)
                    + " name: " + (self.server_name if self.server_name else "N/A")
                    + " transname: " + (self.server_transname if self.server_transname else "N/A")
                    + " onlineplayer_count: " + ("N/A" if self.server_onlineplayer_count is None
                                                 else str(self.server_onlineplayer_count))
                    + " maxplayer_count: " + ("N/A" if self.server_maxplayer_count is None
                                              else str(self.server_maxplayer_count))
                    + " mapname: " + (self.server_mapname if self.server_mapname else "N/A")
                    + " game: " + (self.game if self.game else "N/A")
                    + " timeout: " + ("N/A" if self.timeout is None else str(self.timeout))
                    + " specmode: " + str(getattr(self, "specmode", "N/A"))
                    + " querystatus: " + str(self.querystatus))

    def _a2s_toServerInfoClass(self, response_string: str) -> server_info:
        address = re.compile(r"Server: \('([^']*)', (\d+)\)").search(response_string)
        if not address:
            raise TavoQueryError("查询的字符串有误")
        host, port = address.group(1), int(address.group(2))
        try:
            name_re = re.compile(r"server_name='(.*?)'")
            players_re = re.compile(r"player_count=(\d+)")
            max_re = re.compile(r"max_players=(\d+)")
            map_re = re.compile(r"map_name='(.*?)'")
            ping_re = re.compile(r"ping=([\d\.]+)")
            game_re = re.compile(r"game='(.*?)'")
            server_name = name_re.search(response_string).group(1)
            players = players_re.search(response_string).group(1)
            max_players = max_re.search(response_string).group(1)
            map_name = map_re.search(response_string).group(1)
            game = game_re.search(response_string).group(1)
            ping = ping_re.search(response_string).group(1)
            return self.server_info(host, port, server_name, players, max_players, map_name, game,
                                    ping, querystatus=True)
        except:
            return self.server_info(host, port)
'''


def make_twin():
    module = types.ModuleType("srvprobe_twin")
    exec(compile(TWIN_SOURCE, "<srvprobe twin>", "exec"), module.__dict__)
    return module


def best_per_call(fn):
    return min(timeit.repeat(fn, number=NUMBER, repeat=ROUNDS)) / NUMBER


def csgo_line():
    data = Path(__file__).resolve().parent.parent / "tests" / "data" / "a2s_info"
    sidecar = json.loads((data / "source_csgo_bombgame.json").read_text(encoding="utf-8"))
    info = eval(sidecar["python_a2s_1_4_1_repr"], {"SourceInfo": a2s.SourceInfo})
    info = dataclasses.replace(info, ping=0.0123)
    return f"Server: {('203.0.113.9', 27015)}, Info: {info}"


def cases(mod, line):
    client_cls = mod.t_valveServerQuery
    record_cls = client_cls.server_info
    client = client_cls.__new__(client_cls)  # the reader needs no settings
    args = ("203.0.113.9", 27015, "BombGame by xPaw & Co.", "0", "16", "de_dust2",
            "Counter-Strike: Global Offensive", "0.0123")
    full = record_cls(*args, querystatus=True)
    with_spec = record_cls(*args, querystatus=True)
    with_spec.specmode = False
    error_line = "Server: ('203.0.113.9', 27015), Error: timed out"
    parse = client._a2s_toServerInfoClass
    return [
        ("server_info(...) full, querystatus by keyword", lambda: record_cls(*args, querystatus=True)),
        ("server_info(host, port)", lambda: record_cls("203.0.113.9", 27015)),
        ("str(record) full, no specmode", lambda: str(full)),
        ("str(record) full, specmode set", lambda: str(with_spec)),
        ("str(record) error record", lambda: str(record_cls("203.0.113.9", 27015))),
        ("_a2s_toServerInfoClass(success line)", lambda: parse(line)),
        ("_a2s_toServerInfoClass(error line)", lambda: parse(error_line)),
    ]


def main():
    line = csgo_line()
    twin = make_twin()
    native_cases = cases(t_srvprobe, line)
    twin_cases = cases(twin, line)

    # the two must agree before their times mean anything
    for (name, ours), (_, theirs) in zip(native_cases, twin_cases):
        a, b = ours(), theirs()
        if not isinstance(a, str):
            a, b = vars(a), vars(b)
        assert a == b, (name, a, b)

    build = getattr(t_srvprobe, "__compiled__", None)
    print(f"t_srvprobe {getattr(build, 'build_type', '?')} build, Python {sys.version.split()[0]}")
    print(f"{NUMBER} calls per round, best of {ROUNDS} rounds; ratio = Python time / native time")
    print(f"success line: {len(line)} characters\n")
    print(f"{'':48} {'native µs':>10} {'Python µs':>10} {'ratio':>7}")
    for (name, ours), (_, theirs) in zip(native_cases, twin_cases):
        t_native, t_twin = best_per_call(ours), best_per_call(theirs)
        print(f"{name:48} {t_native * 1e6:10.3f} {t_twin * 1e6:10.3f} {t_twin / t_native:6.2f}x")


if __name__ == "__main__":
    main()
