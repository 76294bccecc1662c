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
using namespace rt::literals;

// def full(a: int, b: str = "b", *args: tuple, c: list, d: float = 4.5) -> dict:
//     """Return the bound arguments."""
//     return (a, b, args, c, d)
RT_ARGS(full_args, a, b, c, d, args);
Ref full(rt::Function&, const full_args& x) { return rt::tuple({x.a, x.b, x.args, x.c, x.d}); }
const rt::Def full_def = rt::def<full>(R"(def full(a: int, b: str = "b", *args: tuple, c: list, d: float = 4.5) -> dict:)",
                                       "Return the bound arguments.");

// def plain(x, y, z, *, k, m):
//     return (x, y, z, k, m)
RT_ARGS(plain_args, x, y, z, k, m);
Ref plain(rt::Function&, const plain_args& a) { return rt::tuple({a.x, a.y, a.z, a.k, a.m}); }
const rt::Def plain_def = rt::def<plain>("def plain(x, y, z, *, k, m):");

// def ping():
//     return "pong"
Ref ping(rt::Function&) { return rt::from_utf8("pong"); }
const rt::Def ping_def = rt::def<ping>("def ping():");

// def sum_of(a, b, c, d):
//     return a + "-" + b + c + d
RT_ARGS(sum_of_args, a, b, c, d);
Ref sum_of(rt::Function&, const sum_of_args& x) {
    rt::StrSum<5> s;
    s.add(x.a);
    s.add("-"_id);
    s.add(x.b);
    s.add(x.c);
    s.add(x.d);
    return s.result();
}
const rt::Def sum_of_def = rt::def<sum_of>("def sum_of(a, b, c, d):");

// def counter(start, stop):
//     """Count from start up to stop; a value sent in jumps there."""
//     started.append(start)
//     n = start
//     while n < stop:
//         sent = yield n
//         n = n + 1 if sent is None else sent
RT_LOCALS(counter_locals, start, stop, n);
Ref counter_step(rt::Generator& g, PyObject* sent) {
    using enum counter_locals::Index;
    if (!g.started()) {
        rt::call_method(g.func->global("started"_id), "append"_id, {g.local(start)});
        g.set_local(n, Ref::borrow(g.local(start)));
    } else if (sent == Py_None) {
        g.set_local(n, rt::check(PyNumber_Add(g.local(n), Ref(rt::integer(1)))));
    } else {
        g.set_local(n, Ref::borrow(sent));
    }
    if (!rt::compare(g.local(n), g.local(stop), Py_LT)) return {};
    return Ref::borrow(g.local(n));
}
const rt::Def counter_def = rt::generator_def<counter_step, counter_locals>(
    "def counter(start, stop):", "Count from start up to stop; a value sent in jumps there.");

// def relay(callback):
//     yield callback()
RT_LOCALS(relay_locals, callback);
Ref relay_step(rt::Generator& g, PyObject*) {
    using enum relay_locals::Index;
    if (g.started()) return {};
    return rt::call(g.local(callback));
}
const rt::Def relay_def = rt::generator_def<relay_step, relay_locals>("def relay(callback):");

// def outer(x):
//     def inner(y):
//         return (x, y)
//     return inner
RT_ARGS(inner_args, y);
Ref inner(rt::Function& fn, const inner_args& a) { return rt::tuple({Ref(fn.free_var(0)), a.y}); }
const rt::Def inner_def = rt::nested_def<inner>("def inner(y):", "x");

RT_ARGS(outer_args, x);
Ref outer(rt::Function& fn, const outer_args& a) {
    Ref qualname = rt::concat({fn.qualname, ".<locals>.inner"_id});
    return rt::make_function(rt::context_of(fn), inner_def, qualname, {a.x});
}
const rt::Def outer_def = rt::def<outer>("def outer(x):");

// def scaled(seq):
//     return len(seq) * SCALE
RT_ARGS(scaled_args, seq);
Ref scaled(rt::Function& fn, const scaled_args& a) {
    Ref length = rt::call(fn.global("len"_id), {a.seq});
    return rt::check(PyNumber_Multiply(length, Ref(fn.global("SCALE"_id))));
}
const rt::Def scaled_def = rt::def<scaled>("def scaled(seq):");

// def visit(callback, *, tag="tag"):
//     callback()
//     return tag
RT_ARGS(visit_args, callback, tag);
Ref visit(rt::Function&, const visit_args& a) {
    rt::call(a.callback);
    return Ref::borrow(a.tag);
}
const rt::Def visit_def = rt::def<visit>(R"(def visit(callback, *, tag="tag"):)");

// def handle(inner, handler):
//     try:
//         return inner()
//     except Exception as e:
//         return handler(e)
RT_ARGS(handle_args, inner, handler);
Ref handle(rt::Function&, const handle_args& a) {
    return rt::try_except(
        {PyExc_Exception}, [&] { return rt::call(a.inner); }, [&](PyObject* e) { return rt::call(a.handler, {e}); });
}
const rt::Def handle_def = rt::def<handle>("def handle(inner, handler):");

// def convert(inner):
//     try:
//         return inner()
//     except LookupError as e:
//         raise ValueError("converted") from e
RT_ARGS(convert_args, inner);
Ref convert(rt::Function&, const convert_args& a) {
    return rt::try_except(
        {PyExc_LookupError}, [&] { return rt::call(a.inner); },
        [&](PyObject* e) -> Ref { rt::raise_from(Ref(rt::call(PyExc_ValueError, {"converted"_id})), e); });
}
const rt::Def convert_def = rt::def<convert>("def convert(inner):");

// def rethrow(inner, seen):
//     try:
//         return inner()
//     except Exception:
//         seen(sys.exc_info()[1])
//         raise
RT_ARGS(rethrow_args, inner, seen);
Ref rethrow(rt::Function&, const rethrow_args& a) {
    return rt::try_except(
        {PyExc_Exception}, [&] { return rt::call(a.inner); },
        [&](PyObject* e) -> Ref {
            Ref handled = Ref::steal(PyErr_GetHandledException());
            rt::call(a.seen, {handled ? handled.get() : Py_None});
            rt::reraise(e);
        });
}
const rt::Def rethrow_def = rt::def<rethrow>("def rethrow(inner, seen):");

// def cleanup(body, final):
//     try:
//         body()
//     finally:
//         final()
RT_ARGS(cleanup_args, body, final);
Ref cleanup(rt::Function&, const cleanup_args& a) {
    rt::try_finally([&] { rt::call(a.body); }, [&] { rt::call(a.final); });
    return rt::none();
}
const rt::Def cleanup_def = rt::def<cleanup>("def cleanup(body, final):");

// def within(manager, body):
//     result = None
//     with manager as value:
//         result = body(value)
//     return result
RT_ARGS(within_args, manager, body);
Ref within(rt::Function&, const within_args& a) {
    Ref result = rt::none();
    rt::with(a.manager, [&](PyObject* value) { result = rt::call(a.body, {value}); });
    return result;
}
const rt::Def within_def = rt::def<within>("def within(manager, body):");

// No twin: a body that leaves by a C++ exception, returns nothing without an error, or throws
// "an error is set" with none set.
RT_ARGS(fail_args, kind);
Ref fail(rt::Function&, const fail_args& a) {
    const char* kind = PyUnicode_AsUTF8(a.kind);
    if (!kind) throw rt::PyError();
    if (!std::strcmp(kind, "runtime")) throw std::runtime_error("disk on fire");
    if (!std::strcmp(kind, "memory")) throw std::bad_alloc();
    if (!std::strcmp(kind, "other")) throw 42;
    if (!std::strcmp(kind, "nothing")) return {};
    if (!std::strcmp(kind, "unset")) throw rt::PyError();
    return rt::none();
}
const rt::Def fail_def = rt::def<fail>("def fail(kind):");

// No twin: `with` around a body that fails in C++ (MemoryError reaches __exit__ and the host).
RT_ARGS(with_failure_args, manager);
Ref with_failure(rt::Function&, const with_failure_args& a) {
    rt::with(a.manager, [](PyObject*) { throw std::bad_alloc(); });
    return rt::none();
}
const rt::Def with_failure_def = rt::def<with_failure>("def with_failure(manager):");

// No twin: declarations that do not fit their bodies, made at call time: each must fail with
// SystemError naming the declaration. Made by hand, past rt::def's build-time check of the names,
// so that the runtime's own checks answer; "count" is a body whose names differ from its line.
RT_ARGS(two_args, a, b);
Ref two_params(rt::Function&, const two_args&) { return rt::none(); }
constexpr rt::Def unchecked(const char* line, const char* names = "a, b") {
    return rt::Def{.line = line, .body = rt::run_body<two_params>, .names = names};
}
const rt::Def bad_count_def = unchecked("def bad_count(a, b, c):");
const rt::Def bad_order_def = unchecked("def bad_order(a, b):", "b, a");
const rt::Def bad_default_def = unchecked("def bad_default(a=1, b):");
const rt::Def bad_line_def = unchecked("def bad_line a, b:");
const rt::Def bad_expression_def = unchecked("def bad_expression(a, b=1 + 2):");
const rt::Def bad_kwargs_def = unchecked("def bad_kwargs(a, **b):");
const rt::Def bad_slash_def = unchecked("def bad_slash(a, /, b):");
const rt::Def bad_empty_def = unchecked("def bad_empty(a, b=):");
const rt::Def bad_duplicate_def = unchecked("def bad_duplicate(a, a):", "a, a");
const rt::Def bad_star_def = unchecked("def bad_star(a, b, *):");
const rt::Def bad_junk_def = unchecked("def bad_junk(a, b) junk -> int:");
const rt::Def bad_zero_def = unchecked("def bad_zero(a, b=010):");
RT_ARGS(make_bad_args, kind);
Ref make_bad(rt::Function& fn, const make_bad_args& a) {
    const char* kind = PyUnicode_AsUTF8(a.kind);
    if (!kind) throw rt::PyError();
    struct Named {
        const char* kind;
        const rt::Def* def;
    };
    static const Named table[] = {{"count", &bad_count_def},       {"order", &bad_order_def},
                                  {"default", &bad_default_def},
                                  {"line", &bad_line_def},         {"kwargs", &bad_kwargs_def},
                                  {"slash", &bad_slash_def},       {"empty", &bad_empty_def},
                                  {"duplicate", &bad_duplicate_def}, {"star", &bad_star_def},
                                  {"junk", &bad_junk_def},         {"zero", &bad_zero_def}};
    const rt::Def* def = &bad_expression_def;
    for (const Named& n : table)
        if (!std::strcmp(kind, n.kind)) def = n.def;
    return rt::make_function(rt::context_of(fn), *def, a.kind);
}
const rt::Def make_bad_def = rt::def<make_bad>("def make_bad(kind):");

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
RT_ARGS(self_args, self);
Ref box_inner_where(rt::Function&, const self_args&) { return rt::from_utf8("inner"); }
const rt::Def where_def = rt::def<box_inner_where>("def where(self):");

RT_ARGS(get_args, self, key, default_);
Ref box_get(rt::Function&, const get_args& a) { return rt::tuple({a.self, a.key, a.default_}); }
const rt::Def get_def = rt::def<box_get>("def get(self, key, default=None):");

RT_ARGS(make_args, cls, v);
Ref box_make(rt::Function&, const make_args& a) { return rt::tuple({a.cls, a.v}); }
const rt::Def make_def = rt::def<box_make>("def make(cls, v):");

RT_LOCALS(count_locals, self, n, i);
Ref box_count_step(rt::Generator& g, PyObject*) {
    using enum count_locals::Index;
    if (!g.started())
        g.set_local(i, rt::integer(0));
    else
        g.set_local(i, rt::check(PyNumber_Add(g.local(i), Ref(rt::integer(1)))));
    if (!rt::compare(g.local(i), g.local(n), Py_LT)) return {};
    return rt::tuple({g.local(self), g.local(i)});
}
const rt::Def count_def = rt::generator_def<box_count_step, count_locals>("def count(self, n):");

// class Color(enum.Enum):
//     RED = 1
//     GREEN = 2
//     def describe(self):
//         return (self.name, self.value)
Ref color_describe(rt::Function&, const self_args& a) {
    return rt::tuple({Ref(rt::getattr(a.self, "name"_id)), Ref(rt::getattr(a.self, "value"_id))});
}
const rt::Def describe_def = rt::def<color_describe>("def describe(self):");

// class CheckError(Exception):
//     pass

// --- the runtime's fast paths, counted ---------------------------------------------------
// (no twins: these show from the outside which path a call took)

RT_ARGS(obj_args, obj);
RT_ARGS(obj_value_args, obj, value);
// obj.value, obj.value = value, getattr(obj, "value", None), obj.get(), the global SCALE,
// module.sep, format(obj, ""), obj.startswith(value)
Ref read_value(rt::Function&, const obj_args& a) { return rt::getattr(a.obj, "value"_id); }
Ref write_value(rt::Function&, const obj_value_args& a) {
    rt::setattr(a.obj, "value"_id, a.value);
    return rt::none();
}
Ref value_or_none(rt::Function&, const obj_args& a) {
    Ref v = rt::find_attr(a.obj, "value"_id);
    return v ? std::move(v) : rt::none();
}
Ref call_get(rt::Function&, const obj_args& a) { return rt::Method(a.obj, "get"_id)(); }
Ref read_scale(rt::Function& fn) { return fn.global("SCALE"_id); }
Ref read_sep(rt::Function&, const obj_args& a) { return rt::getattr(a.obj, "sep"_id); }
Ref text_of(rt::Function&, const obj_args& a) { return rt::format(a.obj); }
Ref starts(rt::Function&, const obj_value_args& a) { return rt::startswith(a.obj, a.value); }
const rt::Def read_value_def = rt::def<read_value>("def read_value(obj):");
const rt::Def write_value_def = rt::def<write_value>("def write_value(obj, value):");
const rt::Def value_or_none_def = rt::def<value_or_none>("def value_or_none(obj):");
const rt::Def call_get_def = rt::def<call_get>("def call_get(obj):");
const rt::Def read_scale_def = rt::def<read_scale>("def read_scale():");
const rt::Def read_sep_def = rt::def<read_sep>("def read_sep(obj):");
const rt::Def text_of_def = rt::def<text_of>("def text_of(obj):");
const rt::Def starts_def = rt::def<starts>("def starts(obj, value):");

// def fast_paths(): {path: times taken}
Ref fast_paths(rt::Function&) { return rt::fast_path_table(); }
const rt::Def fast_paths_def = rt::def<fast_paths>("def fast_paths():");

// def instance_layout(use=None): whether instance values are read in place; use=False turns
// that off for the process, as a layout found otherwise at start does
RT_ARGS(layout_args, use);
Ref instance_layout(rt::Function&, const layout_args& a) {
    if (a.use == Py_False) rt::instance_layout_ok = false;
    return rt::boolean(rt::instance_layout_ok);
}
const rt::Def instance_layout_def = rt::def<instance_layout>("def instance_layout(use=None):");

void body(rt::ModuleBody& m) {
    m.bind_compiled();
    m.import("enum");
    m.set("started", rt::list({}));
    m.set("SCALE", rt::integer(10));

    m.def(full_def);
    m.def(plain_def);
    m.def(ping_def);
    m.def(sum_of_def);
    m.def(counter_def);
    m.def(relay_def);
    m.def(outer_def);
    m.def(scaled_def);
    m.def(visit_def);
    m.def(handle_def);
    m.def(convert_def);
    m.def(rethrow_def);
    m.def(cleanup_def);
    m.def(within_def);
    m.def(fail_def);
    m.def(with_failure_def);
    m.def(make_bad_def);

    const rt::Context& ctx = m.ctx();
    rt::ClassBody box(ctx, "Box", {}, nullptr, "A box.");
    {
        rt::ClassBody inner_cls(ctx, "Inner", {}, &box);
        inner_cls.def(where_def);
        box.set("Inner", inner_cls.finish());
    }
    box.def(get_def);
    box.classmethod(make_def);
    box.def(count_def);
    m.set("Box", box.finish());

    rt::ClassBody color(ctx, "Color", {Ref(rt::getattr(m.get("enum"), "Enum"_id))});
    color.set("RED", rt::integer(1));
    color.set("GREEN", rt::integer(2));
    color.def(describe_def);
    m.set("Color", color.finish());

    rt::ClassBody check_error(ctx, "CheckError", {PyExc_Exception});
    m.set("CheckError", check_error.finish());

    for (const rt::Def* d : {&read_value_def, &write_value_def, &value_or_none_def, &call_get_def, &read_scale_def,
                             &read_sep_def, &text_of_def, &starts_def, &fast_paths_def, &instance_layout_def})
        m.def(*d);
}

}  // namespace

RT_MODULE(_t_rtcheck, body)
