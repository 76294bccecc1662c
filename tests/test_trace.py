"""t_trace.tprint from the outside.

`tprint_twin` is the same function written in Python (tests/twins); where a test calls both
from one line (a loop over TPRINTS) they see the same caller and must print the same text.
"""
import builtins
import gc
import inspect
import os
import pathlib
import subprocess
import sys
import types

import pytest

import t_trace
from twins.t_trace import tprint as tprint_twin

TPRINTS = (tprint_twin, t_trace.tprint)
HERE = os.path.basename(__file__)


def here():
    """The line number of the caller's current line."""
    return sys._getframe(1).f_lineno


def printed_by_both(capsys):
    twin, native = capsys.readouterr().out.splitlines(keepends=True)
    assert native == twin
    return native


# --- the module -------------------------------------------------------------------------

def test_namespace_in_binding_order():
    imported = ["__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"]
    assert list(vars(t_trace)) == imported + ["__compiled__", "inspect", "os", "__all__", "tprint"]
    assert t_trace.inspect is inspect and t_trace.os is os
    assert t_trace.__all__ == ["tprint"]
    assert t_trace.__doc__ is None
    namespace = {}
    exec("from t_trace import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == ["tprint"]


def test_signature_defaults_and_no_annotations_or_doc():
    f = t_trace.tprint
    assert str(inspect.signature(f)) == "(*args, isp_details=False, sep=' ')"
    assert inspect.getfullargspec(f) == inspect.getfullargspec(tprint_twin)
    assert f.__defaults__ is None
    assert f.__kwdefaults__ == {"isp_details": False, "sep": " "}
    assert f.__kwdefaults__["isp_details"] is False
    assert f.__annotations__ == {} and f.__doc__ is None
    assert (f.__name__, f.__qualname__, f.__module__) == ("tprint", "tprint", "t_trace")
    assert not inspect.isgeneratorfunction(f)


def test_nothing_printed_at_import():
    run = subprocess.run([sys.executable, "-c", "import t_trace"], capture_output=True, text=True,
                         timeout=60)
    assert (run.returncode, run.stdout, run.stderr) == (0, "", "")


def test_failing_import_fails_the_module_and_leaves_nothing_behind():
    code = ("import sys\n"
            "sys.modules['inspect'] = None\n"
            "try:\n"
            "    import t_trace\n"
            "except ImportError as exc:\n"
            "    print(type(exc).__name__, exc, 't_trace' in sys.modules)\n")
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert run.stdout == "ModuleNotFoundError import of inspect halted; None in sys.modules False\n"


# --- the two prefixes -------------------------------------------------------------------

@pytest.mark.parametrize("args, tail", [
    ((), ""),
    (("a",), " a"),
    (("a", 1, None, [2, "b"]), " a 1 None [2, 'b']"),
])
def test_short_prefix(capsys, args, tail):
    for tp in TPRINTS: tp(*args); line = here()  # noqa: E702
    assert printed_by_both(capsys) == f"{{{HERE}, Line {line}}}: {tail}\n"


@pytest.mark.parametrize("flag", [True, 1, "yes", [0], 0.5])
def test_truthy_isp_details_selects_the_detailed_prefix(capsys, flag):
    for tp in TPRINTS: tp("x", isp_details=flag); line = here()  # noqa: E702
    assert printed_by_both(capsys) == f"{{{__file__}, str.class, Line {line}}}:  x\n"


@pytest.mark.parametrize("flag", [False, 0, "", None, []])
def test_falsy_isp_details_selects_the_short_prefix(capsys, flag):
    for tp in TPRINTS: tp("x", isp_details=flag); line = here()  # noqa: E702
    assert printed_by_both(capsys) == f"{{{HERE}, Line {line}}}:  x\n"


@pytest.mark.parametrize("sep, expected", [
    (" ", "{P}:  a b"),
    ("", "{P}: ab"),
    ("--", "{P}: --a--b"),
    (None, "{P}:  a b"),
    (type("Sep", (str,), {})("|"), "{P}: |a|b"),
])
def test_sep_goes_to_print(capsys, sep, expected):
    for tp in TPRINTS: tp("a", "b", sep=sep); line = here()  # noqa: E702
    assert printed_by_both(capsys) == expected.replace("{P}", f"{{{HERE}, Line {line}}}") + "\n"


def test_sep_of_wrong_type_is_refused_by_print(capsys):
    for sep in (1, b"-"):
        with pytest.raises(TypeError) as native:
            t_trace.tprint("a", sep=sep)
        with pytest.raises(TypeError) as builtin:
            print("a", sep=sep)
        assert str(native.value) == str(builtin.value)
    assert capsys.readouterr().out == ""


def test_keyword_only_defaults_are_read_at_call_time(capsys, monkeypatch):
    monkeypatch.setattr(t_trace.tprint, "__kwdefaults__", {"isp_details": True, "sep": "|"})
    t_trace.tprint("a"); line = here()  # noqa: E702
    assert capsys.readouterr().out == f"{{{__file__}, str.class, Line {line}}}: |a\n"


def test_print_is_called_once_with_prefix_args_and_sep(monkeypatch):
    calls = []
    monkeypatch.setattr(builtins, "print", lambda *args, **kwargs: calls.append((args, kwargs)))
    arg = object()
    t_trace.tprint(arg, "b", sep="/"); line = here()  # noqa: E702
    assert calls == [((f"{{{HERE}, Line {line}}}: ", arg, "b"), {"sep": "/"})]


# --- the caller -------------------------------------------------------------------------

class Base:
    def report(self):
        for tp in TPRINTS: tp("r", isp_details=True); line = here()  # noqa: E702
        return line


class Derived(Base):
    pass


@pytest.mark.parametrize("cls", [Base, Derived])
def test_class_of_self_names_the_instance_class(capsys, cls):
    line = cls().report()
    assert printed_by_both(capsys) == f"{{{__file__}, {cls.__name__}.class, Line {line}}}:  r\n"


def test_self_local_of_any_kind(capsys):
    self = 2.5  # noqa: F841 - read by tprint through the frame's locals
    for tp in TPRINTS: tp(isp_details=True); line = here()  # noqa: E702
    assert printed_by_both(capsys) == f"{{{__file__}, float.class, Line {line}}}: \n"


def run_as_module(filename, source, **globals_):
    exec(compile(source, filename, "exec"), {"t_trace": t_trace, **globals_})


def test_module_level_callers(capsys):
    run_as_module("/srv/a/same.py", "t_trace.tprint(1)\n\nt_trace.tprint(2, isp_details=True)\n")
    run_as_module("/srv/b/same.py", "t_trace.tprint(3)")
    run_as_module("/srv/c/other.py", "t_trace.tprint(4, isp_details=True)", self=b"")
    assert capsys.readouterr().out == ("{same.py, Line 1}:  1\n"
                                       "{/srv/a/same.py, str.class, Line 3}:  2\n"
                                       "{same.py, Line 1}:  3\n"
                                       "{/srv/c/other.py, bytes.class, Line 1}:  4\n")


def test_line_of_a_call_spread_over_several_lines(capsys):
    first = here() + 2
    for tp in TPRINTS:
        tp(
            "a",
            (lambda: "b")(),
            sep="-",
        )
    assert printed_by_both(capsys) == f"{{{HERE}, Line {first}}}: -a-b\n"


def test_nested_function_is_its_own_caller(capsys):
    def inner():
        for tp in TPRINTS: tp(isp_details=True); line = here()  # noqa: E702
        return line

    line = inner()
    assert printed_by_both(capsys) == f"{{{__file__}, str.class, Line {line}}}: \n"


# --- names looked up at call time -------------------------------------------------------

class StubInspect:
    def __init__(self, filename="/stub/dir/stub.py", lineno=99):
        self.frames = []
        self.info = types.SimpleNamespace(filename=filename, lineno=lineno)

    def getframeinfo(self, frame):
        self.frames.append(frame)
        return self.info


def test_inspect_is_looked_up_at_call_time(capsys, monkeypatch):
    stub = StubInspect()
    monkeypatch.setattr(t_trace, "inspect", stub)
    t_trace.tprint("a")
    t_trace.tprint("b", isp_details=True)
    assert capsys.readouterr().out == "{stub.py, Line 99}:  a\n{/stub/dir/stub.py, str.class, Line 99}:  b\n"
    assert stub.frames == [sys._getframe()] * 2  # the caller's own frame, as the twin sees it


def test_pieces_are_inserted_as_their_text(capsys, monkeypatch):
    monkeypatch.setattr(t_trace, "inspect", StubInspect(filename=pathlib.PurePosixPath("/d/f.py"), lineno=True))
    t_trace.tprint(isp_details=True)
    t_trace.tprint()
    assert capsys.readouterr().out == "{/d/f.py, str.class, Line True}: \n{f.py, Line True}: \n"


def test_missing_inspect_raises_nameerror_and_prints_nothing(capsys, monkeypatch):
    monkeypatch.delattr(t_trace, "inspect")
    with pytest.raises(NameError) as info:
        t_trace.tprint("a")
    assert str(info.value) == "name 'inspect' is not defined"
    assert info.value.name == "inspect"
    assert capsys.readouterr().out == ""


def test_rebinding_os_does_not_matter_but_os_path_does(capsys, monkeypatch):
    monkeypatch.setattr(t_trace, "os", None)
    t_trace.tprint("a"); line = here()  # noqa: E702
    monkeypatch.setattr(os.path, "basename", lambda p: "BASE")
    t_trace.tprint("b"); line2 = here()  # noqa: E702
    assert capsys.readouterr().out == f"{{{HERE}, Line {line}}}:  a\n{{BASE, Line {line2}}}:  b\n"


# --- errors -----------------------------------------------------------------------------

class Boom(Exception):
    pass


class BadBool:
    def __bool__(self):
        raise Boom("truth")


class BadClass:
    @property
    def __class__(self):
        raise Boom("class")


def test_failing_truth_test_stops_before_the_frame_is_taken(capsys, monkeypatch):
    stub = StubInspect()
    monkeypatch.setattr(t_trace, "inspect", stub)
    with pytest.raises(Boom, match="truth"):
        t_trace.tprint("a", isp_details=BadBool())
    assert stub.frames == []
    assert capsys.readouterr().out == ""


def test_failing_host_calls_propagate_and_print_nothing(capsys, monkeypatch):
    self = BadClass()  # noqa: F841 - read by tprint through the frame's locals
    with pytest.raises(Boom, match="class"):
        t_trace.tprint("a", isp_details=True)

    def getframeinfo(frame):
        raise Boom("inspect")

    monkeypatch.setattr(t_trace, "inspect", types.SimpleNamespace(getframeinfo=getframeinfo))
    with pytest.raises(Boom, match="inspect"):
        t_trace.tprint("a")
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("kwargs", [{"end": ""}, {"file": sys.stderr}, {"isp_details": 1, "flush": True}])
def test_unknown_keyword_is_refused(capsys, kwargs):
    errors = []
    for tp in TPRINTS:
        with pytest.raises(TypeError) as info:
            tp("a", **kwargs)
        errors.append(str(info.value).replace("tprint_twin", "tprint"))
    assert errors[0] == errors[1] == f"tprint() got an unexpected keyword argument '{list(kwargs)[-1]}'"
    assert capsys.readouterr().out == ""


def test_no_reference_leaks(capsys):
    arg, sep = object(), "".join(["<", ">"])

    def calls():
        t_trace.tprint(arg, arg, sep=sep)
        t_trace.tprint(arg, isp_details=True)  # also refreshes this frame's f_locals snapshot
        for bad in ({"sep": arg}, {"bad": arg}):
            try:
                t_trace.tprint(arg, **bad)
            except TypeError:
                pass

    calls()
    gc.collect()
    before = sys.getrefcount(arg), sys.getrefcount(sep), sys.getrefcount(t_trace.tprint)
    for _ in range(300):
        calls()
    gc.collect()
    capsys.readouterr()
    assert (sys.getrefcount(arg), sys.getrefcount(sep), sys.getrefcount(t_trace.tprint)) == before
    if hasattr(sys, "gettotalrefcount"):  # debug interpreter: every reference counts
        def drift(n):
            gc.collect()
            start = sys.gettotalrefcount()
            for _ in range(n):
                calls()
            gc.collect()
            capsys.readouterr()
            return sys.gettotalrefcount() - start

        assert abs(drift(200) - drift(100)) < 20
