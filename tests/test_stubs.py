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


# A record's fields hold what its backend stores (text from A2S, numbers from the Web API, None in
# an error record): strict checking makes a host narrow them before arithmetic.
RECORD_SNIPPETS = {
    "count_plus_one": ("record.server_onlineplayer_count + 1",
                       ['Unsupported operand types for + ("str" and "int")',
                        'Unsupported operand types for + ("None" and "int")']),
    "ping_as_float": ("float(record.timeout) * 2",
                      ['Argument 1 to "float" has incompatible type "str | int | None"']),
    "name_upper": ("record.server_name.upper()", ['Item "None" of "str | None" has no attribute "upper"']),
    "narrowed_count": ("int(record.server_onlineplayer_count or 0) + 1", []),
    "narrowed_ping": ("float(record.timeout) if record.timeout is not None else 0.0", []),
}


@pytest.mark.parametrize("name", RECORD_SNIPPETS)
def test_record_fields_are_typed_for_strict_hosts(tmp_path, name):
    expression, errors = RECORD_SNIPPETS[name]
    host = tmp_path / "host.py"
    host.write_text(
        "import t_srvprobe\n"
        "def use(record: t_srvprobe.t_valveServerQuery.server_info) -> object:\n"
        f"    return {expression}\n")
    proc = run_mypy("mypy", "--strict", "--no-incremental", "--no-error-summary", str(host))
    found = [line for line in proc.stdout.splitlines() if ": error: " in line]
    assert [e for e in errors if not any(e in line for line in found)] == [], proc.stdout + proc.stderr
    assert len(found) == len(errors), proc.stdout + proc.stderr
