"""Reference-leak check for the native modules, run on a debug interpreter.

Every public callable and method is called on its success path and on its error paths: first
in warm-up rounds (caches, interned strings, lazily made types settle), then in counted
rounds, comparing sys.gettotalrefcount() before and after. A case leaks when every one of
the repeated counts grows. Prints a table; exits 1 if any case leaks.

    python3.11-dbg tools/leakcheck.py [module ...]   (scripts/leakcheck.sh builds and runs it)
"""

from __future__ import annotations

import contextlib
import gc
import io
import os
import sys
import tempfile

WARMUP = 30
ROUNDS = 200
REPEATS = 3


def expect(exc_type, fn, *args, **kwargs):
    """Call fn and swallow exactly the expected exception (anything else is a fault)."""
    try:
        fn(*args, **kwargs)
    except exc_type:
        return
    raise AssertionError(f"{fn!r} did not raise {exc_type.__name__}")


# --- t_srvprobe -------------------------------------------------------------------------

def srvprobe_cases():
    import t_srvprobe as m

    C = m.t_valveServerQuery
    client = C(0.5, "utf-8", "KEY")

    class FakeInfo:
        def __repr__(self):
            return ("SourceInfo(protocol=17, server_name=\"O'Brien\", map_name='de_dust2', folder='x', "
                    "game='G', app_id=730, player_count=3, max_players=16, bot_count=0, ping=0.0123)")

    class FakeA2S:
        fail = False

        def info(self, address, timeout, encoding):
            if self.fail:
                raise TimeoutError("timed out")
            return FakeInfo()

    class FakeReply:
        text = '{"response": {"servers": [{"name": "n", "product": "p", "players": 1, "max_players": 2, "map": "m", "gametype": "g"}]}}'

        def close(self):
            pass

    class FakeSession:
        fail = False

        def get(self, url, headers, verify, timeout):
            if self.fail:
                raise ConnectionError(f"cannot reach {url}")
            return FakeReply()

    good = FakeA2S()
    bad = FakeA2S()
    bad.fail = True
    session = FakeSession()
    failing_session = FakeSession()
    failing_session.fail = True
    a2s_line = "Server: ('1.2.3.4', 27015), Info: " + repr(FakeInfo())
    steam_line = "Server: ('1.2.3.4', 27015), Info: " + FakeReply.text.replace('"', "'")
    error_line = "Server: ('1.2.3.4', 27015), Error: timed out"

    def with_a2s(fake, fn):
        def run():
            saved = m.a2s
            m.a2s = fake
            try:
                fn()
            finally:
                m.a2s = saved
        return run

    def with_session(fake, fn):
        def run():
            saved = client.session
            client.session = fake
            try:
                fn()
            finally:
                client.session = saved
        return run

    record = C.server_info("10.0.0.5", 700, "n", 1, 2, "m", "g", 3)
    bad_record = C.server_info(None, 700)
    addresses = [("127.0.0.1", p) for p in range(5)]

    class Boom:
        def __bool__(self):
            raise ValueError("no truth")

    quiet = time_stand_in(m)
    return [
        ("server_info()", lambda: C.server_info("10.0.0.5", 700)),
        ("server_info() bad call", lambda: expect(TypeError, C.server_info, 1)),
        ("str(record)", lambda: str(record)),
        ("str(record) non-str", lambda: expect(TypeError, str, bad_record)),
        ("is_error()", lambda: record.is_error()),
        ("is_error() raising", lambda: expect(ValueError, C.server_info("a", 1, querystatus=Boom()).is_error)),
        ("client()", lambda: C(1.0, "utf-8", "KEY")),
        ("resolve_domain_to_ip", lambda: client.resolve_domain_to_ip("127.0.0.1:27015")),
        ("resolve_domain_to_ip ValueError", lambda: expect(ValueError, client.resolve_domain_to_ip, "::1")),
        ("resolve_domain_to_ip TypeError", lambda: expect(TypeError, client.resolve_domain_to_ip, 5)),
        ("_a2s_query_server ok", with_a2s(good, lambda: client._a2s_query_server(("1.2.3.4", 27015)))),
        ("_a2s_query_server failing", with_a2s(bad, lambda: client._a2s_query_server(("1.2.3.4", 27015)))),
        ("_a2s_toServerInfoClass ok", lambda: client._a2s_toServerInfoClass(a2s_line)),
        ("_a2s_toServerInfoClass error line", lambda: client._a2s_toServerInfoClass(error_line)),
        ("_a2s_toServerInfoClass no address", lambda: expect(m.TavoQueryError, client._a2s_toServerInfoClass, "x")),
        ("_a2s_toServerInfoClass None", lambda: expect(TypeError, client._a2s_toServerInfoClass, None)),
        ("_steam_query_server ok", with_session(session, lambda: client._steam_query_server(("127.0.0.1", 27015)))),
        ("_steam_query_server failing",
         with_session(failing_session, lambda: client._steam_query_server(("127.0.0.1", 27015)))),
        ("_steam_toServerInfoClass ok", lambda: client._steam_toServerInfoClass(steam_line)),
        ("_steam_toServerInfoClass error line", lambda: client._steam_toServerInfoClass(error_line)),
        ("_batched", lambda: list(client._batched(range(7), 3))),
        ("_batched ValueError", lambda: expect(ValueError, list, client._batched(range(7), -1))),
        ("query_servers A2S", with_a2s(good, lambda: quiet(client.query_servers, addresses, m.query_type.A2S))),
        ("query_servers A2S ungrouped",
         with_a2s(good, lambda: quiet(client.query_servers, addresses, m.query_type.A2S, group=0))),
        ("query_servers SteamAPI",
         with_session(session, lambda: quiet(client.query_servers, addresses, m.query_type.SteamAPI))),
        ("query_servers bad q_type", lambda: expect(m.TavoQueryError, client.query_servers, addresses, 1)),
        ("query_servers group None",
         lambda: expect(TypeError, client.query_servers, addresses, m.query_type.A2S, group=None)),
    ]


def time_stand_in(m):
    """Run query_servers with the module's `time` replaced by one whose sleep returns at once."""
    class NoSleep:
        @staticmethod
        def sleep(seconds):
            pass

    def run(fn, *args, **kwargs):
        saved = m.time
        m.time = NoSleep
        try:
            return fn(*args, **kwargs)
        finally:
            m.time = saved
    return run


# --- t_pathkit --------------------------------------------------------------------------

def source_branch(p, fn):
    """Run fn with the module's packaging test rebound, so getProjectPath searches for markers."""
    def run():
        saved = p.is_nuitka_packaged
        p.is_nuitka_packaged = lambda: False
        try:
            fn()
        finally:
            p.is_nuitka_packaged = saved
    return run


def pathkit_cases(tmp):
    import t_pathkit as p

    src = os.path.join(tmp, "src.txt")
    with open(src, "w") as f:
        f.write("x")
    dst = os.path.join(tmp, "dst.txt")
    with open(dst, "w") as f:
        f.write("y")
    sink = io.StringIO()

    def printed(fn, *args):
        def run():
            with contextlib.redirect_stdout(sink):
                fn(*args)
            sink.seek(0)
            sink.truncate()
        return run

    return [
        ("is_nuitka_packaged", p.is_nuitka_packaged),
        ("is_pyinstaller_packaged", p.is_pyinstaller_packaged),
        ("is_executable", p.is_executable),
        ("isEntryPoint", p.isEntryPoint),
        ("get_real_exe_dir", lambda: p.get_real_exe_dir()),
        ("get_temp_path", lambda: p.get_temp_path("a/b")),
        ("get_temp_path RuntimeError", lambda: expect(RuntimeError, p.get_temp_path, None)),
        ("getProjectPath packaged", lambda: p.getProjectPath(0)),
        ("getProjectPath ValueError", lambda: expect(ValueError, p.getProjectPath, -1)),
        ("getProjectPath source", source_branch(p, lambda: p.getProjectPath(1, p.Auto_Mode.highest))),
        ("getProjectPath source AttributeError", source_branch(p, lambda: expect(AttributeError, p.getProjectPath, 0, 2))),
        ("copy_file_to existing", lambda: p.copy_file_to(src, dst)),
        ("copy_file_to cover", lambda: p.copy_file_to(src, dst, cover=True)),
        ("copy_file_to ValueError", lambda: expect(ValueError, p.copy_file_to, tmp, dst)),
        ("copy_file_to FileNotFoundError",
         lambda: expect(FileNotFoundError, p.copy_file_to, src + ".missing", dst + ".new")),
        ("print_file_tree", printed(p.print_file_tree, tmp)),
        ("is_dir_exists", lambda: p.is_dir_exists(tmp)),
        ("is_file_exists", lambda: p.is_file_exists(src)),
    ]


# --- t_trace ----------------------------------------------------------------------------

def trace_cases():
    import t_trace

    sink = io.StringIO()

    def quiet(**kwargs):
        def run():
            with contextlib.redirect_stdout(sink):
                t_trace.tprint("a", 1, **kwargs)
            sink.seek(0)
            sink.truncate()
        return run

    class Boom:
        def __bool__(self):
            raise ValueError("no truth")

    return [
        ("tprint", quiet()),
        ("tprint detailed", quiet(isp_details=True)),
        ("tprint bad keyword", lambda: expect(TypeError, t_trace.tprint, bad=1)),
        ("tprint bad sep", lambda: expect(TypeError, quiet(sep=3))),
        ("tprint raising truth", lambda: expect(ValueError, t_trace.tprint, isp_details=Boom())),
    ]


# --- the check --------------------------------------------------------------------------

def measure(fn):
    for _ in range(WARMUP):
        fn()
    deltas = []
    for _ in range(REPEATS):
        gc.collect()
        before = sys.gettotalrefcount()
        for _ in range(ROUNDS):
            fn()
        gc.collect()
        deltas.append(sys.gettotalrefcount() - before)
    return deltas


def main():
    if not hasattr(sys, "gettotalrefcount"):
        sys.exit("run this on a debug interpreter (python3.11-dbg): sys.gettotalrefcount is missing")
    wanted = sys.argv[1:] or ["t_srvprobe", "t_pathkit", "t_trace"]
    with tempfile.TemporaryDirectory() as tmp:
        makers = {"t_srvprobe": srvprobe_cases, "t_pathkit": lambda: pathkit_cases(tmp), "t_trace": trace_cases}
        cases = [(module, case) for module in wanted for case in makers[module]()]
        # the counting loop itself moves the total a little: measure it with a call that does nothing
        baseline = measure(lambda: None)
        print(f"{'module':<11} {'case':<40} {'refs per call':>14}  deltas over {ROUNDS} calls, less {baseline}")
        leaks = 0
        for module, (name, fn) in cases:
            deltas = [d - b for d, b in zip(measure(fn), baseline)]
            leaked = all(d > 0 for d in deltas)
            leaks += leaked
            per_call = min(deltas) / ROUNDS if leaked else 0
            print(f"{module:<11} {name:<40} {per_call:>14.2f}  {deltas}{'  LEAK' if leaked else ''}")
    print(f"\n{len(cases)} cases, {leaks} leaking")
    sys.exit(1 if leaks else 0)


if __name__ == "__main__":
    main()
