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
import time
from pathlib import Path

import pytest

SCRIPTS = Path(__file__).resolve().parent.parent / "scripts"
pytestmark = [
    pytest.mark.skipif(sys.platform == "win32", reason="bash scripts and a POSIX SIGINT"),
    pytest.mark.skipif(not (SCRIPTS / "_python.sh").is_file(), reason="no scripts/ beside the tests"),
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
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / BASE_NAME).symlink_to(BASE)
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHON", "VIRTUAL_ENV", "PYTHONPATH", "PYTHONHOME", "PYTHONMALLOC", "LD_PRELOAD")}
    env["PATH"] = f"{bin_dir}{os.pathsep}{env.get('PATH', '')}"
    return root, env


def probe(root, env):
    return subprocess.run(["bash", "-c", PROBE], cwd=root, env=env, capture_output=True, text=True, timeout=180)


def test_ctrl_c_while_the_first_run_makes_the_venv_leaves_nothing_broken(project):
    root, env = project
    venv = root / ".venv"
    # A terminal's Ctrl-C: SIGINT to the whole foreground process group (bash, python -m venv and
    # the pip it runs), with SIGINT's default action whatever this process inherited.
    first = subprocess.Popen(["bash", "scripts/demo.sh"], cwd=root, env=env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True, start_new_session=True,
                             preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        deadline = time.monotonic() + 60
        while not (venv / "bin" / "python").exists() and first.poll() is None and time.monotonic() < deadline:
            time.sleep(0.005)
        assert (venv / "bin" / "python").exists(), "the first run made no .venv"
        os.killpg(first.pid, signal.SIGINT)
        _, stderr = first.communicate(timeout=60)
    finally:
        if first.poll() is None:
            os.killpg(first.pid, signal.SIGKILL)
            first.wait()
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
