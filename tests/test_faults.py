"""Faults a host can cause, each injected into a child process (tests/fault_host.py):

- the host exits while daemon threads are inside the modules;
- an allocation fails during a module's import or inside a call (_testcapi.set_nomemory);
- host code reaches into the modules' objects (a closure cell, a generator's state).

The process must survive each of them, and what the host sees must be what the same code
written in Python gives: a clean exit, a MemoryError (or the clean result), a NameError.

T_FAULTS_SCALE (default 1) multiplies the number of runs, sweep points and time budgets."""

import errno
import json
import os
import signal
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

from tests.fixtures.a2s_server import A2SFleet

HOST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fault_host.py")
SCALE = float(os.environ.get("T_FAULTS_SCALE", "1"))

# getProjectPath(source): the module counts as packaged (it binds __compiled__); a host that says
# otherwise gets the search of the source tree, with its per-call closure
PATHKIT = ["getProjectPath", "getProjectPath(source)", "isEntryPoint", "get_temp_path", "print_file_tree",
           "get_real_exe_dir", "copy_file_to", "is_dir_exists", "is_file_exists", "is_nuitka_packaged",
           "is_pyinstaller_packaged", "is_executable"]
SRVPROBE = ["server_info", "str(record)", "is_error", "resolve_domain_to_ip", "_a2s_toServerInfoClass",
            "_steam_toServerInfoClass", "_a2s_query_server", "query_servers"]
CALLS = ["tprint"] + PATHKIT + SRVPROBE

try:
    import _testcapi
    HAVE_NOMEMORY = hasattr(_testcapi, "set_nomemory") and hasattr(os, "fork")
except ImportError:
    HAVE_NOMEMORY = False
needs_nomemory = pytest.mark.skipif(
    not HAVE_NOMEMORY,
    reason="the allocation-failure sweeps need _testcapi.set_nomemory (CPython's test module, left out of "
           "some builds) and os.fork (a child per failed allocation, so that a crash names its allocation)")


def start_host(args):
    # In the sanitizer run (scripts/sanitize.sh), starting the interpreter from one of the sweeps'
    # two threads twice failed in the child's execve with EFAULT ("Bad address"): the helper never
    # ran, and no check was made. That failure alone is tried again; the cause is not known.
    for attempt in range(3):
        try:
            return subprocess.Popen([sys.executable, HOST, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    text=True, encoding="utf-8", errors="replace")
        except OSError as e:
            if e.errno != errno.EFAULT or attempt == 2:
                raise


def finish_host(proc, timeout):
    """(return code or signal name, stdout, stderr) of fault_host.py; killed on time-out."""
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        return f"killed after {timeout} s", out, err
    rc = proc.returncode
    return (signal.Signals(-rc).name if rc < 0 else rc), out, err


def run_host(args, timeout):
    return finish_host(start_host(args), timeout)


# --- exit with busy daemon threads ----------------------------------------------------------------

RUNS = max(1, round(5 * SCALE))
THREADS = 3


@pytest.mark.parametrize("case", CALLS)
def test_exit_with_daemon_threads_inside_the_call(case, tmp_path):
    # Daemon threads loop over the call (print output to os.devnull); the main thread returns and
    # the interpreter finalises while they are inside it. Runs at once, each leaving at its own moment.
    procs = []
    for i in range(RUNS):
        workdir = tmp_path / str(i)
        workdir.mkdir()
        procs.append(start_host(["daemon", case, str(THREADS), str(0.02 + 0.04 * i), str(workdir)]))
    results = [finish_host(proc, 60) for proc in procs]
    bad = [(rc, out.strip(), err.strip()[-300:]) for rc, out, err in results
           if rc != 0 or "FATAL" in err or "Fatal Python error" in err or "Segmentation" in err]
    assert not bad, f"{len(bad)} of {RUNS} exits failed (return code, stdout, stderr tail):\n" + \
        "\n".join(map(repr, bad))


# --- allocation failure ---------------------------------------------------------------------------

# (case, most points swept) for the calls; the batch query runs a thread pool, whose own
# allocations make it the longest sweep by far
NOMEM_CALLS = [(c, 400) for c in CALLS if c != "query_servers"] + [("client", 400), ("_batched", 400),
                                                                   ("query_servers", 80)]
IMPORT_BUDGET = 40 * SCALE
CALL_BUDGET = {"query_servers": 12 * SCALE}


SANITIZED = bool(os.environ.get("T_BUILD_UNDER_TEST"))  # (set by scripts/sanitize.sh)


def skip_where_the_sanitizers_hide_the_site(res):
    """The sanitizer run stops a child at the first memory error it sees, and gdb then names no
    failed allocation. Where the running interpreter has a fault that only that name tells apart
    (3.13.0's setdefault and class setattr faults), such a crash cannot be told from one of ours:
    the sweep is skipped here, and counts in the plain run of the same interpreter."""
    if SANITIZED and res["failures"] and any(f in res["faults"] for f in ("setdefault", "class setattr")) and all(
            f["verdict"].startswith("crash") and not f.get("failed allocation in") for f in res["failures"]):
        pytest.skip("under the sanitizers a crash at this interpreter's own allocation faults names no failed "
                    "allocation (the plain run of this interpreter sweeps it): " + summary(res).splitlines()[-1])


def summary(res):
    failures = res["failures"]
    lines = [f"allocations {res['allocations']}, tried {res['tried']} in steps of {res['step']} "
             f"({'complete' if res['complete'] else 'stopped by the time budget at N=%d' % res['last_n']})",
             "outcomes: " + json.dumps(res["outcomes"], ensure_ascii=False, indent=1),
             "the interpreter's own faults shown here: " + json.dumps(res["faults"], ensure_ascii=False, indent=1)]
    lines += [f"  N={f['n']}: {f['verdict']}" + (f" (the failed allocation: {' < '.join(f['failed allocation in'])})"
                                               if f.get("failed allocation in") else "") for f in failures[:15]]
    if len(failures) > 15:
        lines.append(f"  ... {len(failures) - 15} more")
    return "\n".join(lines)


@pytest.fixture(scope="module")
def a2s_addresses():
    fleet = A2SFleet()
    for i in range(2):
        fleet.add(name=f"Faults #{i}", player_count=i)
    with fleet:
        yield fleet.addresses


@pytest.fixture(scope="module")
def sweeps(request, a2s_addresses, tmp_path_factory):
    """The sweeps of the selected tests, started together (two at a time) when the first is asked
    for: {key: future of the sweep's JSON summary}."""
    jobs = {}
    points = dict(NOMEM_CALLS)
    for item in request.session.items:
        if item.module is not request.module:
            continue
        test, _, key = item.name.partition("[")
        key = key[:-1]
        if test == "test_import_under_allocation_failure":
            jobs[key] = ["import", key, str(int(3000 * SCALE)), str(IMPORT_BUDGET)]
        elif test == "test_call_under_allocation_failure":
            case = key
            budget = CALL_BUDGET.get(case, 20 * SCALE)
            jobs[case] = ["call", case, str(int(points[case] * SCALE)), str(budget),
                          str(tmp_path_factory.mktemp("calls")), json.dumps(a2s_addresses)]

    def run(args):
        rc, out, err = run_host(["sweep", *args], timeout=float(args[3]) + 120)
        assert rc == 0, f"the sweep itself failed ({rc}):\n{err[-3000:]}"
        return json.loads(out)

    with ThreadPoolExecutor(max_workers=2) as pool:
        yield {key: pool.submit(run, args) for key, args in jobs.items()}
        pool.shutdown(cancel_futures=True)


@needs_nomemory
@pytest.mark.parametrize("module", ["t_trace", "t_pathkit", "t_srvprobe"])
def test_import_under_allocation_failure(module, sweeps):
    # Allocation N of the module's own initialisation fails (its dependencies are imported
    # before), in a forked child per N, for every N up to the count of a clean import. Each import
    # either succeeds with a module identical to a clean one (names in order; each function's
    # qualname, signature and code file) or raises MemoryError and leaves no half-made module in
    # sys.modules; then a retried import gives a module identical to a clean one.
    res = sweeps[module].result(timeout=30 * 60)
    assert "error" not in res["clean"] and "crash" not in res["clean"], res["clean"]
    skip_where_the_sanitizers_hide_the_site(res)
    assert not res["failures"], summary(res)


@needs_nomemory
@pytest.mark.parametrize("case,points", NOMEM_CALLS, ids=[c for c, _ in NOMEM_CALLS])
def test_call_under_allocation_failure(case, points, sweeps):
    # The module is imported clean; allocation N of one representative call fails, in a forked
    # child per N. The call gives its clean result, or raises MemoryError, or gives what the same
    # code written in Python gives when an allocation fails inside it (a handler of the function's
    # own turning the failure into a value); a clean call afterwards gives the clean result.
    res = sweeps[case].result(timeout=30 * 60)
    assert res["clean"].get("kind") == "ok", res["clean"]
    skip_where_the_sanitizers_hide_the_site(res)
    assert not res["failures"], summary(res)


# --- reaching into the modules' objects -----------------------------------------------------------

REACH = [
    # query_servers' A2S conversion function, found through gc.get_objects() from the query
    # function while the batch runs, gets its closure cell emptied; then it is called
    "lambda",
    # getProjectPath's is_project_dir, found from os.path.exists while it runs, likewise
    "closure",
] + [
    # a _batched generator: each list (dict) that gc.get_referents(gen) shows is cleared, filled
    # with None, reversed or appended to; before the first item, between items, or from inside
    # the iteration (the host iterable's __next__)
    f"batched:{how}:{when}"
    for how, when in [("clear", "created"), ("clear", "suspended"), ("None", "suspended"),
                      ("reverse", "suspended"), ("append", "suspended"), ("clear", "running"),
                      ("None", "running")]
]


@pytest.mark.parametrize("case", REACH)
def test_reaching_into_objects_acts_as_python(case):
    outcomes = {}
    for side in ("python", "native"):
        rc, out, err = run_host(["reach", case, side], timeout=60)
        outcomes[side] = json.loads(out) if rc == 0 and out.strip() else f"died: {rc} {err.strip()[-300:]}"
    assert "setup" not in outcomes["python"], outcomes["python"]
    assert outcomes["native"] == outcomes["python"]
