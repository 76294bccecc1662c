"""query_servers under load (a benchmark, not a test).

The fleet: N local A2S servers (default 1,000), of which 30 % never answer, 10 % answer
garbage, 10 % answer three client time-outs late and the rest answer at once (with the
challenge round). The client's time-out T is short (default 0.2 s).

1. Pacing. With g = min(group, max_workers) queries in flight, every group of consecutive
   servers holds one that never answers, so a group lasts at least T (its critical path) and
   the floor is ceil(N / g) * (T + interval). The ratio wall / floor shows what the batch and
   the a2s client add on top, also spread over the queries (+ms/query); the last group needs
   no pause, so a ratio a little under 1 is possible when the interval is long.
2. Memory across repeated batches of the first setting: live allocated blocks, traced bytes
   (tracemalloc) and resident set size after each batch, relative to the first; traced peak
   during each batch.

    python bench/bench_load.py [--servers 1000] [--timeout 0.2] [--repeat 1] [--batches 10]
"""

import argparse
import gc
import math
import os
import sys
import time
import tracemalloc
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))  # tests/fixtures

import t_srvprobe  # noqa: E402
from tests.fixtures.a2s_server import A2SFleet  # noqa: E402

QT = t_srvprobe.query_type
PATTERN = ("silent",) * 3 + ("garbage", "slow") + ("answer",) * 5  # server i: PATTERN[i % 10]
SETTINGS = [  # (label, pacing)
    ("group 200, workers 200, interval 0", {"group": 200, "max_workers": 200, "interval": 0}),
    ("group 100, workers 100, interval 0.1", {"group": 100, "max_workers": 100, "interval": 0.1}),
    ("group 50, workers 50, interval 0.05", {"group": 50, "max_workers": 50, "interval": 0.05}),
    ("group 500, workers 500, interval 0", {"group": 500, "max_workers": 500, "interval": 0}),
]


def make_fleet(count, timeout):
    fleet = A2SFleet()
    kinds = {}
    for i in range(count):
        kind = PATTERN[i % len(PATTERN)]
        if kind == "answer":
            ep = fleet.add(name=f"load-{i}", player_count=i % 64, max_players=64)
        elif kind == "slow":
            ep = fleet.add(name=f"load-{i}", delay=3 * timeout)
        else:
            ep = fleet.add(mode=kind)
        kinds[ep.address] = kind
    return fleet, kinds


def check(records, kinds):
    """'ok', or what is wrong: lost or repeated addresses, misjudged servers."""
    seen = {}
    for r in records:
        key = (r.server_ip, r.server_port)
        seen[key] = seen.get(key, 0) + 1
    lost = sum(1 for a in kinds if a not in seen)
    repeated = sum(1 for n in seen.values() if n > 1)
    misjudged = sum(1 for r in records if r.is_error() == (kinds.get((r.server_ip, r.server_port)) == "answer"))
    if lost or repeated or misjudged:
        return f"LOST {lost} REPEATED {repeated} MISJUDGED {misjudged}"
    return "ok"


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def pacing(client, addresses, kinds, timeout, repeat):
    n = len(addresses)
    print(f"pacing: {n} A2S servers on 127.0.0.1, client time-out {timeout * 1000:.0f} ms "
          f"(the critical path of every group)")
    print(f"  {'setting':<38} {'wall s':>7} {'floor s':>8} {'ratio':>6} {'+ms/query':>9} {'answered':>9}  check")
    for label, kw in SETTINGS:
        g = min(kw["group"], kw["max_workers"])
        if any(all(kinds[a] not in ("silent", "slow") for a in addresses[i:i + g]) for i in range(0, n, g)):
            print(f"  {label:<38} skipped: a group without a time-out has a shorter critical path")
            continue
        floor = math.ceil(n / g) * (timeout + kw["interval"])
        for _ in range(repeat):
            started = time.perf_counter()
            records = client.query_servers(addresses, QT.A2S, **kw)
            wall = time.perf_counter() - started
            answered = sum(not r.is_error() for r in records)
            extra = (wall - floor) / n * 1000
            print(f"  {label:<38} {wall:7.3f} {floor:8.3f} {wall / floor:6.3f} {extra:9.3f} {answered:>5}/{n}  "
                  f"{check(records, kinds)}")


def memory(client, addresses, kinds, batches):
    label, kw = SETTINGS[0]
    n = len(addresses)
    print(f"memory: {batches} batches of {n} servers, {label}; after each batch and a full collection,"
          f" change since batch 1")
    print(f"  {'batch':>5} {'wall s':>7} {'blocks':>8} {'traced B':>10} {'peak MB':>8} {'RSS MB':>7}  check")
    tracemalloc.start()
    first = None
    try:
        for b in range(1, batches + 1):
            tracemalloc.reset_peak()
            started = time.perf_counter()
            records = client.query_servers(addresses, QT.A2S, **kw)
            wall = time.perf_counter() - started
            status = check(records, kinds)
            _, peak = tracemalloc.get_traced_memory()
            del records
            gc.collect()
            now = (sys.getallocatedblocks(), tracemalloc.get_traced_memory()[0], rss())
            if first is None:
                first = now
            blocks, traced, resident = (x - y for x, y in zip(now, first))
            print(f"  {b:>5} {wall:7.3f} {blocks:>+8} {traced:>+10} {peak / 1e6:8.2f} {resident / 1e6:>+7.2f}"
                  f"  {status}")
    finally:
        tracemalloc.stop()
    records_after_first = (batches - 1) * n
    if records_after_first:
        # RSS moves with the C allocator's arenas and the pool's thread stacks; a leak shows as
        # steady growth over many batches (--batches 40), not as the first few megabytes.
        print(f"  per record after batch 1: {blocks / records_after_first:+.4f} blocks, "
              f"{traced / records_after_first:+.2f} traced bytes")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--servers", type=int, default=1000)
    ap.add_argument("--timeout", type=float, default=0.2)
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--batches", type=int, default=10)
    args = ap.parse_args(argv)

    fleet, kinds = make_fleet(args.servers, args.timeout)
    with fleet:
        client = t_srvprobe.t_valveServerQuery(args.timeout, "utf-8", "BENCH")
        try:
            pacing(client, fleet.addresses, kinds, args.timeout, args.repeat)
            print()
            memory(client, fleet.addresses, kinds, args.batches)
        finally:
            client.session.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
