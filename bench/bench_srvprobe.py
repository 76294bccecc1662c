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
from pathlib import Path

import a2s

import t_srvprobe

NUMBER = 20000
ROUNDS = 7

# The Python twin: the shared one in tests/twins.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from twins import t_srvprobe as twin_srvprobe  # noqa: E402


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
    twin = twin_srvprobe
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
