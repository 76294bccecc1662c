// _t_rtcheck: a test-only module that exercises the runtime layer from Python.
//
// Every definition here has a twin written in Python in tests/test_runtime.py; the comment
// above each body is that twin. The tests compare the two objects from the outside.
#include "rt.hpp"

#include <cstring>
#include <new>
#include <stdexcept>

namespace {

using rt::Ref;

rt::Id s_started("started"), s_append("append"), s_scale("SCALE"), s_len("len"), s_name("name"),
    s_value("value"), s_inner_suffix(".<locals>.inner"), s_enum("Enum");

// def full(a: int, b: str = "b", *args: tuple, c: list, d: float = 4.5) -> dict:
//     """Return the bound arguments."""
//     return (a, b, args, c, d)
Ref full(rt::Function&, rt::Args a) { return rt::tuple({a[0], a[1], a[4], a[2], a[3]}); }

// def plain(x, y, z, *, k, m):
//     return (x, y, z, k, m)
Ref plain(rt::Function&, rt::Args a) { return rt::tuple({a[0], a[1], a[2], a[3], a[4]}); }

// def ping():
//     return "pong"
Ref ping(rt::Function&, rt::Args) { return rt::str("pong"); }

// def counter(start, stop):
//     """Count from start up to stop; a value sent in jumps there."""
//     started.append(start)
//     n = start
//     while n < stop:
//         sent = yield n
//         n = n + 1 if sent is None else sent
Ref counter_step(rt::Generator& g, PyObject* sent) {
    enum { kStart, kStop, kN };
    if (!g.started()) {
        Ref log = g.func->global(s_started);
        rt::call_method(log, s_append, {g.local(kStart)});
        g.set_local(kN, Ref::borrow(g.local(kStart)));
    } else if (sent == Py_None) {
        Ref one = rt::integer(1);
        g.set_local(kN, rt::check(PyNumber_Add(g.local(kN), one)));
    } else {
        g.set_local(kN, Ref::borrow(sent));
    }
    if (!rt::check(PyObject_RichCompareBool(g.local(kN), g.local(kStop), Py_LT))) return {};
    return Ref::borrow(g.local(kN));
}

// def relay(callback):
//     yield callback()
Ref relay_step(rt::Generator& g, PyObject*) {
    if (g.started()) return {};
    return rt::call(g.local(0));
}

// def outer(x):
//     def inner(y):
//         return (x, y)
//     return inner
Ref inner(rt::Function& fn, rt::Args a) { return rt::tuple({fn.cell(0), a[0]}); }

const rt::FunctionDef inner_def = {.name = "inner", .params = "y", .body = inner, .flags = rt::kNested,
                                   .freevars = "x"};

Ref outer(rt::Function& fn, rt::Args a) {
    Ref qualname = rt::concat({fn.qualname, s_inner_suffix});
    return rt::make_function(rt::context_of(fn), inner_def, qualname, {}, {}, {}, {a[0]});
}

// def scaled(seq):
//     return len(seq) * SCALE
Ref scaled(rt::Function& fn, rt::Args a) {
    Ref length = rt::call(fn.global(s_len), {a[0]});
    Ref scale = fn.global(s_scale);
    return rt::check(PyNumber_Multiply(length, scale));
}

// def visit(callback, *, tag="tag"):
//     callback()
//     return tag
Ref visit(rt::Function&, rt::Args a) {
    rt::call(a[0]);
    return Ref::borrow(a[1]);
}

// No twin: a body that leaves by a C++ exception, or returns nothing without an error.
Ref fail(rt::Function&, rt::Args a) {
    const char* kind = PyUnicode_AsUTF8(a[0]);
    if (!kind) throw rt::PyError{};
    if (!std::strcmp(kind, "runtime")) throw std::runtime_error("disk on fire");
    if (!std::strcmp(kind, "memory")) throw std::bad_alloc();
    if (!std::strcmp(kind, "other")) throw 42;
    if (!std::strcmp(kind, "nothing")) return {};
    return rt::none();
}

// class Box:
//     """A box."""
//     class Inner:
//         def where(self):
//             return "inner"
//     def get(self, key, default=None):
//         return (self, key, default)
//     @classmethod
//     def make(cls, v):
//         return (cls, v)
//     def count(self, n):
//         i = 0
//         while i < n:
//             yield (self, i)
//             i += 1
Ref box_inner_where(rt::Function&, rt::Args) { return rt::str("inner"); }
Ref box_get(rt::Function&, rt::Args a) { return rt::tuple({a[0], a[1], a[2]}); }
Ref box_make(rt::Function&, rt::Args a) { return rt::tuple({a[0], a[1]}); }
Ref box_count_step(rt::Generator& g, PyObject*) {
    enum { kSelf, kN, kI };
    if (!g.started()) {
        g.set_local(kI, rt::integer(0));
    } else {
        Ref one = rt::integer(1);
        g.set_local(kI, rt::check(PyNumber_Add(g.local(kI), one)));
    }
    if (!rt::check(PyObject_RichCompareBool(g.local(kI), g.local(kN), Py_LT))) return {};
    return rt::tuple({g.local(kSelf), g.local(kI)});
}

// class Color(enum.Enum):
//     RED = 1
//     GREEN = 2
//     def describe(self):
//         return (self.name, self.value)
Ref color_describe(rt::Function&, rt::Args a) {
    Ref name = rt::getattr(a[0], s_name);
    Ref value = rt::getattr(a[0], s_value);
    return rt::tuple({name, value});
}

// class CheckError(Exception):
//     pass

const rt::FunctionDef full_def = {.name = "full", .params = "a, b, *args, c, d",
                                  .doc = "Return the bound arguments.", .body = full};
const rt::FunctionDef plain_def = {.name = "plain", .params = "x, y, z, *, k, m", .body = plain};
const rt::FunctionDef ping_def = {.name = "ping", .params = "", .body = ping};
const rt::FunctionDef counter_def = {.name = "counter", .params = "start, stop",
                                     .doc = "Count from start up to stop; a value sent in jumps there.",
                                     .step = counter_step, .extra_locals = 1, .flags = rt::kGenerator};
const rt::FunctionDef relay_def = {.name = "relay", .params = "callback", .step = relay_step,
                                   .flags = rt::kGenerator};
const rt::FunctionDef outer_def = {.name = "outer", .params = "x", .body = outer};
const rt::FunctionDef scaled_def = {.name = "scaled", .params = "seq", .body = scaled};
const rt::FunctionDef visit_def = {.name = "visit", .params = "callback, *, tag", .body = visit};
const rt::FunctionDef fail_def = {.name = "fail", .params = "kind", .body = fail};
const rt::FunctionDef where_def = {.name = "where", .params = "self", .body = box_inner_where};
const rt::FunctionDef get_def = {.name = "get", .params = "self, key, default", .body = box_get};
const rt::FunctionDef make_def = {.name = "make", .params = "cls, v", .body = box_make};
const rt::FunctionDef count_def = {.name = "count", .params = "self, n", .step = box_count_step,
                                   .extra_locals = 1, .flags = rt::kGenerator};
const rt::FunctionDef describe_def = {.name = "describe", .params = "self", .body = color_describe};

PyObject* type_object(PyTypeObject* t) { return reinterpret_cast<PyObject*>(t); }

void body(rt::ModuleBody& m) {
    m.bind_compiled();
    m.import("enum");
    m.set("started", rt::list({}));
    m.set("SCALE", rt::integer(10));

    Ref annotations = rt::dict({{"a", type_object(&PyLong_Type)},
                                {"b", type_object(&PyUnicode_Type)},
                                {"args", type_object(&PyTuple_Type)},
                                {"c", type_object(&PyList_Type)},
                                {"d", type_object(&PyFloat_Type)},
                                {"return", type_object(&PyDict_Type)}});
    m.def(full_def, rt::tuple({Ref(rt::str("b"))}), rt::dict({{"d", Ref(rt::real(4.5))}}),
          std::move(annotations));
    m.def(plain_def);
    m.def(ping_def);
    m.def(counter_def);
    m.def(relay_def);
    m.def(outer_def);
    m.def(scaled_def);
    m.def(visit_def, {}, rt::dict({{"tag", Ref(rt::str("tag"))}}));
    m.def(fail_def);

    const rt::Context& ctx = m.ctx();
    rt::ClassBody box(ctx, "Box", {}, nullptr, "A box.");
    {
        rt::ClassBody inner_cls(ctx, "Inner", {}, &box);
        inner_cls.def(where_def);
        box.set("Inner", inner_cls.finish());
    }
    box.def(get_def, rt::tuple({Py_None}));
    box.def(make_def, {}, {}, {}, type_object(&PyClassMethod_Type));
    box.def(count_def);
    m.set("Box", box.finish());

    Ref enum_base = rt::getattr(m.get("enum"), s_enum);
    rt::ClassBody color(ctx, "Color", {enum_base});
    color.set("RED", rt::integer(1));
    color.set("GREEN", rt::integer(2));
    color.def(describe_def);
    m.set("Color", color.finish());

    rt::ClassBody check_error(ctx, "CheckError", {PyExc_Exception});
    m.set("CheckError", check_error.finish());
}

}  // namespace

RT_MODULE(_t_rtcheck, body)
