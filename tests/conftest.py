import os
import sys
import tempfile

import pytest
import requests.adapters


def _wine_version():
    """Wine's version when this interpreter runs under Wine, else None."""
    if os.name != "nt":
        return None
    try:
        import ctypes
        get = ctypes.WinDLL("ntdll").wine_get_version
    except (ImportError, OSError, AttributeError):
        return None
    get.restype = ctypes.c_char_p
    return get().decode()


WINE = _wine_version()
HERE = f"Wine {WINE}" if WINE else sys.platform


def import_test_module():
    """The test-only module _t_rtcheck, which is never installed; skips the calling test file where
    it cannot be found (`pip install .` then pytest). A module that is found but fails to load is
    an error, not a skip."""
    try:
        import _t_rtcheck
    except ModuleNotFoundError as exc:
        if exc.name != "_t_rtcheck":
            raise
        pytest.skip("needs the test-only module _t_rtcheck, which is never installed: run the tests with "
                    "`bash scripts/test.sh`, which builds it into build/test-module/ and puts it on the "
                    "tests' path (docs/development.md, 'The test-only module')", allow_module_level=True)
    return _t_rtcheck


def _probe(make):
    """Runs make(scratch_dir) once; returns why it failed, or None where it worked."""
    with tempfile.TemporaryDirectory() as scratch:
        try:
            return make(scratch)
        except OSError as exc:
            return f"{exc.__class__.__name__}: {exc.strerror or exc}"
        except (NotImplementedError, UnicodeError) as exc:
            return f"{exc.__class__.__name__}: {exc}"


def _symlink_limit(scratch):
    target, link = os.path.join(scratch, "target"), os.path.join(scratch, "link")
    open(target, "w").close()
    os.symlink(target, link)
    if not (os.path.isfile(link) and os.path.samefile(link, target)):
        return "a link made here does not resolve: stat does not follow it"
    return None


def _undecodable_name():
    """A file name that is not valid UTF-8 text: a byte 0xff on POSIX (a lone surrogate once
    decoded); on Windows, whose names are UTF-16, the lone surrogate itself."""
    return "mods\udcff" if os.name == "nt" else os.fsdecode(b"mods\xff")


def _undecodable_limit(scratch):
    os.mkdir(os.path.join(scratch, _undecodable_name()))
    return None if os.listdir(scratch) == [_undecodable_name()] else "the name is not kept as given"


def _hang_up_limit(scratch):
    # a thread reading a connection, woken by a shutdown of that connection on this side
    import socket
    import threading
    with socket.create_server(("127.0.0.1", 0)) as server, \
            socket.create_connection(server.getsockname(), timeout=10) as peer:
        conn, _ = server.accept()
        with conn:
            conn.settimeout(10)
            reader = threading.Thread(target=lambda: _recv_quietly(conn))
            reader.start()
            threading.Event().wait(0.2)
            socket.socket.shutdown(conn, socket.SHUT_RDWR)
            reader.join(2)
            woken = not reader.is_alive()
            peer.close()  # wakes it where the shutdown did not
            reader.join(10)
    return None if woken else "a shutdown of a connection does not wake the thread reading it"


def _recv_quietly(conn):
    try:
        conn.recv(1)
    except OSError:
        pass


_limits = {}


def _limit(name, probe):
    if name not in _limits:
        _limits[name] = _probe(probe)
    return _limits[name]


@pytest.fixture
def symlinks():
    """Skips where symbolic links cannot be made, or do not resolve once made (Wine 8.0 makes
    them, but nothing follows them)."""
    why = _limit("symlinks", _symlink_limit)
    if why:
        pytest.skip(f"no working symbolic links under {HERE} ({why})")


@pytest.fixture
def undecodable_name():
    """A directory name that is not valid UTF-8 text; skips where the file system cannot hold one
    (Wine keeps Windows names as UTF-8 on the Linux file system)."""
    why = _limit("undecodable", _undecodable_limit)
    if why:
        pytest.skip(f"no file names that are not UTF-8 text under {HERE} ({why})")
    return _undecodable_name()


@pytest.fixture
def hang_up():
    """Skips where a server cannot hang up a connection that a thread of its own is reading
    (Wine 8.0: shutdown() does not wake it)."""
    why = _limit("hang_up", _hang_up_limit)
    if why:
        pytest.skip(f"no hang-up of a connection being read under {HERE} ({why})")


@pytest.fixture(autouse=True)
def _restore_requests_retries():
    # Every query client sets requests.adapters.DEFAULT_RETRIES for the whole process; keep one
    # test's clients from changing how requests behaves in the next test.
    saved = requests.adapters.DEFAULT_RETRIES
    yield
    requests.adapters.DEFAULT_RETRIES = saved


@pytest.fixture
def no_proxy(monkeypatch):
    # A proxy from the environment must never see the loopback traffic.
    for name in ("no_proxy", "NO_PROXY"):
        monkeypatch.setenv(name, "127.0.0.1,localhost")
