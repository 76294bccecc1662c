// Calling Python: calls, attributes, truth and comparisons, items, a few methods of str and
// dict, modules, globals and the caller's frame, each as the Python expression does it.
#pragma once

#include "names.hpp"

#include <initializer_list>
#include <type_traits>

namespace rt {

// A name and its value, for rt::dict.
struct Kw {
    PyObject* name;  // an interned str ("name"_id)
    PyObject* value;
};

Ref call(PyObject* callable, std::initializer_list<PyObject*> args = {});
// obj.name(*args), the arguments already evaluated: the interpreter's own method call, which
// makes no bound method for a function found on the type.
Ref call_method(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> args = {});
// callable(*args, **dict(zip(names, values))) with a keyword-names tuple made once per call site:
// call_kw<"timeout", "encoding">(f, {a}, {t, e}) is f(a, timeout=t, encoding=e)
// (`self`: put before args, for an unbound method; `names` NULL: no keywords)
Ref call_with_names(PyObject* callable, PyObject* self, std::initializer_list<PyObject*> args,
                    std::initializer_list<PyObject*> values, PyObject* names);
template <Text... S>
Ref call_kw(PyObject* callable, std::initializer_list<PyObject*> args, std::initializer_list<PyObject*> values) {
    return call_with_names(callable, nullptr, args, values, kwnames<S...>());
}
// obj.name, to be called later: Method m(obj, "name"_id); ...; m.call_kw<"k">({a}, {v}) is
// obj.name(a, k=v) where the arguments are evaluated after the look-up, as the expression does.
// As the interpreter's LOAD_METHOD, a function found on the type stays unbound beside obj (no
// bound method is made; where the version lets us look it up so, compat.hpp); a plain module's
// attribute comes from its namespace, as getattr reads it.
class Method {
public:
    Method(PyObject* obj, Id& name);
    Ref operator()(std::initializer_list<PyObject*> args = {}) const {
        return call_with_names(fn_, self_, args, {}, nullptr);
    }
    template <Text... S>
    Ref call_kw(std::initializer_list<PyObject*> args, std::initializer_list<PyObject*> values) const {
        return call_with_names(fn_, self_, args, values, kwnames<S...>());
    }

private:
    Ref fn_;
    Ref self_;  // obj, when fn_ is the function found on its type
};
// obj.name(*args) with an interned name: a plain module's attribute from its namespace.
inline Ref call_method(PyObject* obj, Id& name, std::initializer_list<PyObject*> args = {}) {
    if (PyModule_CheckExact(obj)) return Method(obj, name)(args);
    return call_method(obj, name.get(), args);
}

// obj.name. For a plain module, a name that is not a dunder is read from its namespace first:
// the module type defines dunders only, so that is where the look-up ends up anyway.
Ref getattr(PyObject* obj, PyObject* name);
// getattr(obj, name, fallback): only AttributeError gives the fallback (borrowed, may be NULL).
Ref getattr(PyObject* obj, PyObject* name, PyObject* fallback);
// obj.name, or an empty Ref where only an AttributeError says "no such attribute" (the
// interpreter's own look-up, which spares making that AttributeError).
Ref find_attr(PyObject* obj, PyObject* name);
void setattr(PyObject* obj, PyObject* name, PyObject* value);
bool hasattr(PyObject* obj, PyObject* name);  // AttributeError means false, other errors propagate
// The same with an interned name ("name"_id), through the instance-values fast path where it
// holds (defined in instance_values.hpp).
inline Ref getattr(PyObject* obj, Id& name);
inline Ref find_attr(PyObject* obj, Id& name);
inline void setattr(PyObject* obj, Id& name, PyObject* value);

// obj.name(*args), obj usually a module
template <class N, class... A>
Ref call_attr(PyObject* obj, N&& name, A&&... args) {
    Ref fn = getattr(obj, name);
    PyObject* stack[] = {nullptr, static_cast<PyObject*>(args)...};
    return check(PyObject_Vectorcall(fn, stack + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

bool truth_of(PyObject* obj);  // bool(obj), by the object's own __bool__ or __len__
// bool(obj): True, False and None answer at once, as PyObject_IsTrue's own first tests do
inline bool truth(PyObject* obj) {
    if (obj == Py_True) return true;
    if (obj == Py_False || obj == Py_None) return false;
    return truth_of(obj);
}
// bool(a == b): Python's ==, which asks __eq__ even of an object compared with itself (`in`
// and list.index are the places where identity answers first: PyObject_RichCompareBool).
bool equal(PyObject* a, PyObject* b);
bool compare(PyObject* a, PyObject* b, int op);  // bool(a <op> b)
Ref comparison(PyObject* a, PyObject* b, int op);  // a <op> b, the value itself
Ref getitem(PyObject* obj, PyObject* key);
Ref getitem(PyObject* obj, Py_ssize_t index);
template <class I, std::enable_if_t<std::is_integral_v<I>, int> = 0>
Ref getitem(PyObject* obj, I index) {
    return getitem(obj, static_cast<Py_ssize_t>(index));
}

// A few methods of str and dict, as `obj.method(...)` calls them: an exact str (or dict) with
// exact str arguments goes straight to the C API (the methods of an exact built-in cannot be
// changed); anything else gets the method call.
Ref startswith(PyObject* s, PyObject* prefix);
Ref endswith(PyObject* s, PyObject* suffix);
Ref replace(PyObject* s, PyObject* old, PyObject* replacement);
Ref count(PyObject* s, PyObject* sub);
Ref split(PyObject* s, PyObject* sep);
Ref dict_get(PyObject* d, PyObject* key, PyObject* fallback = Py_None);

// `a, b, ... = item` for n targets, with the interpreter's own messages (unpack_iterable)
void unpack(PyObject* item, Ref* out, int n);

// Modules: `import a.b` returns the top package, as the statement binds it.
Ref import_top(const char* dotted);
// The interpreter's own module (sys.modules first, importing if needed).
Ref module(PyObject* dotted);
inline Ref module(Id& dotted) {
    PyObject* m = namespace_get(PyImport_GetModuleDict(), dotted);
    if (m && m != Py_None) return Ref::borrow(m);
    return module(dotted.get());
}

// The innermost running Python frame (borrowed): a native function pushes none, so this is its
// caller's, the frame inspect.currentframe().f_back gives a Python function; NULL when no Python
// code runs. (PyEval_GetFrame hides a failure to make the frame object; that is a MemoryError.)
PyFrameObject* caller_frame();

// A global as a function whose namespace is `globals` loads it: the namespace, then its
// builtins, else the interpreter's NameError (with .name set, for the "Did you mean" hint). As
// LOAD_GLOBAL reads them, a namespace that is not an exact dict (a function's builtins may be any
// mapping) is asked through its own __getitem__, a KeyError meaning "not there".
Ref load_global(PyObject* globals, PyObject* builtins, PyObject* name);
[[noreturn]] void name_error(PyObject* name);
Ref mapping_item(PyObject* mapping, PyObject* name);  // mapping[name], empty on KeyError
inline Ref load_global(PyObject* globals, PyObject* builtins, Id& name) {
    for (PyObject* ns : {globals, builtins}) {
        if (!ns) continue;
        if (!PyDict_CheckExact(ns)) {
            if (Ref v = mapping_item(ns, name.get())) return v;
        } else if (PyObject* v = namespace_get(ns, name)) {
            return Ref::borrow(v);
        }
    }
    name_error(name);
}
// The builtins a function defined in `globals` uses (globals["__builtins__"], as CPython
// takes them when it makes the function), borrowed.
PyObject* builtins_of(PyObject* globals);

}  // namespace rt
