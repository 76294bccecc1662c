"""The "Large batches" table of docs/api.md (a benchmark, not a test).

query_servers over N local A2S servers (default 2,000) that answer at once, then over N silent
ones, with client timeout 1.0 s, for each setting of the table; prints the wall time of each
run. The defaults over silent servers take about N / 2 s, so that row is measured over
--silent-defaults servers (default 100) and scaled in the README.

    python bench/bench_large_batch.py [--servers 2000] [--silent-defaults 100] [--repeat 1]
"""

import argparse
import os
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))  # tests/fixtures

import t_srvprobe  # noqa: E402
from tests.fixtures.a2s_server import A2SFleet  # noqa: E402

QT = t_srvprobe.query_type
TIMEOUT = 1.0
# (label, settings, answering, silent): which fleets the README gives a figure for
ROWS = [
    ("defaults (group=2, max_workers=5, interval=0.1)", {}, True, True),
    ("group=0, max_workers=100", {"group": 0, "max_workers": 100}, True, True),
    ("group=50, max_workers=50, interval=0.1", {"group": 50, "max_workers": 50, "interval": 0.1}, True, False),
    ("group=100, max_workers=100, interval=0.1", {"group": 100, "max_workers": 100, "interval": 0.1}, False, True),
]


def run(addresses, settings, repeat):
    client = t_srvprobe.t_valveServerQuery(TIMEOUT, "utf-8", "BENCH")
    walls = []
    try:
        for _ in range(repeat):
            started = time.perf_counter()
            records = client.query_servers(addresses, QT.A2S, **settings)
            walls.append(time.perf_counter() - started)
            assert len(records) == len(addresses), (len(records), len(addresses))
    finally:
        client.session.close()
    return " ".join(f"{w:.2f}" for w in walls), sum(not r.is_error() for r in records)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--servers", type=int, default=2000)
    ap.add_argument("--silent-defaults", type=int, default=100,
                    help="silent servers for the defaults row (it takes about N / 2 s)")
    ap.add_argument("--repeat", type=int, default=1)
    args = ap.parse_args(argv)

    print(f"{os.cpu_count()} logical processors; {sys.implementation.name} {sys.version.split()[0]}; "
          f"client timeout {TIMEOUT} s; wall seconds per run")
    for kind in ("answering", "silent"):
        config = {} if kind == "answering" else {"mode": "silent"}
        with A2SFleet(count=args.servers, **config) as fleet:
            addresses = fleet.addresses
            for label, settings, answering, silent in ROWS:
                if not (answering if kind == "answering" else silent):
                    continue
                some = addresses
                if kind == "silent" and not settings:
                    some = addresses[:args.silent_defaults]
                walls, answered = run(some, settings, args.repeat)
                print(f"  {len(some):>5} {kind:<9} {label:<48} {walls:>12} s  ({answered} answered)", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
