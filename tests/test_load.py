"""query_servers under load: a thousand local A2S servers, half of which fail, queried in wide
groups; memory across repeated batches; eight threads sharing one client.

Time budget: a group that holds a server that never answers lasts the client's time-out, and
every group of GROUP consecutive servers holds some, so one batch takes at least
ceil(N / GROUP) * TIMEOUT = 5 * 0.2 s = 1 s (1.2 to 1.4 s on two cores). This module runs
eleven such batches plus eight concurrent calls over a hundred servers, the longest of them
ten groups of 0.2 s: 13 s at the least, about 20 s on two cores (under Wine, with 1 s, about five
times as long).
"""

import collections
import contextlib
import gc
import sys
import threading
import tracemalloc

import pytest

import t_srvprobe
from conftest import WINE
from tests.fixtures.a2s_server import A2SFleet

Client = t_srvprobe.t_valveServerQuery
QT = t_srvprobe.query_type

N = 1000
# The client's time-out. Under Wine, a few hundred queries in flight in one process get some
# of their loopback answers later than 0.2 s, even 0.5 s (the Python twin's as much as the
# module's): 1 s there.
TIMEOUT = 1.0 if WINE else 0.2
SLOW_DELAY = 3 * TIMEOUT  # a slow server answers three time-outs late
GROUP = 200
WIDE = {"group": GROUP, "max_workers": GROUP, "interval": 0}  # the pacing of the full-fleet batches
# Kind of server i is PATTERN[i % 10]: 30 % silent, 10 % garbage, 10 % slow, 50 % answering,
# and every run of ten consecutive servers has the same mix.
PATTERN = ("silent",) * 3 + ("garbage", "slow") + ("answer",) * 5
DEADLINE = 60.0  # a call still running after this long counts as hung


@pytest.fixture(scope="module")
def fleet():
    """The thousand servers and what each should give: {address: (kind, name, players)}.

    Slow servers keep the challenge round. Their late answer can reach a later query whose
    socket happens to get the same local port; being a challenge, it only costs that query a
    further round, and cannot turn a failing server's record into an answer.
    """
    servers = A2SFleet()
    expected = {}
    for i in range(N):
        kind = PATTERN[i % len(PATTERN)]
        name, players = f"load-{i}", i % 64
        if kind == "answer":
            ep = servers.add(name=name, player_count=players, max_players=64)
        elif kind == "slow":
            ep = servers.add(name=name, player_count=players, delay=SLOW_DELAY)
        else:
            ep = servers.add(mode=kind)
        expected[ep.address] = (kind, name, str(players))
    with servers:
        yield servers, expected


@pytest.fixture  # per test: making a client changes a setting of requests that conftest restores
def client():
    c = Client(TIMEOUT, "utf-8", "KEY")
    yield c
    c.session.close()


def run_in_threads(calls, deadline=DEADLINE):
    """Starts each call on its own thread at the same moment; returns what each returned, or
    the exception it raised. Fails if any is still running after `deadline` seconds."""
    outcomes = [None] * len(calls)
    start = threading.Barrier(len(calls))

    def body(i):
        try:
            start.wait(timeout=deadline)
            outcomes[i] = calls[i]()
        except BaseException as exc:  # noqa: BLE001 - reported by the caller
            outcomes[i] = exc

    threads = [threading.Thread(target=body, args=(i,), daemon=True) for i in range(len(calls))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(deadline)
    hung = [i for i, t in enumerate(threads) if t.is_alive()]
    assert not hung, f"calls {hung} still running after {deadline} s"
    return outcomes


def problems(records, addresses, expected):
    """Everything wrong with one call's result: addresses missing, repeated or foreign, and
    records with the wrong status or another server's data."""
    if not isinstance(records, list):
        return [f"result is {records!r}"]
    found = collections.Counter((r.server_ip, r.server_port) for r in records)
    wanted = collections.Counter(addresses)
    out = [f"{a}: {found[a]} records" for a in wanted if found[a] != 1]
    out += [f"{a}: not asked for" for a in found if a not in wanted]
    for r in records:
        kind, name, players = expected.get((r.server_ip, r.server_port), ("foreign", None, None))
        want = (True, name, players) if kind == "answer" else (False, None, None)
        got = (r.querystatus, r.server_name, r.server_onlineplayer_count)
        if got != want or not isinstance(r, Client.server_info):
            out.append(f"{kind} {(r.server_ip, r.server_port)}: {got}, expected {want}")
    return out


def batch(client, addresses, **pacing):
    return client.query_servers(addresses, QT.A2S, **pacing)


def test_every_address_gets_exactly_one_right_record(fleet, client):
    servers, expected = fleet
    addresses = servers.addresses
    before = [ep.requests for ep in servers]
    threads_before = set(threading.enumerate())

    (records,) = run_in_threads([lambda: batch(client, addresses, **WIDE)])

    wrong = problems(records, addresses, expected)
    assert not wrong, f"{len(wrong)} wrong: {wrong[:10]}"
    unasked = [ep.address for ep, n in zip(servers, before) if ep.requests == n]
    assert not unasked, f"{len(unasked)} servers never queried, e.g. {unasked[:5]}"
    assert set(threading.enumerate()) <= threads_before  # the pool's workers are gone


# --- memory -----------------------------------------------------------------------------------

# Growth allowed over the measured batches: one live allocation in twenty records. The rarest
# kinds of server are a tenth of the fleet, so a leak of one object on any one path (0.1 per
# record) is twice the bound; what moves the count without a leak is bounded by the batch
# (the fleet's late answers still queued when a batch ends, about 4 blocks each for up to 20
# slow servers) and stays well under it. Counted in pymalloc's blocks, or, where pymalloc is
# off (PYTHONMALLOC=malloc, as in the sanitizer run), in tracemalloc's traces. Counts, not
# bytes: a resized table of the threading module's bookkeeping moves the byte figure by tens
# of kilobytes but the count by nothing.
ALLOCATIONS_PER_RECORD = 0.05


@contextlib.contextmanager
def memory_meter():
    """(unit, reader of the number of live allocations)."""
    if sys.getallocatedblocks():
        yield "blocks", sys.getallocatedblocks
        return
    started = not tracemalloc.is_tracing()
    tracemalloc.start()
    try:
        yield "traced allocations", lambda: len(tracemalloc.take_snapshot().traces)
    finally:
        if started:
            tracemalloc.stop()


def memory_growth(run, batches=10):
    """Calls run() (which returns its record count) `batches` times; live memory after each
    call from the second on, above the level after the first, which also warms up caches and
    allocator pools; each reading after a full collection.
    Returns (series, bound on the last reading, unit)."""
    with memory_meter() as (unit, live):
        run()
        gc.collect()
        base = live()
        series, records = [], 0
        for _ in range(batches - 1):
            records += run()
            gc.collect()
            series.append(live() - base)
    return series, ALLOCATIONS_PER_RECORD * records, unit


def test_memory_flat_across_repeated_batches(fleet, client):
    servers, expected = fleet
    addresses = servers.addresses

    def run():
        (records,) = run_in_threads([lambda: batch(client, addresses, **WIDE)])
        assert isinstance(records, list) and len(records) == N, records
        return len(records)

    series, bound, unit = memory_growth(run)
    assert series[-1] <= bound, f"live {unit} above the first batch, batch by batch: {series}"


def test_memory_check_sees_a_leak_on_one_record_in_ten():
    kept = []

    class InstantLeaky(Client):
        """Answers at once and keeps one small object for every tenth record, as a leak on the
        path of the rarest kind of server would."""

        def _a2s_query_server(self, server_address):
            return server_address

        def _a2s_toServerInfoClass(self, response_string):
            host, port = response_string
            if port % 10 == 0:
                kept.append(object())
            return self.server_info(host, port, querystatus=True)

    leaky = InstantLeaky(TIMEOUT, "utf-8", "KEY")
    addresses = [("127.0.0.1", 20000 + i) for i in range(N)]
    try:
        series, bound, unit = memory_growth(lambda: len(batch(leaky, addresses, max_workers=4, group=0)))
    finally:
        leaky.session.close()
    assert series[-1] > bound, f"a leak went unseen: {series} {unit}, bound {bound}"


# --- one client, eight callers ----------------------------------------------------------------

SHARED = 100  # the first hundred servers of the fleet, in the fleet's mix
CALLERS = [  # pacing of each of the eight simultaneous calls; group 0 submits everything at once
    {"group": 25, "max_workers": 25, "interval": 0},
    {"group": 50, "max_workers": 20, "interval": 0.01},
    {"group": 0, "max_workers": 50, "interval": 0.1},
    {"group": 100, "max_workers": 100, "interval": 0},
    {"group": 20, "max_workers": 40, "interval": 0.05},
    {"group": 0, "max_workers": 100, "interval": 0},
    {"group": 1000, "max_workers": 30, "interval": 0.1},
    {"group": 10, "max_workers": 10, "interval": 0},
]


def test_eight_threads_share_one_client(fleet, client):
    servers, expected = fleet
    addresses = servers.addresses[:SHARED]
    threads_before = set(threading.enumerate())

    outcomes = run_in_threads([lambda p=p: batch(client, addresses, **p) for p in CALLERS])

    for pacing, records in zip(CALLERS, outcomes):
        wrong = problems(records, addresses, expected)
        assert not wrong, f"call with {pacing}: {len(wrong)} wrong: {wrong[:10]}"
    assert set(threading.enumerate()) <= threads_before
