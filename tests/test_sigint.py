"""Ctrl-C during a large batch query: a real SIGINT to a child process querying silent servers.

The child binds SILENT UDP sockets on 127.0.0.1 that never answer and queries all of them with
grouping off, WORKERS at a time, each query waiting CLIENT_TIMEOUT seconds. Left alone the batch
takes about ceil(SILENT / WORKERS) * CLIENT_TIMEOUT seconds. After a SIGINT the call must end with
KeyboardInterrupt once the queries already running have ended (queries not yet started are
cancelled), with the pool's threads joined: well within EXIT_BOUND, far less than the batch.
"""

import math
import os
import selectors
import signal
import subprocess
import sys
import time

import pytest


SILENT = 1000
WORKERS = 50
CLIENT_TIMEOUT = 1.0
SIGNAL_DELAY = 1.5  # after the child's ready line: every worker is waiting on a silent server by then
FULL_BATCH = math.ceil(SILENT / WORKERS) * CLIENT_TIMEOUT  # 20 s
# The interrupt reaches the calling thread at once or at the next finished query (within one
# client timeout); the queries then running end within one more; the rest is the interpreter's exit.
EXIT_BOUND = 2 * CLIENT_TIMEOUT + 3.0  # 5 s
READY_BOUND = 60.0

CHILD = f"""
import signal, socket, sys, threading, time
# A child started with SIGINT ignored (a background job of a non-interactive shell) would never
# see the KeyboardInterrupt this test is about.
signal.signal(signal.SIGINT, signal.default_int_handler)
import t_srvprobe
from t_srvprobe import query_type, t_valveServerQuery

sockets = []
for _ in range({SILENT}):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    sockets.append(s)
addresses = [s.getsockname() for s in sockets]
client = t_valveServerQuery({CLIENT_TIMEOUT}, "utf-8", "KEY")
print("ready", threading.active_count(), flush=True)
started = time.monotonic()
try:
    records = client.query_servers(addresses, query_type.A2S, max_workers={WORKERS}, group=0)
except KeyboardInterrupt:
    print("interrupted", round(time.monotonic() - started, 2), threading.active_count(), flush=True)
    raise
print("completed", len(records), round(time.monotonic() - started, 2), flush=True)
"""


def read_line(proc, selector, deadline):
    """The child's next output line, or None at its end or at the deadline."""
    line = b""
    while not line.endswith(b"\n"):
        remaining = deadline - time.monotonic()
        if remaining <= 0 or not selector.select(remaining):
            return None
        chunk = os.read(proc.stdout.fileno(), 1)
        if not chunk:
            return None
        line += chunk
    return line.decode().strip()


def seconds_to_exit(proc, what):
    """Seconds until the child ends, from now (just after `what` was delivered)."""
    sent = time.monotonic()
    try:
        proc.wait(timeout=EXIT_BOUND)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the child still ran {EXIT_BOUND:.0f} s after {what} (the whole batch takes about "
                    f"{FULL_BATCH:.0f} s): queries not yet started were not cancelled")
    return time.monotonic() - sent


@pytest.mark.skipif(sys.platform == "win32", reason=(
    "Windows has no signal to send to one process (a Ctrl-C event goes to a whole console): "
    "the Windows test below delivers it as Windows' C runtime does"))
def test_ctrl_c_ends_a_batch_query_promptly_and_joins_the_pool():
    proc = subprocess.Popen([sys.executable, "-c", CHILD], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p)))
    try:
        with selectors.DefaultSelector() as selector:
            selector.register(proc.stdout, selectors.EVENT_READ)
            ready = read_line(proc, selector, time.monotonic() + READY_BOUND)
            assert ready is not None and ready.startswith("ready"), ready
            threads_before = int(ready.split()[1])
            time.sleep(SIGNAL_DELAY)
            assert proc.poll() is None, "the child ended before the signal"
            proc.send_signal(signal.SIGINT)
            exit_after = seconds_to_exit(proc, "SIGINT")
            report = read_line(proc, selector, time.monotonic() + 5.0)
        stderr = proc.stderr.read().decode()
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait(timeout=10)
        proc.stdout.close()
        proc.stderr.close()

    assert report is not None and report.startswith("interrupted"), (report, stderr)
    _, in_call, threads_after = report.split()
    assert proc.returncode == -signal.SIGINT and "KeyboardInterrupt" in stderr, (proc.returncode, stderr)
    # the pool's worker threads were joined before the exception left query_servers
    assert int(threads_after) == threads_before, report
    assert exit_after < EXIT_BOUND and float(in_call) < SIGNAL_DELAY + EXIT_BOUND, (exit_after, report)


# On Windows a console's Ctrl-C reaches a process as its C runtime's SIGINT handler, called on a
# thread of its own: the child does just that when the test tells it to (a line on its stdin).
WINDOWS_CHILD = CHILD.replace('print("ready"', (
    "def ctrl_c():\n"
    "    sys.stdin.readline()\n"
    "    signal.raise_signal(signal.SIGINT)\n"
    "threading.Thread(target=ctrl_c, daemon=True).start()\n"
    'print("ready"'), 1)
STATUS_CONTROL_C_EXIT = 0xC000013A  # the exit status of a process ended by KeyboardInterrupt


@pytest.mark.skipif(sys.platform != "win32", reason="Windows' form of Ctrl-C; POSIX sends SIGINT (the test above)")
def test_ctrl_c_on_windows_ends_a_batch_query_promptly_and_joins_the_pool():
    import queue
    import threading

    proc = subprocess.Popen([sys.executable, "-c", WINDOWS_CHILD], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE,
                            env=dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p)))
    lines = queue.Queue()
    reader = threading.Thread(target=lambda: [lines.put(line.decode().strip()) for line in proc.stdout])
    reader.start()
    try:
        ready = lines.get(timeout=READY_BOUND)
        assert ready.startswith("ready"), ready
        threads_before = int(ready.split()[1])
        time.sleep(SIGNAL_DELAY)
        assert proc.poll() is None, "the child ended before the Ctrl-C"
        proc.stdin.write(b"\n")
        proc.stdin.flush()
        exit_after = seconds_to_exit(proc, "Ctrl-C")
        reader.join(5)
        report = lines.get(timeout=1) if not lines.empty() else None
        stderr = proc.stderr.read().decode()
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait(timeout=10)
        reader.join(10)
        for pipe in (proc.stdin, proc.stdout, proc.stderr):
            pipe.close()

    assert report is not None and report.startswith("interrupted"), (report, stderr)
    _, in_call, threads_after = report.split()
    assert proc.returncode == STATUS_CONTROL_C_EXIT and "KeyboardInterrupt" in stderr, (proc.returncode, stderr)
    # the pool's worker threads were joined; the thread that delivered the Ctrl-C has ended
    assert int(threads_after) == threads_before - 1, report
    assert exit_after < EXIT_BOUND and float(in_call) < SIGNAL_DELAY + EXIT_BOUND, (exit_after, report)
