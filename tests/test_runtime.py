"""The runtime layer seen from Python.

Every object of the test-only module _t_rtcheck has a twin written in Python in this file
(same names, same bodies). A test either compares what the two show or runs the same
scenario against both and compares the outcome, exception texts included.
"""
import collections.abc
import copy
import enum
import functools
import gc
import inspect
import os
import pickle
import platform
import sys
import sysconfig
import types
import warnings
import weakref

import pytest

from conftest import import_test_module

native = import_test_module()

# --- the twins --------------------------------------------------------------------------

started = []
SCALE = 10


def full(a: int, b: str = "b", *args: tuple, c: list, d: float = 4.5) -> dict:
    """Return the bound arguments."""
    return (a, b, args, c, d)


def plain(x, y, z, *, k, m):
    return (x, y, z, k, m)


def ping():
    return "pong"


def sum_of(a, b, c, d):
    return a + "-" + b + c + d


def counter(start, stop):
    """Count from start up to stop; a value sent in jumps there."""
    started.append(start)
    n = start
    while n < stop:
        sent = yield n
        n = n + 1 if sent is None else sent


def relay(callback):
    yield callback()


def outer(x):
    def inner(y):
        return (x, y)
    return inner


def scaled(seq):
    return len(seq) * SCALE


def visit(callback, *, tag="tag"):
    callback()
    return tag


def handle(inner, handler):
    try:
        return inner()
    except Exception as e:
        return handler(e)


def convert(inner):
    try:
        return inner()
    except LookupError as e:
        raise ValueError("converted") from e


def rethrow(inner, seen):
    try:
        return inner()
    except Exception:
        seen(sys.exc_info()[1])
        raise


def cleanup(body, final):
    try:
        body()
    finally:
        final()


def within(manager, body):
    result = None
    with manager as value:
        result = body(value)
    return result


class Box:
    """A box."""
    class Inner:
        def where(self):
            return "inner"

    def get(self, key, default=None):
        return (self, key, default)

    @classmethod
    def make(cls, v):
        return (cls, v)

    def count(self, n):
        i = 0
        while i < n:
            yield (self, i)
            i += 1


class Color(enum.Enum):
    RED = 1
    GREEN = 2

    def describe(self):
        return (self.name, self.value)


class CheckError(Exception):
    pass


twin = sys.modules[__name__]
MODULES = [pytest.param(twin, id="python"), pytest.param(native, id="native")]


@pytest.fixture(autouse=True)
def _fresh_logs():
    started.clear()
    native.started.clear()


@pytest.fixture(params=MODULES)
def mod(request):
    return request.param


def outcome(action, *args, **kwargs):
    """What a call shows from outside: its value, or its exception's class and text."""
    try:
        return ("returned", action(*args, **kwargs))
    except Exception as exc:
        return ("raised", type(exc), str(exc))


def same(action):
    """Run `action(module)` on the twin and on the native module; both outcomes."""
    return outcome(action, twin), outcome(action, native)


# --- function objects -------------------------------------------------------------------

FUNCTIONS = {
    "full": lambda m: m.full,
    "plain": lambda m: m.plain,
    "ping": lambda m: m.ping,
    "sum_of": lambda m: m.sum_of,
    "counter": lambda m: m.counter,
    "relay": lambda m: m.relay,
    "outer": lambda m: m.outer,
    "outer.<locals>.inner": lambda m: m.outer(5),
    "scaled": lambda m: m.scaled,
    "visit": lambda m: m.visit,
    "handle": lambda m: m.handle,
    "within": lambda m: m.within,
    "Box.Inner.where": lambda m: m.Box.Inner.where,
    "Box.get": lambda m: m.Box.get,
    "Box.make": lambda m: vars(m.Box)["make"].__func__,
    "Box.count": lambda m: m.Box.count,
    "Color.describe": lambda m: m.Color.describe,
}


def surface(f):
    """Everything of a function that does not depend on where it was written."""
    code = f.__code__
    nparams = code.co_argcount + code.co_kwonlyargcount + bool(code.co_flags & inspect.CO_VARARGS)
    return {
        "signature": str(inspect.signature(f)),
        "argspec": inspect.getfullargspec(f),
        "isgeneratorfunction": inspect.isgeneratorfunction(f),
        "defaults": f.__defaults__,
        "kwdefaults": f.__kwdefaults__,
        "annotations": list(f.__annotations__.items()),
        "name": f.__name__,
        "qualname": f.__qualname__,
        "doc": f.__doc__,
        "dict": f.__dict__,
        "closure": None if f.__closure__ is None else [c.cell_contents for c in f.__closure__],
        "code": (code.co_argcount, code.co_posonlyargcount, code.co_kwonlyargcount, code.co_flags,
                 code.co_varnames[:nparams], code.co_freevars, code.co_name, code.co_qualname),
    }


def address(obj):
    """An object's address as the interpreter's reprs write it (%p: "0x7f..." on Linux,
    "0x00000000..." in capitals on Windows)."""
    text = object.__repr__(obj)
    assert text.endswith(">") and int(text[text.rindex(" at ") + 4:-1], 16) == id(obj)
    return text[text.rindex(" at ") + 4:-1]


@pytest.mark.parametrize("get", FUNCTIONS.values(), ids=FUNCTIONS.keys())
def test_function_matches_its_twin(get):
    py, nat = get(twin), get(native)
    assert surface(nat) == surface(py)
    assert nat.__module__ == native.__name__ and py.__module__ == twin.__name__
    assert nat.__globals__ is vars(native)
    assert nat.__builtins__ is py.__builtins__
    assert repr(nat) == f"<function {nat.__qualname__} at {address(nat)}>"
    assert repr(py) == f"<function {py.__qualname__} at {address(py)}>"


class _Right:
    def __radd__(self, left):
        return ("radd", left)


class _Text(str):
    def __add__(self, other):
        return _Text(str.__add__(self, other).upper())


@pytest.mark.parametrize("parts", [
    ("a", "b", "c", "d"), ("", "", "", ""), ("é", "b", "€", "😀"), ("😀", "x" * 300, "é", "a"),
    (1, "b", "c", "d"), ("a", 1, "c", "d"), ("a", "b", _Right(), "d"), ("a", "b", "c", _Right()),
    (_Text("a"), "b", "c", "d"), ("a", _Text("b"), "c", "d"), (b"a", "b", "c", "d"), (["a"], "b", "c", "d"),
])
def test_string_sums_add_as_the_expression_does(parts):
    def outcome(f):
        try:
            value = f(*parts)
            return type(value), value
        except TypeError as e:
            return TypeError, str(e)
    assert outcome(native.sum_of) == outcome(twin.sum_of)


def test_annotations_are_the_objects_in_parameter_order():
    assert list(native.full.__annotations__.items()) == [
        ("a", int), ("b", str), ("args", tuple), ("c", list), ("d", float), ("return", dict)]
    # no annotations: an empty dict, made once and kept
    assert native.ping.__annotations__ == {}
    assert native.ping.__annotations__ is native.ping.__annotations__


def test_nested_function_is_made_per_call_with_its_own_cell(mod):
    first, second = mod.outer(1), mod.outer(2)
    assert first is not second
    assert first(10) == (1, 10) and second(10) == (2, 10)
    assert first.__code__.co_flags & inspect.CO_NESTED
    assert first.__globals__ is vars(mod)


def test_by_reference_copy_and_pickle(mod):
    assert copy.copy(mod.full) is mod.full
    assert copy.deepcopy(mod.full) is mod.full
    assert pickle.loads(pickle.dumps(mod.full)) is mod.full


def test_function_dict_and_wraps():
    f = native.outer(1)
    f.tag = "t"
    assert f.__dict__ == {"tag": "t"}

    @functools.wraps(native.full)
    def wrapper(*args, **kwargs):
        return native.full(*args, **kwargs)

    assert wrapper.__wrapped__ is native.full
    assert str(inspect.signature(wrapper)) == str(inspect.signature(full))
    assert wrapper(1, c=2) == (1, "b", (), 2, 4.5)


# --- calls ------------------------------------------------------------------------------

GOOD_CALLS = {
    "full(1, c=2)": lambda m: m.full(1, c=2),
    "full(1, 2, 3, 4, c=5, d=6)": lambda m: m.full(1, 2, 3, 4, c=5, d=6),
    "full(a=1, b=2, c=3)": lambda m: m.full(d=0, c=3, b=2, a=1),
    "full(*range(4), **{'c': 0})": lambda m: m.full(*range(4), **{"c": 0}),
    "partial(full, 1)(c=2)": lambda m: functools.partial(m.full, 1)(c=2),
    "plain(*'xyz', k=1, m=2)": lambda m: m.plain(*"xyz", **dict(k=1, m=2)),
    "ping()": lambda m: m.ping(),
    "scaled('abc')": lambda m: m.scaled("abc"),
    "visit(..., tag=7)": lambda m: m.visit(lambda: None, tag=7),
    "Inner().where()": lambda m: m.Box.Inner().where(),
    "Color.RED.describe()": lambda m: m.Color.RED.describe(),
    "list(counter(1, 4))": lambda m: list(m.counter(1, 4)),
}


@pytest.mark.parametrize("action", GOOD_CALLS.values(), ids=GOOD_CALLS.keys())
def test_good_call(action):
    py, nat = same(action)
    assert nat == py
    assert nat[0] == "returned"


BAD_CALLS = {
    # missing: one, two ('a' and 'b'), three or more (Oxford comma); positional before keyword-only
    "full()": lambda m: m.full(),
    "full(c=1)": lambda m: m.full(c=1),
    "full(1)": lambda m: m.full(1),
    "plain()": lambda m: m.plain(),
    "plain(1)": lambda m: m.plain(1),
    "plain(1, 2, 3)": lambda m: m.plain(1, 2, 3),
    "plain(1, 2, 3, m=1)": lambda m: m.plain(1, 2, 3, m=1),
    # too many positional: singular/plural, "was"/"were", with keyword-only arguments given
    "ping(1)": lambda m: m.ping(1),
    "ping(1, 2)": lambda m: m.ping(1, 2),
    "scaled(1, 2)": lambda m: m.scaled(1, 2),
    "plain(1, 2, 3, 4)": lambda m: m.plain(1, 2, 3, 4),
    "plain(1, 2, 3, 4, k=1)": lambda m: m.plain(1, 2, 3, 4, k=1),
    "plain(1, 2, 3, 4, 5, k=1, m=2)": lambda m: m.plain(1, 2, 3, 4, 5, k=1, m=2),
    # keywords: unexpected (also the *args name), multiple values; which check wins
    "ping(x=1)": lambda m: m.ping(x=1),
    "full(1, c=1, z=2)": lambda m: m.full(1, c=1, z=2),
    "full(1, args=(), c=1)": lambda m: m.full(1, args=(), c=1),
    "full(1, a=2, c=3)": lambda m: m.full(1, a=2, c=3),
    "plain(1, 2, 3, 4, x=1)": lambda m: m.plain(1, 2, 3, 4, x=1),
    "plain(1, 2, 3, 4, q=1)": lambda m: m.plain(1, 2, 3, 4, q=1),
    "full(**{'a': 1, 'c': 2, 'zz': 3})": lambda m: m.full(**{"a": 1, "c": 2, "zz": 3}),
    # a keyword close to a parameter's name (from 3.13 the text suggests it), in a closure and a
    # generator too, and under a qualname set since (the text names the function by it)
    "full(1, cc=1)": lambda m: m.full(1, cc=1),
    "outer(1)(yy=1)": lambda m: m.outer(1)(yy=1),
    "counter(1, stpo=2)": lambda m: m.counter(1, stpo=2),
    "Box().get(1, defualt=2)": lambda m: m.Box().get(1, defualt=2),
    "renamed outer(1)(yy=1)": lambda m: renamed(m.outer(1))(yy=1),
    # a generator function binds when called, not when first resumed
    "counter(1)": lambda m: m.counter(1),
    "outer(y=1)": lambda m: m.outer(y=1),
    "outer(1)(1, 2)": lambda m: m.outer(1)(1, 2),
    # methods: self (or cls) counts, the qualname names the method
    "Box.get()": lambda m: m.Box.get(),
    "Box().get()": lambda m: m.Box().get(),
    "Box().get(1, 2, 3)": lambda m: m.Box().get(1, 2, 3),
    "Box().get(1, key=2)": lambda m: m.Box().get(1, key=2),
    "Box.make()": lambda m: m.Box.make(),
    "Box().make(1, 2)": lambda m: m.Box().make(1, 2),
    "Box().count()": lambda m: m.Box().count(),
    "Inner().where(1)": lambda m: m.Box.Inner().where(1),
    "Color.RED.describe(x=1)": lambda m: m.Color.RED.describe(x=1),
}


def renamed(f):
    f.__qualname__ = "renamed"
    return f


@pytest.mark.parametrize("action", BAD_CALLS.values(), ids=BAD_CALLS.keys())
def test_bad_call_raises_the_interpreters_text(action):
    py, nat = same(action)
    assert py[:2] == ("raised", TypeError)
    assert nat == py
    assert started == [] and native.started == []


def test_unbound_call_equals_bound_call(mod):
    b = mod.Box()
    assert mod.Box.get(b, 1) == b.get(1) == mod.Box.get.__get__(b, mod.Box)(1) == (b, 1, None)
    assert mod.Box.make(3) == mod.Box().make(3) == (mod.Box, 3)


DEFAULTS_AT_CALL_TIME = {
    "positional replaced": ("__defaults__", ("B",), lambda f: f(1, c=2)),
    "positional removed": ("__defaults__", None, lambda f: f(1, c=2)),
    "more defaults than parameters": ("__defaults__", (7, 8, 9), lambda f: f(c=2)),
    "keyword-only replaced": ("__kwdefaults__", {"d": 0, "c": 1}, lambda f: f(1)),
    "keyword-only removed": ("__kwdefaults__", None, lambda f: f(1, c=2)),
    "keyword-only emptied": ("__kwdefaults__", {}, lambda f: f(1, c=2)),
}


@pytest.mark.parametrize("attr, value, call", DEFAULTS_AT_CALL_TIME.values(),
                         ids=DEFAULTS_AT_CALL_TIME.keys())
def test_defaults_are_read_at_call_time(monkeypatch, attr, value, call):
    for f in (full, native.full):
        monkeypatch.setattr(f, attr, copy.copy(value))
    assert outcome(call, native.full) == outcome(call, full)


def test_keyword_only_default_dict_edited_in_place(mod, monkeypatch):
    monkeypatch.setattr(mod.full, "__kwdefaults__", {"d": 4.5})
    mod.full.__kwdefaults__["d"] = "edited"
    assert mod.full(1, c=2) == (1, "b", (), 2, "edited")


def test_keyword_only_default_outlives_its_removal_during_the_call(mod, monkeypatch):
    # The body runs Python code that drops the dict's hold on the default it is using.
    events = []

    class Tag(str):
        def __del__(self):
            events.append("freed")

    monkeypatch.setattr(mod.visit, "__kwdefaults__", {"tag": Tag("t")})

    def callback():
        mod.visit.__kwdefaults__["tag"] = "other"
        events.append("callback")

    result = mod.visit(callback)
    assert events == ["callback"]
    assert type(result) is Tag and result == "t"
    del result
    gc.collect()
    assert events == ["callback", "freed"]


# --- attributes -------------------------------------------------------------------------

SETTERS = [
    ("__defaults__", 1), ("__defaults__", [1]), ("__kwdefaults__", 1), ("__kwdefaults__", [("d", 1)]),
    ("__annotations__", 1), ("__name__", 1), ("__name__", b"n"), ("__qualname__", 1),
    ("__code__", 1), ("__closure__", ()), ("__globals__", {}), ("__builtins__", {}), ("__dict__", 1),
]


@pytest.mark.parametrize("attr, value", SETTERS)
def test_setter_refuses_like_the_interpreter(attr, value):
    py, nat = outer(1), native.outer(1)
    before = surface(nat)
    assert outcome(setattr, nat, attr, value) == outcome(setattr, py, attr, value)
    assert outcome(setattr, nat, attr, value)[0] == "raised"
    assert surface(nat) == before


DELETABLE = ["__defaults__", "__kwdefaults__", "__annotations__", "__doc__", "__module__", "__name__",
             "__qualname__", "__code__", "__closure__", "__globals__", "__dict__"]


@pytest.mark.parametrize("attr", DELETABLE)
def test_delete_attribute_like_the_interpreter(attr):
    py, nat = outer(1), native.outer(1)
    result = outcome(delattr, nat, attr)
    assert result == outcome(delattr, py, attr)
    if result[0] == "returned":
        assert getattr(nat, attr) == getattr(py, attr)


def test_setters_accept_what_the_interpreter_accepts():
    for f in (outer(1), native.outer(1)):
        f.__defaults__ = (3,)
        f.__kwdefaults__ = {"q": 1}
        f.__annotations__ = {"y": int}
        f.__name__, f.__qualname__ = "renamed", "Some.renamed"
        f.__doc__, f.__module__ = "doc", "elsewhere"
        assert (f.__defaults__, f.__kwdefaults__, f.__annotations__) == ((3,), {"q": 1}, {"y": int})
        assert f() == (1, 3)
        assert (f.__name__, f.__qualname__, f.__doc__, f.__module__) == (
            "renamed", "Some.renamed", "doc", "elsewhere")
        assert repr(f).startswith("<function Some.renamed at ")
        f.__defaults__ = f.__kwdefaults__ = f.__annotations__ = None
        assert (f.__defaults__, f.__kwdefaults__, f.__annotations__) == (None, None, {})


def test_type_params_as_the_running_interpreter_has_them():
    # (a tuple attribute of every function from 3.12; a plain attribute in __dict__ before)
    py, nat = outer(1), native.outer(1)
    assert outcome(getattr, nat, "__type_params__") == outcome(getattr, py, "__type_params__")
    for value in [(int,), [int], None]:
        assert outcome(setattr, nat, "__type_params__", value) == outcome(setattr, py, "__type_params__", value)
        assert outcome(getattr, nat, "__type_params__") == outcome(getattr, py, "__type_params__")
    assert outcome(delattr, nat, "__type_params__") == outcome(delattr, py, "__type_params__")


def test_code_can_be_replaced_with_a_code_object():
    py, nat = outer(1), native.outer(1)
    replacement = nat.__code__.replace(co_name="other")
    nat.__code__ = replacement
    assert nat.__code__ is replacement
    wrong = ping.__code__  # no free variables
    assert outcome(setattr, nat, "__code__", wrong) == outcome(setattr, py, "__code__", wrong)


@pytest.mark.parametrize("name, other", [("counter", "ping"), ("ping", "counter")])
def test_code_of_another_kind_warns_as_the_interpreter_does(name, other):
    # (from 3.13 a generator's code given to a plain function, or the reverse, is deprecated)
    def seen(m):
        f, code = getattr(m, name), getattr(m, other).__code__
        saved = f.__code__
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            f.__code__ = code
            f.__code__ = saved
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            refused = outcome(setattr, f, "__code__", code)
            f.__code__ = saved
        assert f.__code__ is saved
        return [(w.category, str(w.message)) for w in caught], refused

    assert seen(native) == seen(twin)


# --- methods and classes ----------------------------------------------------------------

def test_methods_bind_as_interpreter_methods(mod):
    b = mod.Box()
    bound = b.get
    assert isinstance(bound, types.MethodType)
    assert bound.__self__ is b and bound.__func__ is mod.Box.get
    assert vars(mod.Box)["get"] is mod.Box.get            # looked up on the class: itself
    assert mod.Box.get.__get__(None, mod.Box) is mod.Box.get
    assert bound == b.get and hash(bound) == hash(b.get)
    assert repr(bound) == f"<bound method Box.get of {b!r}>"
    assert str(inspect.signature(bound)) == "(key, default=None)"
    assert bound(1) == (b, 1, None)
    assert inspect.isgeneratorfunction(b.count)
    assert list(b.count(2)) == [(b, 0), (b, 1)]


def test_classmethod_binds_the_class(mod):
    raw = vars(mod.Box)["make"]
    assert type(raw) is classmethod
    assert raw.__wrapped__ is raw.__func__
    assert (raw.__qualname__, raw.__name__, raw.__doc__) == ("Box.make", "make", None)
    for via in (mod.Box.make, mod.Box().make):
        assert isinstance(via, types.MethodType) and via.__self__ is mod.Box
        assert str(inspect.signature(via)) == "(v)"
    assert repr(mod.Box.make) == f"<bound method Box.make of {mod.Box!r}>"


CLASSES = {
    "Box": lambda m: m.Box,
    "Box.Inner": lambda m: m.Box.Inner,
    "Color": lambda m: m.Color,
    "CheckError": lambda m: m.CheckError,
}


@pytest.mark.parametrize("get", CLASSES.values(), ids=CLASSES.keys())
def test_class_matches_its_twin(get):
    py, nat = get(twin), get(native)
    assert list(vars(nat)) == list(vars(py))
    assert vars(nat).get("__static_attributes__") == vars(py).get("__static_attributes__")
    assert (nat.__name__, nat.__qualname__, nat.__doc__) == (py.__name__, py.__qualname__, py.__doc__)
    assert nat.__module__ == native.__name__
    assert type(nat) is type(py)
    assert [c.__qualname__ for c in nat.__mro__] == [c.__qualname__ for c in py.__mro__]
    assert repr(nat) == repr(py).replace(twin.__name__, native.__name__)


def test_enum_members_and_method(mod):
    assert list(mod.Color.__members__) == ["RED", "GREEN"]
    assert mod.Color(1) is mod.Color.RED
    assert repr(mod.Color.GREEN) == "<Color.GREEN: 2>"
    assert inspect.isfunction(vars(mod.Color)["describe"]) == (mod is twin)  # a method, not a member
    assert mod.Color.GREEN.describe() == ("GREEN", 2)


def test_exception_class_raises_and_catches(mod):
    with pytest.raises(Exception) as info:
        raise mod.CheckError("bad", 1)
    assert type(info.value) is mod.CheckError
    assert (str(info.value), info.value.args) == ("('bad', 1)", ("bad", 1))
    assert issubclass(mod.CheckError, Exception) and not issubclass(mod.CheckError, ValueError)


def test_module_namespace_order_and_build_record():
    imported = ["__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"]
    body = ["__compiled__", "enum", "started", "SCALE", "full", "plain", "ping", "sum_of", "counter", "relay",
            "outer", "scaled", "visit", "handle", "convert", "rethrow", "cleanup", "within", "fail",
            "with_failure", "make_bad", "Box", "Color", "CheckError", "read_value", "write_value", "value_or_none",
            "call_get", "read_scale", "read_sep", "text_of", "starts", "fast_paths", "instance_layout"]
    assert list(vars(native)) == imported + body
    assert native.enum is enum and native.__doc__ is None
    record = native.__compiled__
    # the headers' version: this interpreter's where the modules were built with it (Linux), the
    # cross-build's headers of the same minor version for Windows (scripts/windows-build.sh: for
    # 3.13 Debian's 3.13.5, run in python.org's 3.13.2), whose ABI is the same
    built = tuple(map(int, record.python.split(".")))
    assert built[:2] == sys.version_info[:2]
    if os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")):
        assert record.python == platform.python_version()
    assert isinstance(record.version, str) and record.compiler and record.build_type
    with pytest.raises(AttributeError):
        record.version = "9"
    assert tuple(record) == (record.version, record.compiler, record.build_type, record.python)


# --- late binding -----------------------------------------------------------------------

def test_global_is_read_at_call_time(mod, monkeypatch):
    assert mod.scaled("abc") == 30
    monkeypatch.setattr(mod, "SCALE", 3)
    assert mod.scaled("abc") == 9
    monkeypatch.setattr(mod, "len", lambda seq: 100, raising=False)  # a global shadows the builtin
    assert mod.scaled("abc") == 300
    monkeypatch.delattr(mod, "len")
    monkeypatch.delattr(mod, "SCALE")
    with pytest.raises(NameError) as info:
        mod.scaled("abc")
    assert str(info.value) == "name 'SCALE' is not defined"
    assert info.value.name == "SCALE"


# --- generators -------------------------------------------------------------------------

def test_generator_is_lazy_and_shows_its_function(mod):
    g = mod.counter(3, 5)
    assert mod.started == []
    assert repr(g) == f"<generator object counter at {address(g)}>"
    assert (g.__name__, g.__qualname__) == ("counter", "counter")
    assert isinstance(g, collections.abc.Generator) and iter(g) is g
    assert g.gi_code is mod.counter.__code__
    assert (g.gi_running, g.gi_suspended, g.gi_yieldfrom) == (False, False, None)
    assert next(g) == 3 and mod.started == [3]
    assert (g.gi_running, g.gi_suspended) == (False, True)
    assert list(g) == [4] and mod.started == [3]
    assert mod.Box().count(1).__qualname__ == "Box.count"


def test_generator_name_setters(mod):
    g = mod.counter(0, 1)
    g.__name__, g.__qualname__ = "n", "q.n"
    assert repr(g).startswith("<generator object q.n at ")
    for attr in ("__name__", "__qualname__"):
        assert same(lambda m: setattr(m.counter(0, 1), attr, 1))[1] == (
            "raised", TypeError, f"{attr} must be set to a string object")


def exhaust(g):
    return list(g)


def raise_stop():
    raise StopIteration("inner")


GENERATOR_SCENARIOS = {
    "send jumps": lambda m: [next(g := m.counter(0, 9)), g.send(5), next(g), g.send(8), exhaust(g)],
    "send(None) starts": lambda m: [m.counter(0, 2).send(None), m.started],
    "first send not None": lambda m: m.counter(0, 2).send(1),
    "next after exhaustion": lambda m: [exhaust(g := m.counter(0, 1)), exhaust(g), next(g, "end")],
    "send after exhaustion": lambda m: [exhaust(g := m.counter(0, 1)), g.send(None)],
    "throw into fresh": lambda m: [outcome((g := m.counter(0, 3)).throw, KeyError("k")), m.started,
                                   next(g, "end")],
    "throw at yield": lambda m: [next(g := m.counter(0, 3)), outcome(g.throw, ValueError, "v"),
                                 g.gi_suspended, next(g, "end")],
    "throw instance": lambda m: [next(g := m.counter(0, 3)), outcome(g.throw, KeyError("k"))],
    "throw StopIteration": lambda m: [next(g := m.counter(0, 3)), outcome(g.throw, StopIteration)],
    "throw into exhausted": lambda m: [exhaust(g := m.counter(0, 1)), outcome(g.throw, StopIteration)],
    "throw non-exception": lambda m: [outcome((g := m.counter(0, 3)).throw, 1), next(g)],
    "throw instance and value": lambda m: [outcome((g := m.counter(0, 3)).throw, KeyError(), 1), next(g)],
    "throw bad traceback": lambda m: [outcome((g := m.counter(0, 3)).throw, KeyError, None, 1), next(g)],
    "throw no arguments": lambda m: m.counter(0, 3).throw(),
    "throw four arguments": lambda m: m.counter(0, 3).throw(KeyError, None, None, None),
    "close suspended": lambda m: [next(g := m.counter(0, 3)), g.close(), g.close(), next(g, "end")],
    "close fresh": lambda m: [(g := m.counter(0, 3)).close(), m.started, next(g, "end")],
    "body raises StopIteration": lambda m: next(m.relay(raise_stop)),
    "body raises": lambda m: [outcome(next, g := m.relay(lambda: 1 / 0)), next(g, "end")],
    "yields then ends": lambda m: exhaust(m.relay(lambda: "x")),
}


# (the three-argument throw warns from 3.12 on, on both sides alike: the test below compares that)
@pytest.mark.filterwarnings(r"ignore:the \(type, exc, tb\) signature of throw\(\) is deprecated:DeprecationWarning")
@pytest.mark.parametrize("action", GENERATOR_SCENARIOS.values(), ids=GENERATOR_SCENARIOS.keys())
def test_generator_protocol(action):
    py, nat = same(action)
    assert nat == py


def test_the_three_argument_throw_warns_as_the_running_interpreter_does():
    def scenario(m):
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            g = m.counter(0, 3)
            next(g)
            thrown = outcome(g.throw, ValueError, ValueError("v"), None)
        return thrown, [(w.category, str(w.message)) for w in seen]

    py, nat = same(scenario)
    assert nat == py


def test_stopiteration_in_body_becomes_runtimeerror_from_it(mod):
    with pytest.raises(RuntimeError) as info:
        next(mod.relay(raise_stop))
    assert str(info.value) == "generator raised StopIteration"
    assert type(info.value.__cause__) is StopIteration and info.value.__cause__.args == ("inner",)
    assert info.value.__suppress_context__


REENTRY = {
    "next": lambda g: next(g),
    "send": lambda g: g.send(None),
    "throw": lambda g: g.throw(KeyError),
    "close": lambda g: g.close(),
    "gi_running": lambda g: g.gi_running,
}


@pytest.mark.parametrize("reenter", REENTRY.values(), ids=REENTRY.keys())
def test_generator_reentered_from_its_own_body(reenter):
    def scenario(m):
        box = []
        g = m.relay(lambda: outcome(reenter, box[0]))
        box.append(g)
        return [next(g), g.gi_running, exhaust(g)]

    py, nat = same(scenario)
    assert nat == py


def twin_counter_after_writing(n):
    g = twin.counter(2, 4)
    next(g)
    g.gi_frame.f_locals["n"] = n
    return next(g, "exhausted")


def test_fresh_generator_has_a_frame_and_locals_as_python_gives(mod):
    g = mod.counter(2, 4)
    assert inspect.getgeneratorstate(g) == inspect.GEN_CREATED
    assert inspect.isgenerator(g) and isinstance(g, types.GeneratorType)
    assert inspect.getgeneratorlocals(g) == {"start": 2, "stop": 4}
    assert next(g) == 2 and inspect.getgeneratorstate(g) == inspect.GEN_SUSPENDED
    assert inspect.getgeneratorlocals(g) == {"start": 2, "stop": 4, "n": 2}
    assert g.gi_frame.f_code.co_name == "counter"
    # f_locals is a copy (3.11, 3.12: the generator goes on with its own n) or writes through to
    # the generator's locals (3.13 on, PEP 667): as a generator written in Python does here
    g.gi_frame.f_locals["n"] = 3
    assert next(g, "exhausted") == next(iter([twin_counter_after_writing(3)]))
    g.close()
    assert inspect.getgeneratorstate(g) == inspect.GEN_CLOSED and g.gi_frame is None
    assert inspect.getgeneratorlocals(g) == {}


def test_generator_locals_cannot_be_reached_by_the_host(mod):
    g = mod.Box().count(3)
    assert next(g)[1] == 0
    for ref in gc.get_referents(g):
        if isinstance(ref, (list, dict)):
            ref.clear()
    assert [i for _, i in g] == [1, 2]


# --- statements -------------------------------------------------------------------------

def raise_key_error_while_handling_value_error():
    try:
        raise ValueError("first")
    except ValueError:
        raise KeyError("second")


def chain(exc):
    out = []
    while exc is not None:
        out.append((type(exc), str(exc), exc.__suppress_context__, type(exc.__cause__)))
        exc = exc.__context__
    return out


def test_handler_sees_the_handled_exception_and_chains_to_it(mod):
    seen = []

    def handler(e):
        seen.append((sys.exc_info()[1] is e, e))
        raise RuntimeError("third")

    with pytest.raises(RuntimeError) as info:
        mod.handle(raise_key_error_while_handling_value_error, handler)
    assert seen[0][0] and type(seen[0][1]) is KeyError
    assert [t for t, *_ in chain(info.value)] == [RuntimeError, KeyError, ValueError]
    assert sys.exc_info() == (None, None, None)


def test_handled_exception_is_restored_after_a_nested_handler(mod):
    try:
        raise IndexError("outer")
    except IndexError as outer:
        assert mod.handle(lambda: 1 / 0, lambda e: sys.exc_info()[1]).__class__ is ZeroDivisionError
        assert sys.exc_info()[1] is outer
        with pytest.raises(KeyError) as info:
            mod.handle(lambda: {}["k"], lambda e: {}["again"])
        assert info.value.__context__.__context__ is outer


def test_handled_exception_does_not_stay_in_a_generator(mod):
    # A handler run inside a generator restores the generator's own entry, not the caller's one.
    def gen():
        yield mod.handle(lambda: 1 / 0, lambda e: "handled")
        yield sys.exc_info()[1]

    try:
        raise ValueError("outer")
    except ValueError:
        g = gen()
        assert next(g) == "handled"
    assert next(g) is None


def test_daemon_thread_ended_while_a_reference_is_released(tmp_path):
    # At finalisation the interpreter ends a daemon thread whose __del__ (run by a native
    # release) gives up the GIL: the exit must stay clean.
    import subprocess
    script = tmp_path / "host.py"
    script.write_text(
        "import builtins, threading, time, _t_rtcheck as rc\n"
        "class SlowDel:\n"
        "    def __del__(self):\n"
        "        time.sleep(2)\n"
        "threading.Thread(target=lambda: rc.visit(lambda: SlowDel()), daemon=True).start()\n"
        "time.sleep(0.3)\n"
        "class Holdup:  # keeps finalisation going while the thread tries to take the GIL back\n"
        "    def __del__(self):\n"
        "        time.sleep(3)\n"
        "builtins._holdup = Holdup()\n")
    import os
    path = os.pathsep.join([os.path.dirname(native.__file__), *(p for p in sys.path if p)])
    out = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=60,
                         env=dict(os.environ, PYTHONPATH=path))
    assert out.returncode == 0, out.stderr[-2000:]


STATEMENTS = {
    "raise from": lambda m: chain(outcome_exc(m.convert, lambda: {}["k"])),
    "not caught": lambda m: chain(outcome_exc(m.convert, lambda: 1 / 0)),
    "bare raise": lambda m: [chain(outcome_exc(m.rethrow, lambda: 1 / 0, (seen := []).append)),
                             [type(e) for e in seen]],
    "finally on success": lambda m: [(log := []), m.cleanup(lambda: log.append("body"), lambda: log.append("final")),
                                     log],
    "finally on failure": lambda m: [(log := []), chain(outcome_exc(m.cleanup, lambda: 1 / 0,
                                                                    lambda: log.append(sys.exc_info()[0]))), log],
    "finally raises": lambda m: chain(outcome_exc(m.cleanup, lambda: 1 / 0, lambda: {}["k"])),
    "with": lambda m: [(log := []), m.within(Manager(log), lambda v: log.append(v) or "done"), log],
    "with failing body": lambda m: [(log := []), chain(outcome_exc(m.within, Manager(log), lambda v: 1 / 0)), log],
    "with swallowing exit": lambda m: [(log := []), m.within(Manager(log, swallow=True), lambda v: 1 / 0), log],
    "with failing exit": lambda m: [(log := []), chain(outcome_exc(m.within, Manager(log, fail=True), lambda v: 1 / 0)),
                                    log],
    "with no __enter__": lambda m: outcome(m.within, object(), print),
    "with no __exit__": lambda m: outcome(m.within, NoExit(), print),
    "with instance __enter__": lambda m: outcome(m.within, instance_enter(), print),
}


class Manager:
    def __init__(self, log, swallow=False, fail=False):
        self.log, self.swallow, self.fail = log, swallow, fail

    def __enter__(self):
        self.log.append("enter")
        return "value"

    def __exit__(self, *exc_info):
        self.log.append(("exit", exc_info[0], sys.exc_info()[1] is exc_info[1]))
        if self.fail:
            raise KeyError("exit")
        return self.swallow


class NoExit:
    def __enter__(self):
        return self


def instance_enter():
    m = Manager([])
    m.__enter__ = m.__exit__ = lambda *a: None  # found on the type only, as the statement does
    return m


def outcome_exc(action, *args):
    try:
        action(*args)
    except Exception as exc:
        return exc
    return None


@pytest.mark.parametrize("action", STATEMENTS.values(), ids=STATEMENTS.keys())
def test_statements_behave_as_python(action):
    py, nat = same(action)
    assert nat == py


def test_with_runs_exit_for_a_cpp_failure():
    log = []
    with pytest.raises(MemoryError):
        native.with_failure(Manager(log))
    assert log == ["enter", ("exit", MemoryError, True)]


# --- the error bridge -------------------------------------------------------------------

CPP_FAILURES = {
    "runtime": (SystemError, "unexpected C++ exception: disk on fire"),
    "memory": (MemoryError, ""),
    "other": (SystemError, "unexpected C++ exception"),
    "nothing": (SystemError, "native body returned no value and set no error"),
}


@pytest.mark.parametrize("kind, expected", CPP_FAILURES.items(), ids=CPP_FAILURES.keys())
def test_cpp_exception_becomes_interpreter_exception(kind, expected):
    assert outcome(native.fail, kind)[1:] == expected
    assert native.fail("fine") is None  # and the interpreter carries on


def test_error_thrown_with_none_set_names_its_place():
    # (a debug build stops at the throw site instead)
    if native.__compiled__.build_type == "Debug":
        pytest.skip("a debug build aborts at the throw site")
    kind, cls, text = outcome(native.fail, "unset")
    assert cls is SystemError and "rtcheck.cpp:" in text and "no exception set" in text


@pytest.mark.parametrize("kind", ["count", "default", "line", "expression", "kwargs", "slash", "empty",
                                  "duplicate", "star", "junk", "zero", "order"])
def test_declaration_that_does_not_fit_fails_loudly(kind):
    with pytest.raises(SystemError, match="bad native function declaration"):
        native.make_bad(kind)


def test_unbounded_recursion_through_native_calls_raises_recursionerror(mod):
    def again():
        mod.visit(again)

    with pytest.raises(RecursionError):
        mod.visit(again)
    assert mod.visit(lambda: None) == "tag"


# --- references -------------------------------------------------------------------------

def test_cycles_through_native_objects_are_collected():
    holder, box = [], []
    f = native.outer(holder)      # f -> its cell -> holder -> f
    holder.append(f)
    f.me = f                      # and through its __dict__
    g = native.relay(box.copy)    # g -> its locals -> the callback -> box -> g
    box.append(g)
    refs = [weakref.ref(f), weakref.ref(g)]
    del f, g, holder, box
    gc.collect()
    assert [r() for r in refs] == [None, None]


def _swallow(action):
    try:
        action()
    except Exception:
        pass


def _raiser(exc):
    def callback():
        raise exc
    return callback


def _consume_partly(g):
    next(g)
    g.close()


REF_PATHS = {
    "full, all kinds": lambda o: native.full(o, o, o, o, c=o, d=o),
    "full, defaults": lambda o: native.full(o, c=o),
    "plain, keywords": lambda o: native.plain(o, o, o, k=o, m=o),
    "unexpected keyword": lambda o: native.full(o, o, o, c=o, zz=o),
    "multiple values": lambda o: native.full(o, o, a=o, c=o),
    "too many positional": lambda o: native.plain(o, o, o, o, k=o),
    "missing positional": lambda o: native.plain(o, k=o),
    "missing keyword-only": lambda o: native.full(o, o, o),
    "method": lambda o: native.Box().get(o, default=o),
    "classmethod": lambda o: native.Box.make(o),
    "closure": lambda o: native.outer(o)(o),
    "generator consumed": lambda o: exhaust(native.relay(lambda: o)),
    "generator dropped fresh": lambda o: native.counter(o, o),
    "generator closed": lambda o: _consume_partly(native.relay(lambda: o)),
    "generator throw": lambda o: native.relay(lambda: o).throw(KeyError(o)),
    "generator StopIteration": lambda o: next(native.relay(_raiser(StopIteration(o)))),
    "first send refused": lambda o: native.relay(lambda: o).send(o),
    "NameError": lambda o: native.scaled((o,)),
    "C++ exception": lambda o: native.fail("runtime"),
    "kwdefault": lambda o: native.visit(lambda: o),
}


@pytest.mark.parametrize("action", REF_PATHS.values(), ids=REF_PATHS.keys())
def test_no_reference_leaks(action, monkeypatch):
    monkeypatch.delattr(native, "SCALE")  # scaled() takes its NameError path
    token = object()
    watched = [token, native.full, native.relay, native.fail, native.Box, native.full.__defaults__,
               native.visit.__kwdefaults__["tag"]]
    for _ in range(20):
        _swallow(lambda: action(token))
    gc.collect()
    before = [sys.getrefcount(o) for o in watched]
    for _ in range(500):
        _swallow(lambda: action(token))
    gc.collect()
    assert [sys.getrefcount(o) for o in watched] == before
    if hasattr(sys, "gettotalrefcount"):
        # Debug interpreter: every reference counts. A large negative drift means the module was
        # compiled without Py_REF_DEBUG (Debian's python3.11d headers reached through -isystem
        # pick up the release pyconfig.h; configure with -DCMAKE_NO_SYSTEM_FROM_IMPORTED=ON).
        assert abs(_total_drift(lambda: action(token), 400) - _total_drift(lambda: action(token), 200)) < 20


def _total_drift(action, n):
    gc.collect()
    start = sys.gettotalrefcount()
    for _ in range(n):
        _swallow(action)
    gc.collect()
    return sys.gettotalrefcount() - start


def test_a_child_process_imports_the_build_under_test():
    # Tests that start a child interpreter must exercise the same build as their own process
    # (the sanitizer run puts its build on PYTHONPATH for exactly that).
    import subprocess
    import t_pathkit
    import t_srvprobe
    import t_trace
    code = "import t_srvprobe, t_pathkit, t_trace; print(t_srvprobe.__file__, t_pathkit.__file__, t_trace.__file__)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, cwd="/")
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == [t_srvprobe.__file__, t_pathkit.__file__, t_trace.__file__]


def test_modules_import_from_a_path_that_is_not_utf8(tmp_path, undecodable_name):
    # Python imports from a directory whose name holds the byte 0xff (os.fsdecode gives a lone
    # surrogate; on Windows the name holds the lone surrogate itself); code objects carry the file
    # name object itself, as for a module written in Python.
    import os
    import shutil
    import subprocess
    import t_pathkit
    import t_srvprobe
    import t_trace
    where = tmp_path / undecodable_name
    where.mkdir()
    for module in (t_srvprobe, t_pathkit, t_trace, native):
        shutil.copy(module.__file__, where)
    (where / "py_twin.py").write_text("def f():\n    pass\n")
    code = (
        "import sys, _t_rtcheck, py_twin, t_pathkit, t_srvprobe, t_trace\n"
        "for m in (_t_rtcheck, t_pathkit, t_srvprobe, t_trace):\n"
        "    assert m.__file__.startswith(sys.path[0]), m.__file__\n"
        "    values = [*vars(m).values(), *(x for c in vars(m).values() if isinstance(c, type) for x in vars(c).values())]\n"
        "    fns = [v for v in values if hasattr(v, '__code__') and v.__module__ == m.__name__]\n"
        "    assert fns and all(f.__code__.co_filename == m.__file__ for f in fns), m\n"
        "assert py_twin.f.__code__.co_filename == py_twin.__file__\n"
        "print('ok')\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.fsdecode(where), *(p for p in sys.path if p)]))
    # a standard extension module copied there and imported the same way: where the interpreter
    # itself cannot import it, the modules' import there proves nothing
    import importlib.machinery
    import importlib.util
    standard = next((spec for spec in map(importlib.util.find_spec, ("array", "_csv", "_json", "math"))
                     if isinstance(spec.loader, importlib.machinery.ExtensionFileLoader)), None)
    if standard:
        shutil.copy(standard.origin, where)
        probe = (f"import sys, {standard.name}\n"
                 f"assert {standard.name}.__file__.startswith(sys.path[0]), {standard.name}.__file__\n")
        tried = subprocess.run([sys.executable, "-c", probe], capture_output=True, timeout=60, env=env, cwd=tmp_path)
        os.remove(where / os.path.basename(standard.origin))
        if tried.returncode != 0:
            pytest.skip(f"Python {sys.version.split()[0]} cannot import an extension module from a directory whose "
                        f"name is not UTF-8 text: the standard {standard.name} module fails there too "
                        f"({tried.stderr.decode(errors='replace').strip().splitlines()[-1]})")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, timeout=60, env=env, cwd=tmp_path)
    assert out.returncode == 0 and out.stdout.strip() == b"ok", out.stderr.decode(errors="replace")


# --- subinterpreters ----------------------------------------------------------------------

def run_in_subinterpreter(code):
    """None where `code` runs in a new subinterpreter, else the text of what it raised there."""
    try:
        import _interpreters as interpreters  # 3.13
    except ImportError:
        interpreters = pytest.importorskip("_xxsubinterpreters", reason="this interpreter has no subinterpreters")
    which = interpreters.create()
    try:
        failure = interpreters.run_string(which, code)
        return None if failure is None else failure.msg
    except Exception as exc:  # noqa: BLE001 - 3.12 raises what the code raised there
        return str(exc)
    finally:
        interpreters.destroy(which)


@pytest.mark.skipif(sys.version_info < (3, 12), reason="a module can say it refuses subinterpreters from 3.12 on")
@pytest.mark.parametrize("name", ["t_srvprobe", "t_pathkit", "t_trace", "_t_rtcheck"])
def test_a_subinterpreter_is_refused_the_modules(name):
    # They keep their names, types and code objects for the process, not per interpreter: where
    # an interpreter asks (3.12 on), the import is refused there, and the main interpreter's
    # modules are untouched.
    assert run_in_subinterpreter("import json") is None
    failure = run_in_subinterpreter(f"import {name}")
    assert failure is not None and f"module {name} does not support loading in subinterpreters" in failure
    assert native.ping.__name__ == "ping"
