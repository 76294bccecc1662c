# A body reads its arguments by name from a struct declared with RT_ARGS (or, for a generator,
# an RT_LOCALS list): a struct whose names differ from its def line, in number or in order, does
# not build. Checked by compiling a declaration against the runtime's headers (where a C++
# compiler and this interpreter's headers are at hand: the build machine).
import os
import shutil
import subprocess
import sysconfig

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
INCLUDE = sysconfig.get_paths()["include"]
COMPILER = shutil.which("c++") or shutil.which("g++")

pytestmark = pytest.mark.skipif(
    not COMPILER or not os.path.exists(os.path.join(INCLUDE, "Python.h")),
    reason="needs a C++ compiler and this interpreter's headers (the build machine)")


def compile_declaration(tmp_path, declaration):
    source = tmp_path / "declaration.cpp"
    source.write_text('#include "rt.hpp"\nnamespace {\n' + declaration + "\n}\n")
    return subprocess.run([COMPILER, "-std=c++20", "-fsyntax-only", "-I", os.path.join(ROOT, "runtime"),
                           "-I", INCLUDE, str(source)], capture_output=True, text=True, timeout=120)


RECORD_LINE = '"def __init__(self, server_ip, server_port, server_name=None, *args, timeout=None)"'


@pytest.mark.parametrize("fields, builds", [
    ("self, server_ip, server_port, server_name, timeout, args", True),
    ("self, server_port, server_ip, server_name, timeout, args", False),   # two fields swapped
    ("self, server_ip, server_port, server_name, args, timeout", False),   # *args is read last
    ("self, server_ip, server_port, server_name, timeout", False),         # one field short
    ("self, server_ip, server_port, server_name, timeout, args, extra", False),
])
def test_an_argument_struct_must_name_the_parameters_of_its_def_line(tmp_path, fields, builds):
    result = compile_declaration(tmp_path, f"""
RT_ARGS(init_args, {fields});
rt::Ref init(rt::Function&, const init_args&) {{ return rt::none(); }}
const rt::Def init_def = rt::def<init>({RECORD_LINE});""")
    assert (result.returncode == 0) is builds, result.stderr
    if not builds:
        assert "argument_names_differ_from_the_def_line" in result.stderr


@pytest.mark.parametrize("fields, names, builds", [
    ("*self, *x", "self, x", True),
    ("*self, *x, *extra", "self, x", False),   # a field more than the names it declares
    ("*self", "self, x", False),               # a field fewer
])
def test_an_argument_struct_holds_one_field_per_name(tmp_path, fields, names, builds):
    # (a struct written by hand, not by RT_ARGS: the body copies one PyObject* per field)
    result = compile_declaration(tmp_path, f"""
struct args {{
    PyObject {fields};
    static constexpr const char* rt_names = "{names}";
}};
rt::Ref f(rt::Function&, const args&) {{ return rt::none(); }}
const rt::Def f_def = rt::def<f>("def f(self, x):");""")
    assert (result.returncode == 0) is builds, result.stderr
    if not builds:
        assert "argument_names_differ_from_the_def_line" in result.stderr


@pytest.mark.parametrize("locals_, builds", [
    ("self, iterable, n, iterator, batch", True),
    ("self, n, iterable, iterator, batch", False),
    ("iterable, n, iterator, batch", False),
])
def test_a_generators_locals_begin_with_the_parameters_of_its_def_line(tmp_path, locals_, builds):
    result = compile_declaration(tmp_path, f"""
RT_LOCALS(batched_locals, {locals_});
rt::Ref step(rt::Generator&, PyObject*) {{ return rt::Ref(); }}
const rt::Def batched_def = rt::generator_def<step, batched_locals>("def _batched(self, iterable, n):");""")
    assert (result.returncode == 0) is builds, result.stderr
    if not builds:
        assert "argument_names_differ_from_the_def_line" in result.stderr


def test_a_keyword_parameter_is_read_through_a_trailing_underscore(tmp_path):
    result = compile_declaration(tmp_path, """
RT_ARGS(path_args, layer, auto_);
rt::Ref get(rt::Function&, const path_args&) { return rt::none(); }
const rt::Def get_def = rt::def<get>("def getProjectPath(layer: int = 0, auto: Auto_Mode = Auto_Mode.highest) -> str:");""")
    assert result.returncode == 0, result.stderr
