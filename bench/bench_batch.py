"""Pacing and memory of t_srvprobe's batched query (a benchmark, not a test).

1. query_servers over a local fleet of N A2S servers that each answer after a fixed delay d
   (one round trip: no challenge). With g = min(group, max_workers) queries in flight, the
   floor is ceil(N / g) * (d + interval); the ratio wall / floor shows what the batch adds
   (target <= 1.05). The last group needs no pause, so a ratio a little under 1 is possible.
2. Peak traced memory (tracemalloc) for 10,000 addresses against an instant backend, a client
   subclass whose query and conversion return at once.

    python bench/bench_batch.py [--servers 200] [--delay 0.05] [--repeat 1]
"""

import argparse
import math
import sys
import time
import tracemalloc
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))  # tests/fixtures

import t_srvprobe  # noqa: E402
from tests.fixtures.a2s_server import A2SFleet  # noqa: E402

QT = t_srvprobe.query_type


def pacing(fleet, delay, settings, repeat):
    client = t_srvprobe.t_valveServerQuery(2.0, "utf-8", "BENCH")
    addresses = fleet.addresses
    n = len(addresses)
    print(f"pacing: {n} A2S servers on 127.0.0.1, answer delay {delay * 1000:.0f} ms")
    print(f"  {'setting':<34} {'wall s':>8} {'floor s':>8} {'ratio':>6} {'answered':>9}")
    for label, kwargs in settings:
        group, workers, interval = kwargs["group"], kwargs["max_workers"], kwargs["interval"]
        floor = math.ceil(n / min(group, workers)) * (delay + interval)
        for _ in range(repeat):
            started = time.perf_counter()
            records = client.query_servers(addresses, QT.A2S, **kwargs)
            wall = time.perf_counter() - started
            answered = sum(not r.is_error() for r in records)
            print(f"  {label:<34} {wall:8.3f} {floor:8.3f} {wall / floor:6.3f} {answered:>5}/{n}")


class Instant(t_srvprobe.t_valveServerQuery):
    """A client whose A2S query and conversion take no time."""

    def _a2s_query_server(self, server_address):
        return server_address

    def _a2s_toServerInfoClass(self, response_string):
        host, port = response_string
        return self.server_info(host, port, "instant", 1, 2, "map", "game", 0, querystatus=True)


def memory(count):
    client = Instant(1.0, "utf-8", "BENCH")
    addresses = [("10.%d.%d.%d" % (i >> 16 & 255, i >> 8 & 255, i & 255), 27015) for i in range(count)]
    print(f"memory: {count} addresses, instant backend (tracemalloc peak above the address list)")
    for label, kwargs in [("ungrouped (group 0)", {"group": 0}),
                          ("group 2, interval 0", {"group": 2, "interval": 0}),
                          ("group 16, max_workers 16, interval 0", {"group": 16, "max_workers": 16, "interval": 0})]:
        tracemalloc.start()
        base, _ = tracemalloc.get_traced_memory()
        started = time.perf_counter()
        records = client.query_servers(addresses, QT.A2S, **kwargs)
        wall = time.perf_counter() - started
        _, peak = tracemalloc.get_traced_memory()
        tracemalloc.stop()
        assert len(records) == count
        extra = peak - base
        print(f"  {label:<38} peak {extra / 1e6:7.2f} MB ({extra / count:6.0f} B/address), {wall:.2f} s")
        del records


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--servers", type=int, default=200)
    ap.add_argument("--delay", type=float, default=0.05)
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--addresses", type=int, default=10_000)
    args = ap.parse_args(argv)

    settings = [
        ("defaults (group 2, workers 5)", {"group": 2, "max_workers": 5, "interval": 0.1}),
        ("group 16, max_workers 16", {"group": 16, "max_workers": 16, "interval": 0.1}),
    ]
    with A2SFleet(count=args.servers, delay=args.delay, challenge=False) as fleet:
        pacing(fleet, args.delay, settings, args.repeat)
    print()
    memory(args.addresses)
    return 0


if __name__ == "__main__":
    sys.exit(main())
