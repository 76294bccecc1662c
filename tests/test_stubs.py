"""The typed stubs match the built modules, and a typed host program checks cleanly."""

import os
import pathlib
import subprocess
import sys

import pytest

pytest.importorskip("mypy")

ROOT = pathlib.Path(__file__).resolve().parent.parent
MODULES = ["t_srvprobe", "t_pathkit", "t_trace"]


def run_mypy(*args):
    env = dict(os.environ, MYPYPATH=str(ROOT / "stubs"))
    return subprocess.run([sys.executable, "-m", *args], cwd=ROOT, env=env, capture_output=True, text=True,
                          timeout=600)


def test_stubs_match_the_modules():
    proc = run_mypy("mypy.stubtest", *MODULES)
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_typed_host_passes_strict_checking():
    proc = run_mypy("mypy", "--strict", "--no-incremental", "examples/typed_host.py")
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_installed_modules_carry_their_stubs():
    import importlib

    for name in MODULES:
        origin = pathlib.Path(importlib.import_module(name).__file__).parent
        if origin.name not in ("site-packages", "dist-packages"):
            pytest.skip("modules come from a development build, not an installation")
        stub_dir = origin / f"{name}-stubs"
        assert (stub_dir / "__init__.pyi").read_text() == (ROOT / "stubs" / f"{name}.pyi").read_text()
        assert (stub_dir / "py.typed").exists()
