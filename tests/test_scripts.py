"""How the scripts choose their interpreter on a fresh checkout (scripts/_python.sh): a first run
stopped by Ctrl-C while it makes .venv, and an externally managed interpreter (PEP 668) given as
PYTHON.

Each test copies scripts/ into a temporary project with no .venv and runs the scripts there, with
python3.X on PATH (this interpreter's version) being the interpreter this one was made from; a test makes one or two virtual
environments inside its temporary directory (a few seconds each) and installs nothing anywhere
else.
"""

import os
import shutil
import signal
import subprocess
import sys
import sysconfig
import threading
import time
from pathlib import Path

import pytest

SCRIPTS = Path(__file__).resolve().parent.parent / "scripts"
pytestmark = [
    pytest.mark.skipif(sys.platform == "win32", reason="bash scripts and a POSIX SIGINT"),
    pytest.mark.skipif(not (SCRIPTS / "_python.sh").is_file() or not (SCRIPTS.parent / "pyproject.toml").is_file(),
                       reason="no scripts/ and pyproject.toml beside the tests"),
    pytest.mark.skipif(shutil.which("bash") is None, reason="no bash"),
]
BASE = os.path.realpath(sys._base_executable)  # not a virtual environment's interpreter
BASE_NAME = "python%d.%d" % sys.version_info[:2]  # the name the scripts look for it by
# What the scripts do first: choose the interpreter. Prints it, and whether its pip runs.
PROBE = 'source scripts/_python.sh && t_use_python && echo "PY=$PY" && "$PY" -m pip --version >/dev/null && echo "pip runs"'


@pytest.fixture
def project(tmp_path):
    """(project root holding a copy of scripts/, environment for the scripts)."""
    root = tmp_path / "project"
    shutil.copytree(SCRIPTS, root / "scripts")
    shutil.copy2(SCRIPTS.parent / "pyproject.toml", root)  # the interpreters the package admits
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / BASE_NAME).symlink_to(BASE)
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHON", "VIRTUAL_ENV", "PYTHONPATH", "PYTHONHOME", "PYTHONMALLOC", "LD_PRELOAD")}
    env["PATH"] = f"{bin_dir}{os.pathsep}{env.get('PATH', '')}"
    return root, env


def probe(root, env):
    return subprocess.run(["bash", "-c", PROBE], cwd=root, env=env, capture_output=True, text=True, timeout=180)


def running_processes():
    """{pid: (parent pid, command line)} of every process still running (those that have exited and
    wait to be reaped left out), from /proc."""
    found = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat", "rb") as f:
                state, parent = f.read().rsplit(b")", 1)[1].split()[:2]
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                command = f.read().replace(b"\0", b" ").decode(errors="replace")
        except (OSError, ValueError):
            continue
        if state not in (b"Z", b"X"):
            found[int(pid)] = (int(parent), command)
    return found


def started_in(root):
    """The running processes whose command line names the project root."""
    return {pid: command for pid, (_, command) in running_processes().items() if str(root) in command}


HOLD = 1.0  # seconds for which ensurepip and its pip are held stopped after the Ctrl-C


def venv_made(venv):
    """Once .venv's interpreter is there: nothing to hold."""
    return set() if (venv / "bin" / "python").exists() else None


def ensurepip_child_runs(venv):
    """Once the pip that ensurepip has started runs (ensurepip runs with .venv's interpreter, under
    python -m venv, and starts pip with it): the processes of .venv's interpreter, to be held."""
    processes = running_processes()
    ours = {pid for pid, (_, command) in processes.items() if command.startswith(str(venv / "bin") + os.sep)}
    return ours if any(processes[pid][0] in ours for pid in ours) else None


def resume(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGCONT)
        except ProcessLookupError:
            pass


@pytest.mark.skipif(not os.path.isdir("/proc/self"), reason="the processes are read from /proc")
@pytest.mark.parametrize("moment", [venv_made, ensurepip_child_runs], ids=["venv-interpreter-made", "ensurepip-child"])
def test_ctrl_c_while_the_first_run_makes_the_venv_leaves_nothing_broken(project, moment):
    root, env = project
    venv = root / ".venv"
    # A terminal's Ctrl-C: SIGINT to the whole foreground process group (bash, python -m venv and
    # the pip it runs), with SIGINT's default action whatever this process inherited.
    first = subprocess.Popen(["bash", "scripts/demo.sh"], cwd=root, env=env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True, start_new_session=True,
                             preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    held = None
    try:
        deadline = time.monotonic() + 60
        while (held := moment(venv)) is None and first.poll() is None and time.monotonic() < deadline:
            time.sleep(0.005)
        assert held is not None, f"the first run ended, or ran 60 s, before {moment.__name__}"
        # ensurepip and its pip slow to end, as on a busy machine: python -m venv waits a quarter
        # of a second for its child after a Ctrl-C, then exits, and its child's pip goes on
        for pid in held:
            os.kill(pid, signal.SIGSTOP)
        os.killpg(first.pid, signal.SIGINT)
        threading.Timer(HOLD, resume, [held]).start()
        _, stderr = first.communicate(timeout=60)
        # the run has ended only once every process it started to make .venv has ended
        left = started_in(root)
    finally:
        if first.poll() is None:
            os.killpg(first.pid, signal.SIGKILL)
            first.wait()
        for pid in started_in(root):
            os.kill(pid, signal.SIGKILL)
        resume(held or ())
    assert left == {}, left
    assert "creating the virtual environment .venv" in stderr
    assert first.returncode != 0, stderr  # stopped while pip was being put into .venv
    assert not (venv / "bin" / "activate").exists()  # venv writes it last

    second = probe(root, env)
    assert second.returncode == 0 and "pip runs" in second.stdout, (second.stdout, second.stderr)
    assert f"PY={venv}/bin/python" in second.stdout
    assert ".venv was left half-made" in second.stderr
    assert (venv / "bin" / "activate").exists()

    third = probe(root, env)  # complete now: used as it is
    assert third.returncode == 0 and "pip runs" in third.stdout
    assert third.stderr == ""


def interpreter_copy(where, managed):
    """A copy of BASE with a standard-library folder of its own that holds EXTERNALLY-MANAGED when
    `managed`, and never otherwise (Debian's own interpreter, BASE there, holds one): its executable
    beside a folder of links to BASE's standard library, with an empty site-packages of its own."""
    stdlib = Path(sysconfig.get_path("stdlib"))  # the base's, also from a virtual environment
    lib = where / "lib" / stdlib.name
    lib.mkdir(parents=True)
    for entry in stdlib.iterdir():
        if entry.name not in ("site-packages", "dist-packages", "EXTERNALLY-MANAGED"):
            (lib / entry.name).symlink_to(entry)
    (lib / "site-packages").mkdir()
    if managed:
        (lib / "EXTERNALLY-MANAGED").write_text("[externally-managed]\nError=made by tests/test_scripts.py\n")
    (where / "bin").mkdir()
    python = where / "bin" / BASE_NAME
    shutil.copy2(BASE, python)
    found = subprocess.run([python, "-c", "import sys, sysconfig; print(sys.prefix, sysconfig.get_path('stdlib'))"],
                           capture_output=True, text=True)
    if found.returncode != 0 or found.stdout.split() != [str(where), str(lib)]:
        pytest.skip(f"a copy of {BASE} does not take the standard library beside it: {found.stdout}{found.stderr}")
    return python, lib


def test_an_externally_managed_python_is_never_installed_into(project, tmp_path):
    root, env = project
    python, lib = interpreter_copy(tmp_path / "managed", managed=True)
    env = dict(env, PYTHON=str(python))

    first = probe(root, env)
    assert first.returncode == 0 and "pip runs" in first.stdout, (first.stdout, first.stderr)
    assert f"PY={root}/.venv/bin/python" in first.stdout
    notice = [line for line in first.stderr.splitlines() if "externally managed" in line]
    assert notice == [f"bash: {python} is externally managed (PEP 668): nothing is installed into it; "
                      "using .venv, made from it"]
    assert f"executable = {python}\n" in (root / ".venv" / "pyvenv.cfg").read_text()
    assert list((lib / "site-packages").iterdir()) == []

    again = probe(root, env)  # the same .venv, not made again
    assert again.returncode == 0 and f"PY={root}/.venv/bin/python" in again.stdout
    assert "creating" not in again.stderr

    # an interpreter that is not externally managed is still used as it is (a copy: the base
    # interpreter itself is externally managed where it is the system's, as Debian's is)
    plain_python, _ = interpreter_copy(tmp_path / "plain", managed=False)
    plain = subprocess.run(["bash", "-c", 'source scripts/_python.sh && t_use_python && echo "PY=$PY"'], cwd=root,
                           env=dict(env, PYTHON=str(plain_python)), capture_output=True, text=True, timeout=180)
    assert plain.returncode == 0 and f"PY={plain_python}\n" in plain.stdout, (plain.stdout, plain.stderr)
    assert "externally managed" not in plain.stderr


# --- which interpreters the package admits: pyproject.toml's requires-python, read in one place --

VERSIONS = ["3.9.18", "3.10.13", "3.11.2", "3.11.7", "3.12.1", "3.13.0", "3.14.0"]


@pytest.mark.parametrize("requires, wanted, names, admitted", [
    (">=3.11,<3.12", "CPython 3.11", "python3.11", ["3.11.2", "3.11.7"]),
    (">=3.11,<3.14", "CPython 3.11, 3.12 or 3.13", "python3.11 python3.12 python3.13",
     ["3.11.2", "3.11.7", "3.12.1", "3.13.0"]),
    (">=3.11.4,<3.12", "CPython >=3.11.4,<3.12", "python3.11", ["3.11.7"]),  # 3.11 in part
    ("==3.11.*", "CPython 3.11", "python3.11", ["3.11.2", "3.11.7"]),
    (">=3.9, !=3.10.*, <3.12", "CPython 3.9 or 3.11", "python3.9 python3.11", ["3.9.18", "3.11.2", "3.11.7"]),
    ("~=3.12", "CPython 3.12 or later", "python3.12 python3.13 python3.14 python3.15 python3.16 python3.17",
     ["3.12.1", "3.13.0", "3.14.0"]),
])
def test_the_admitted_versions_and_their_names_come_from_requires_python(project, requires, wanted, names, admitted):
    root, env = project
    (root / "pyproject.toml").write_text(f'[project]\nname = "x"\nrequires-python = "{requires}"\n')
    shown = subprocess.run(["bash", "-c", 'source scripts/_python.sh && echo "$T_WANTED" && echo "${T_NAMES[*]}" && '
                            'for v in ' + " ".join(VERSIONS) + '; do if t_admits $v; then echo $v; fi; done'],
                           cwd=root, env=env, capture_output=True, text=True, timeout=60)
    assert shown.returncode == 0, shown.stderr
    assert shown.stdout.splitlines() == [wanted, names, *admitted]


def fake_interpreter(path, version):
    """A program answering as a CPython of `version` is asked by the scripts; with version None, one
    that does not run, as a pyenv shim of a version that is not active answers."""
    if version is None:
        body = f'echo "pyenv: {path.name}: command not found" >&2\nexit 127\n'
    else:
        body = f'case "$*" in *python_implementation*) echo "CPython {version}" ;; *) echo "{version}" ;; esac\n'
    path.write_text("#!/bin/sh\n" + body)
    path.chmod(0o755)


@pytest.mark.parametrize("on_path, given, chosen, message", [
    ({"python3": "3.10.4"}, None, None,
     "found Python 3.10.4 as python3 and no {name}; this project needs CPython {minor} (install it, or set "
     "PYTHON=/path/to/{name})"),
    ({}, None, None,
     "found no {name} and no python3; this project needs CPython {minor} (install it, or set PYTHON=/path/to/{name})"),
    ({"{name}": "shim"}, None, None,
     "{name} on PATH does not run (a pyenv shim of a version that is not active?); this project needs CPython "
     "{minor} (install it, or set PYTHON=/path/to/{name})"),
    ({"{name}": "shim", "python3": "base"}, None, "python3", None),
    ({"{name}": "base", "python3": "3.10.4"}, None, "{name}", None),
    ({}, "3.10.4", None,
     "found CPython 3.10.4 at {given} (PYTHON); this project needs CPython {minor} (set PYTHON=/path/to/{name})"),
], ids=["python3-too-old", "none", "inactive-pyenv-shim", "python3-after-a-shim", "versioned-name-first", "PYTHON"])
def test_the_interpreter_search_and_its_one_line_messages(project, tmp_path, on_path, given, chosen, message):
    root, env = project
    minor = "%d.%d" % sys.version_info[:2]
    (root / "pyproject.toml").write_text(f'[project]\nname = "x"\nrequires-python = "=={minor}.*"\n')
    # a PATH of the few tools the scripts use, and the interpreters of the case
    tools = tmp_path / "tools"
    tools.mkdir()
    for tool in ("sed", "head", "dirname", "basename", "realpath"):
        (tools / tool).symlink_to(shutil.which(tool))
    names = {"name": BASE_NAME}
    for name, what in on_path.items():
        where = tools / name.format(**names)
        if what == "base":
            where.symlink_to(BASE)
        else:
            fake_interpreter(where, None if what == "shim" else what)
    env = dict(env, PATH=str(tools))
    if given:
        names["given"] = tmp_path / "python-given"
        fake_interpreter(names["given"], given)
        env["PYTHON"] = str(names["given"])
    found = subprocess.run([shutil.which("bash"), "-c", 'source scripts/_python.sh && t_base_python && echo "$T_BASE"'],
                           cwd=root, env=env, capture_output=True, text=True, timeout=60)
    if chosen is None:
        assert (found.returncode, found.stdout) == (1, "")
        assert found.stderr == "bash: " + message.format(minor=minor, **names) + "\n"
    else:
        assert found.returncode == 0, found.stderr
        assert found.stdout == f"{tools / chosen.format(**names)}\n"
