"""The batched concurrent query of t_srvprobe: grouping, the pool, the pause rule, dropped
addresses and failures, with recording stand-ins; then end to end over local A2S servers and the
local HTTPS stand-in of the Web API."""

import collections
import collections.abc
import concurrent.futures
import gc
import inspect
import itertools
import threading
import types

import pytest

import t_srvprobe
from tests.fixtures.a2s_server import A2SFleet
from tests.fixtures.webapi_server import Reply, WebApiServer

Client = t_srvprobe.t_valveServerQuery
QT = t_srvprobe.query_type
BOTH = pytest.mark.parametrize("q_type", [QT.A2S, QT.SteamAPI], ids=["A2S", "SteamAPI"])


class Boom(Exception):
    pass


class Halt(BaseException):
    pass


def raised_by(fn, *args):
    """The exception the interpreter itself raises for fn(*args)."""
    try:
        fn(*args)
    except BaseException as exc:  # noqa: BLE001 - that is the point
        return exc
    raise AssertionError("no exception")


def alive_threads():
    return {t for t in threading.enumerate() if t.is_alive()}


# --- _batched ---------------------------------------------------------------------------------


def test_batched_is_a_lazy_generator_method():
    started = []

    def source():
        started.append(True)
        yield from range(5)

    gen = Client(1.0, "utf-8", "K")._batched(source(), 2)

    assert isinstance(gen, collections.abc.Generator)
    assert gen.__qualname__ == "t_valveServerQuery._batched"
    assert Client._batched.__doc__ == "将可迭代对象分割成长度为n的批次"
    assert started == []
    assert next(gen) == [0, 1]
    assert started == [True]
    assert list(gen) == [[2, 3], [4]]


@pytest.mark.parametrize(
    "items, n, expected",
    [
        (range(7), 3, [[0, 1, 2], [3, 4, 5], [6]]),
        (range(4), 2, [[0, 1], [2, 3]]),
        ("abc", 5, [["a", "b", "c"]]),
        ([], 2, []),
        (range(3), 0, []),
        (range(3), None, [[0, 1, 2]]),
        (range(3), True, [[0], [1], [2]]),
    ],
)
def test_batched_groups(items, n, expected):
    assert list(Client(1.0, "utf-8", "K")._batched(items, n)) == expected


@pytest.mark.parametrize("n", [-1, 0.5, "2"])
def test_batched_rejects_n_when_the_first_group_is_asked_for(n):
    gen = Client(1.0, "utf-8", "K")._batched([1, 2], n)  # nothing checked yet
    expected = raised_by(itertools.islice, [], n)
    with pytest.raises(type(expected)) as raised:
        next(gen)
    assert str(raised.value) == str(expected)


def test_batched_lists_are_new():
    items = [1, 2]
    (batch,) = Client(1.0, "utf-8", "K")._batched(items, 5)
    assert batch == items and batch is not items


# --- query_servers with recording stand-ins ---------------------------------------------------


class Recorder:
    """Stand-ins for the module's `concurrent` and `time`, writing to one event list.

    Events: ("pool", args, kwargs), ("enter",), ("submit", address), ("convert", address),
    ("sleep", interval), ("exit", exc_type); ("query", address) comes from the workers.
    """

    def __init__(self, monkeypatch):
        self.events = []
        self.threads = {"query": set(), "convert": set()}  # where each kind ran
        rec = self

        class Pool(concurrent.futures.ThreadPoolExecutor):
            def __init__(self, *args, **kwargs):
                rec.events.append(("pool", args, kwargs))
                super().__init__(*args, **kwargs)

            def __enter__(self):
                rec.events.append(("enter",))
                return super().__enter__()

            def __exit__(self, exc_type, exc, tb):
                rec.events.append(("exit", exc_type))
                return super().__exit__(exc_type, exc, tb)

            def submit(self, fn, /, *args, **kwargs):
                rec.events.append(("submit",) + args)
                return super().submit(fn, *args, **kwargs)

        class Time:
            @staticmethod
            def sleep(seconds):
                rec.events.append(("sleep", seconds))

        futures = types.SimpleNamespace(ThreadPoolExecutor=Pool, as_completed=concurrent.futures.as_completed)
        monkeypatch.setattr(t_srvprobe, "concurrent", types.SimpleNamespace(futures=futures))
        monkeypatch.setattr(t_srvprobe, "time", Time)

    def client(self, q_type, fail_query=(), fail_convert=(), query_exc=Boom, convert_exc=Boom):
        """A client whose backend pair for q_type records and answers at once."""
        events = self.events

        def query(address):
            events.append(("query", address))
            self.threads["query"].add(threading.current_thread())
            if address in fail_query:
                raise query_exc(address)
            return ("line", address)

        def convert(line):
            tag, address = line
            assert tag == "line"
            events.append(("convert", address))
            self.threads["convert"].add(threading.current_thread())
            if address in fail_convert:
                raise convert_exc(address)
            return ("record", address)

        c = Client(1.0, "utf-8", "K")
        if q_type is QT.A2S:
            c._a2s_query_server, c._a2s_toServerInfoClass = query, convert
        else:
            c._steam_query_server, c._steam_toServerInfoClass = query, convert
        return c

    def outline(self):
        """The calling thread's events in short: "P E s0 s1 c01 z ... X".

        P pool made, E entered, sN submitted, cNM... one run of conversions (sorted: within a
        group the order is that of completion), z pause, X left.
        """
        out = []
        for event in self.events:
            kind = event[0]
            if kind == "query":
                continue
            if kind == "convert":
                if out and out[-1].startswith("c"):
                    out[-1] = "c" + "".join(sorted(out[-1][1:] + str(event[1])))
                else:
                    out.append(f"c{event[1]}")
            else:
                out.append({"pool": "P", "enter": "E", "sleep": "z", "exit": "X"}.get(kind) or f"s{event[1]}")
        return " ".join(out)

    def of_kind(self, kind):
        return [e for e in self.events if e[0] == kind]


@pytest.fixture
def rec(monkeypatch):
    return Recorder(monkeypatch)


PACING = {
    "five in groups of two": (range(5), 2, {}, "P E s0 s1 c01 z s2 s3 c23 z s4 c4 X"),
    "a conversion raises": (range(5), 2, {"fail_convert": {2}}, "P E s0 s1 c01 z s2 s3 c23 z s4 c4 z X"),
    "a query raises": (range(5), 2, {"fail_query": {3}}, "P E s0 s1 c01 z s2 s3 c2 z s4 c4 z X"),
    "the last one raises": (range(3), 2, {"fail_convert": {2}}, "P E s0 s1 c01 z s2 c2 z X"),
    "groups of one": (range(3), 1, {}, "P E s0 c0 z s1 c1 z s2 c2 X"),
    "one group larger than the list": (range(3), 10, {}, "P E s0 s1 s2 c012 X"),
    "a duplicate": ([0, 0, 1], 2, {}, "P E s0 s0 c00 z s1 c1 X"),
    "empty, grouped": ([], 2, {}, "P E X"),
    "empty, ungrouped": ([], 0, {}, "P E X"),
    "ungrouped, group 0": (range(5), 0, {}, "P E s0 s1 s2 s3 s4 c01234 X"),
    "ungrouped, group -1": (range(5), -1, {}, "P E s0 s1 s2 s3 s4 c01234 X"),
    "ungrouped, one raises": (range(4), 0, {"fail_query": {1}}, "P E s0 s1 s2 s3 c023 X"),
}


@BOTH
@pytest.mark.parametrize("case", PACING)
def test_groups_pauses_and_dropped_addresses(rec, q_type, case):
    items, group, failures, outline = PACING[case]
    addresses = list(items)
    c = rec.client(q_type, **failures)
    before = alive_threads()

    result = c.query_servers(addresses, q_type, group=group)

    assert rec.outline() == outline
    assert rec.events[0] == ("pool", (), {"max_workers": 5})
    assert all(e == ("sleep", 0.1) for e in rec.of_kind("sleep"))
    # every item queried once per listing, on the workers; converted on the calling thread
    assert collections.Counter(a for _, a in rec.of_kind("query")) == collections.Counter(addresses)
    assert threading.current_thread() not in rec.threads["query"]
    assert rec.threads["convert"] <= {threading.current_thread()}
    # records in the order they were converted, the failed ones left out
    dropped = failures.get("fail_convert", set()) | failures.get("fail_query", set())
    converted = [a for _, a in rec.of_kind("convert") if a not in dropped]
    assert result == [("record", a) for a in converted]
    assert type(result) is list
    assert alive_threads() <= before


@BOTH
def test_settings_passed_on_unchanged(rec, q_type):
    interval = object()
    result = rec.client(q_type).query_servers([7, 8, 9], q_type, 3, 2, interval)
    assert rec.outline() == "P E s7 s8 c78 z s9 c9 X"
    assert rec.events[0] == ("pool", (), {"max_workers": 3})
    assert rec.of_kind("sleep") == [("sleep", interval)]
    assert sorted(result) == [("record", 7), ("record", 8), ("record", 9)]


def test_groups_come_from_the_clients_batched(rec):
    c = rec.client(QT.A2S)
    c._batched = lambda addresses, n: iter([[addresses[0]], addresses[1:]])
    assert sorted(c.query_servers([0, 1, 2], QT.A2S, group=5)) == [("record", 0), ("record", 1), ("record", 2)]
    assert rec.outline() == "P E s0 c0 z s1 s2 c12 X"


def test_any_iterable_without_grouping(rec):
    result = rec.client(QT.A2S).query_servers((a for a in range(3)), QT.A2S, group=0)
    assert sorted(result) == [("record", 0), ("record", 1), ("record", 2)]
    assert rec.outline() == "P E s0 s1 s2 c012 X"


@BOTH
def test_a_group_is_read_in_order_of_completion(q_type):
    fast_done = threading.Event()
    c = Client(1.0, "utf-8", "K")

    def query(address):
        if address == "slow":
            fast_done.wait(5.0)  # answers only once "fast" has been converted
        return address

    def convert(line):
        if line == "fast":
            fast_done.set()
        return line

    if q_type is QT.A2S:
        c._a2s_query_server, c._a2s_toServerInfoClass = query, convert
    else:
        c._steam_query_server, c._steam_toServerInfoClass = query, convert

    assert c.query_servers(["slow", "fast", "next"], q_type, group=2, interval=0) == ["fast", "slow", "next"]


def find_converters(client):
    """The live functions of the module holding `client` in their closure."""
    cells = [r for r in gc.get_referrers(client) if isinstance(r, types.CellType)]
    closures = [r for r in gc.get_referrers(*cells) if isinstance(r, tuple)]
    return [
        r for r in gc.get_referrers(*closures)
        if getattr(r, "__closure__", None) in closures and r.__module__ == "t_srvprobe"
    ]


def test_a2s_conversion_is_a_lambda_over_the_client(rec):
    c = rec.client(QT.A2S)
    seen = []

    def first(line):
        seen.append(("first", line))
        (converter,) = [f for f in find_converters(c) if not any(f is seen_before for seen_before in converters)]
        converters.append(converter)
        c._a2s_toServerInfoClass = second  # looked up again for the next line
        return "r1"

    def second(line):
        seen.append(("second", line))
        return "r2"

    converters = []
    c._a2s_toServerInfoClass = first
    assert c.query_servers([1, 2], QT.A2S, group=0) == ["r1", "r2"]
    c._a2s_toServerInfoClass = first
    c.query_servers([3], QT.A2S)

    lam, other = converters
    assert lam is not other  # made anew by each call
    assert lam.__name__ == "<lambda>"
    assert lam.__qualname__ == "t_valveServerQuery.query_servers.<locals>.<lambda>"
    assert lam.__module__ == "t_srvprobe"
    assert lam.__code__.co_freevars == ("self",)
    assert lam.__closure__[0].cell_contents is c
    assert len(inspect.signature(lam).parameters) == 1
    assert [s[0] for s in seen] == ["first", "second", "first"]
    assert {s[1][1] for s in seen[:2]} == {1, 2}


@pytest.mark.parametrize("q_type", [1, 0, None, "A2S", "SteamAPI"])
def test_unknown_query_type_before_any_work(rec, q_type):
    c = rec.client(QT.A2S)
    with pytest.raises(t_srvprobe.TavoQueryError) as raised:
        c.query_servers([("127.0.0.1", 27015)], q_type)
    assert type(raised.value) is t_srvprobe.TavoQueryError
    assert raised.value.args == ("query_type 传入错误",)
    assert rec.events == []


def _gen(n):
    yield from range(n)


# addresses, arguments of the call, of the stand-in backend, what the interpreter raises, outline
FAILURES = {
    "group None": (range(3), {"group": None}, {}, raised_by(lambda: None <= 0), "P E X"),
    "group 0.5": (range(3), {"group": 0.5}, {}, raised_by(itertools.islice, [], 0.5), "P E X"),
    "not iterable, grouped": (5, {}, {}, raised_by(iter, 5), "P E X"),
    "not iterable, ungrouped": (5, {"group": 0}, {}, raised_by(iter, 5), "P E X"),
    "a generator, grouped": (_gen, {}, {}, raised_by(len, _gen(5)), "P E s0 s1 c01 X"),
    "max_workers 0": (range(3), {"max_workers": 0}, {}, raised_by(concurrent.futures.ThreadPoolExecutor, 0), "P"),
    "conversion raises BaseException": ([0], {}, {"fail_convert": {0}, "convert_exc": Halt}, Halt(0), "P E s0 c0 X"),
    "query raises BaseException": ([0], {}, {"fail_query": {0}, "query_exc": Halt}, Halt(0), "P E s0 X"),
}


@BOTH
@pytest.mark.parametrize("case", FAILURES)
def test_failures_propagate_after_the_pool_is_shut_down(rec, q_type, case):
    addresses, kwargs, backend, expected, outline = FAILURES[case]
    if addresses is _gen:
        addresses = _gen(5)  # a fresh one for each run
    c = rec.client(q_type, **backend)
    before = alive_threads()

    with pytest.raises(type(expected)) as raised:
        c.query_servers(addresses, q_type, **kwargs)

    assert str(raised.value) == str(expected)
    assert rec.outline() == outline
    if outline != "P":
        assert rec.events[-1] == ("exit", type(expected))  # shut down, then raised
    assert alive_threads() <= before


class NoManager:
    def __init__(self, max_workers):
        self.__enter__ = self.__exit__ = lambda *args: None  # on the object: not what `with` uses


class EnterOnly(NoManager):
    def __enter__(self):
        return self


def _with(pool_class):
    with pool_class(1):
        pass


@pytest.mark.parametrize("pool_class", [NoManager, EnterOnly])
def test_pool_that_is_no_context_manager(rec, monkeypatch, pool_class):
    # a pool that is no context manager fails as the with statement words it, before any work
    expected = raised_by(_with, pool_class)
    monkeypatch.setattr(t_srvprobe.concurrent.futures, "ThreadPoolExecutor", pool_class)
    with pytest.raises(TypeError) as raised:
        rec.client(QT.A2S).query_servers([1], QT.A2S)
    assert str(raised.value) == str(expected)
    assert rec.of_kind("query") == []


def test_pool_may_swallow_the_error(rec, monkeypatch):
    # as in a with statement: an __exit__ that returns true ends the block, and the records so far are returned
    real = t_srvprobe.concurrent.futures.ThreadPoolExecutor

    class Swallowing(real):
        def __exit__(self, *exc_info):
            super().__exit__(*exc_info)
            return True

    monkeypatch.setattr(t_srvprobe.concurrent.futures, "ThreadPoolExecutor", Swallowing)
    result = rec.client(QT.A2S).query_servers(_gen(3), QT.A2S, group=2)
    assert sorted(result) == [("record", 0), ("record", 1)]


def own_pool(kind, events):
    """A pool class of the host's own, used through `with`, whose submit runs the query at once:
    without shutdown, with shutdown None, with a shutdown of its own, or a ThreadPoolExecutor."""
    if kind == "ThreadPoolExecutor":
        class Pool(concurrent.futures.ThreadPoolExecutor):
            def shutdown(self, wait=True, *, cancel_futures=False):
                events.append(("shutdown", wait, cancel_futures))
                super().shutdown(wait, cancel_futures=cancel_futures)
        return Pool

    class Own:
        def __init__(self, max_workers):
            pass

        def __enter__(self):
            return self

        def __exit__(self, exc_type, exc, tb):
            events.append(("exit", exc_type))

        def submit(self, fn, address):
            future = concurrent.futures.Future()
            future.set_result(fn(address))
            return future

    if kind == "shutdown None":
        Own.shutdown = None
    elif kind == "own shutdown":
        Own.shutdown = lambda self, **kwargs: events.append(("shutdown", kwargs["wait"], kwargs["cancel_futures"]))
    return Own


# the pool's shutdown as the call is left by an exception: queries not started yet are cancelled
# where the pool has a shutdown to do it, and the exception that left is the one raised
OWN_POOLS = {
    "no shutdown": [("exit", Halt)],
    "shutdown None": [("exit", Halt)],
    "own shutdown": [("shutdown", False, True), ("exit", Halt)],
    "ThreadPoolExecutor": [("shutdown", False, True), ("shutdown", True, False)],
}


@pytest.mark.parametrize("kind", OWN_POOLS)
@pytest.mark.parametrize("group", [0, 2])
def test_an_exception_cancels_only_where_the_pool_can(rec, monkeypatch, kind, group):
    events = []
    monkeypatch.setattr(t_srvprobe.concurrent.futures, "ThreadPoolExecutor", own_pool(kind, events))
    with pytest.raises(Halt) as raised:
        rec.client(QT.A2S, fail_convert={1}, convert_exc=Halt).query_servers([1, 2, 3], QT.A2S, group=group)
    assert raised.value.args == (1,) and raised.value.__context__ is None
    assert events == OWN_POOLS[kind]


# --- end to end -----------------------------------------------------------------------------


def test_a2s_end_to_end_over_a_local_fleet():
    fleet = A2SFleet()
    slow = fleet.add(name="Slow one", delay=0.5, challenge=False)
    fast = fleet.add(name="Fast one", player_count=3, max_players=12)
    plain = fleet.add(name="Ünïcode ☃", map_name="de_test2")
    silent = fleet.add(mode="silent")
    before = alive_threads()
    with fleet:
        c = Client(1.0, "utf-8", "K")
        result = c.query_servers([slow.address, fast.address, plain.address, silent.address], QT.A2S)
    assert alive_threads() <= before

    assert [(r.server_ip, r.server_port) for r in result][:2] == [fast.address, slow.address]
    by_port = {r.server_port: r for r in result}
    assert len(result) == 4 and set(by_port) == {s.port for s in (slow, fast, plain, silent)}
    assert (by_port[fast.port].server_name, by_port[fast.port].querystatus) == ("Fast one", True)
    assert by_port[fast.port].server_onlineplayer_count == "3"
    assert by_port[plain.port].server_name == "Ünïcode ☃"
    assert by_port[slow.port].querystatus is True
    silent_record = by_port[silent.port]
    assert (silent_record.server_ip, silent_record.querystatus, silent_record.server_name) == ("127.0.0.1", False, None)


@pytest.mark.parametrize("q_type", [QT.A2S, QT.SteamAPI], ids=["A2S", "SteamAPI"])
def test_malformed_addresses_are_dropped_as_the_backend_drops_them(q_type, monkeypatch, no_proxy):
    fleet = A2SFleet()
    one, two = fleet.add(name="one"), fleet.add(name="two")
    with fleet, WebApiServer(default=Reply.from_file("getserverlist_cs2_lodge_retake.json")) as web:
        monkeypatch.setenv("REQUESTS_CA_BUNDLE", web.ca_bundle)
        monkeypatch.setattr(t_srvprobe, "steam_web_api_base", web.base_url)
        c = Client(1.0, "utf-8", "K")
        host, port = one.address
        malformed = [[host, port], (host, str(port)), (host,)]
        if q_type is QT.A2S:
            query, convert = c._a2s_query_server, c._a2s_toServerInfoClass
        else:
            query, convert = c._steam_query_server, c._steam_toServerInfoClass
        for address in malformed:  # the backend itself has no record for any of them
            with pytest.raises((t_srvprobe.TavoQueryError, IndexError)):
                convert(query(address))

        result = c.query_servers([one.address, *malformed, two.address], q_type, group=3, interval=0)

    assert sorted((r.server_ip, r.server_port, r.querystatus) for r in result) == sorted(
        [(*one.address, True), (*two.address, True)])


def test_web_api_end_to_end(monkeypatch, no_proxy):
    two = {"response": {"servers": [
        {"name": "First", "product": "cs2", "players": 5, "max_players": 10, "map": "de_inferno", "gametype": "g"},
        {"name": "Second", "product": "cs2", "players": 1, "max_players": 2, "map": "x", "gametype": "h"},
    ]}}
    routes = {
        "127.0.0.1:27015": Reply.from_file("getserverlist_cs2_lodge_retake.json"),
        "127.0.0.1:27016": Reply.json(two),
        "127.0.0.1:27017": Reply(status=500, body="<html>oops</html>", content_type="text/html"),
    }
    with WebApiServer(routes=routes) as web:  # anything else: {"response": {}}
        monkeypatch.setenv("REQUESTS_CA_BUNDLE", web.ca_bundle)
        monkeypatch.setattr(t_srvprobe, "steam_web_api_base", web.base_url)
        c = Client(1.0, "utf-8", "K")
        addresses = [("127.0.0.1", 27015), ("localhost", 27016), ("127.0.0.1", 27017), ("127.0.0.1", 27018)]
        before = alive_threads()

        result = c.query_servers(addresses, QT.SteamAPI, max_workers=3, group=3, interval=0.05)

        assert alive_threads() <= before
        assert sorted(r.gameaddr for r in web.requests) == [f"127.0.0.1:{p}" for p in (27015, 27016, 27017, 27018)]
        assert all(r.key == "K" and r.headers["connection"] == "close" for r in web.requests)

    got = {(r.server_ip, r.server_port): r for r in result}
    assert set(got) == set(addresses)
    assert (got["127.0.0.1", 27015].server_name, got["127.0.0.1", 27015].server_maxplayer_count) == (
        "Lodge | Retake #1 | discord.gg/fVH5maz", 12)
    assert (got["localhost", 27016].server_name, got["localhost", 27016].server_onlineplayer_count) == ("First", 5)
    assert got["127.0.0.1", 27017].is_error() and got["127.0.0.1", 27018].is_error()
    assert not got["127.0.0.1", 27015].is_error()
    assert type(got["localhost", 27016].timeout) is int and got["localhost", 27016].timeout == 0
