// Calling Python (calls.hpp).
#include "rt.hpp"

#include <vector>

namespace rt {

Ref call(PyObject* callable, std::initializer_list<PyObject*> args) {
    return check(PyObject_Vectorcall(callable, args.begin(), args.size(), nullptr));
}

// An argument array on the stack for the usual few arguments, on the heap past that.
class Stack {
public:
    explicit Stack(size_t n) : heap_(n > kSmall ? n : 0), data_(n > kSmall ? heap_.data() : small_) {}
    PyObject*& operator[](size_t i) { return data_[i]; }
    PyObject** data() { return data_; }

private:
    static constexpr size_t kSmall = 12;
    PyObject* small_[kSmall] = {};
    std::vector<PyObject*> heap_;
    PyObject** data_;
};

Ref call_with_names(PyObject* callable, PyObject* self, std::initializer_list<PyObject*> args,
                    std::initializer_list<PyObject*> values, PyObject* names) {
    if (names && static_cast<size_t>(PyTuple_GET_SIZE(names)) != values.size())
        raise_error(PyExc_SystemError, "call_kw: names and values differ");
    size_t first = self ? 1 : 0;
    size_t nargs = first + args.size();
    Stack stack(1 + nargs + values.size());
    stack[1] = self;
    size_t i = 1 + first;
    for (PyObject* a : args) stack[i++] = a;
    for (PyObject* v : values) stack[i++] = v;
    return check(PyObject_Vectorcall(callable, stack.data() + 1, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, names));
}

// LOAD_METHOD's own look-up (there is no public form that leaves the method unbound).
Method::Method(PyObject* obj, Id& name) {
    if (PyModule_CheckExact(obj)) {
        fn_ = getattr(obj, name);
        return;
    }
    PyObject* found = nullptr;
    int unbound = check(compat::get_method(obj, name.get(), &found));
    fn_ = Ref::steal(found);
    if (unbound) {
        RT_TAKEN(unbound_methods);
        self_ = Ref::borrow(obj);
    }
}

Ref call_method(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> args) {
    Stack stack(1 + args.size());
    stack[0] = obj;
    size_t i = 1;
    for (PyObject* a : args) stack[i++] = a;
    return check(PyObject_VectorcallMethod(name, stack.data(), (1 + args.size()) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           nullptr));
}

namespace {
bool dunder(PyObject* name) {
    return PyUnicode_GET_LENGTH(name) >= 2 && PyUnicode_READ_CHAR(name, 0) == '_' && PyUnicode_READ_CHAR(name, 1) == '_';
}
// The value of a plain module's non-dunder attribute from its namespace (borrowed; NULL when it
// is not there, or when the module's own look-up must decide).
PyObject* module_namespace_value(PyObject* obj, PyObject* name) {
    if (!PyModule_CheckExact(obj) || !PyUnicode_CheckExact(name) || dunder(name)) return nullptr;
    PyObject* v = PyDict_GetItemWithError(PyModule_GetDict(obj), name);
    if (!v && PyErr_Occurred()) throw PyError();
    if (v) RT_TAKEN(module_attrs);
    return v;
}
}  // namespace

Ref getattr(PyObject* obj, PyObject* name) {
    if (PyObject* v = module_namespace_value(obj, name)) return Ref::borrow(v);
    // An exact str name is what PyObject_GetAttr checks for: go to the slot.
    getattrofunc get = Py_TYPE(obj)->tp_getattro;
    if (get && PyUnicode_CheckExact(name)) return check(get(obj, name));
    return check(PyObject_GetAttr(obj, name));
}

Ref getattr(PyObject* obj, PyObject* name, PyObject* fallback) {
    if (PyObject* v = module_namespace_value(obj, name)) return Ref::borrow(v);
    if (PyModule_CheckExact(obj) && PyUnicode_CheckExact(name) && !dunder(name)) {
        // Not in the namespace: only a module __getattr__ could still answer. Spares the
        // AttributeError that the module's look-up would build only to have it dropped.
        PyObject* hook = PyDict_GetItemWithError(PyModule_GetDict(obj), "__getattr__"_id);
        if (!hook && PyErr_Occurred()) throw PyError();
        if (!hook) return Ref::borrow(fallback);
    }
    Ref v = find_attr(obj, name);
    return v ? std::move(v) : Ref::borrow(fallback);
}

void setattr(PyObject* obj, PyObject* name, PyObject* value) {
    // An interned exact str is what PyObject_SetAttr would make of the name: go to the slot.
    setattrofunc set = Py_TYPE(obj)->tp_setattro;
    if (set && PyUnicode_CheckExact(name) && PyUnicode_CHECK_INTERNED(name)) {
        check(set(obj, name, value));
        return;
    }
    check(PyObject_SetAttr(obj, name, value));
}

Ref find_attr(PyObject* obj, PyObject* name) {
    PyObject* v = nullptr;
    check(compat::lookup_attr(obj, name, &v));
    return Ref::steal(v);
}

bool hasattr(PyObject* obj, PyObject* name) { return find_attr(obj, name).get() != nullptr; }

namespace {
bool exact_strs(PyObject* a, PyObject* b) {
    if (!PyUnicode_CheckExact(a) || !PyUnicode_CheckExact(b)) return false;
    RT_TAKEN(str_methods);
    return true;
}
}  // namespace

Ref startswith(PyObject* s, PyObject* prefix) {
    if (exact_strs(s, prefix)) return boolean(check(static_cast<int>(PyUnicode_Tailmatch(s, prefix, 0, PY_SSIZE_T_MAX, -1))));
    return call_method(s, "startswith"_id, {prefix});
}

Ref endswith(PyObject* s, PyObject* suffix) {
    if (exact_strs(s, suffix)) return boolean(check(static_cast<int>(PyUnicode_Tailmatch(s, suffix, 0, PY_SSIZE_T_MAX, 1))));
    return call_method(s, "endswith"_id, {suffix});
}

Ref replace(PyObject* s, PyObject* old, PyObject* replacement) {
    if (exact_strs(s, old) && PyUnicode_CheckExact(replacement)) return check(PyUnicode_Replace(s, old, replacement, -1));
    return call_method(s, "replace"_id, {old, replacement});
}

Ref count(PyObject* s, PyObject* sub) {
    if (exact_strs(s, sub)) {
        Py_ssize_t n = PyUnicode_Count(s, sub, 0, PY_SSIZE_T_MAX);
        if (n < 0) throw PyError();
        return check(PyLong_FromSsize_t(n));
    }
    return call_method(s, "count"_id, {sub});
}

Ref split(PyObject* s, PyObject* sep) {
    if (exact_strs(s, sep)) return check(PyUnicode_Split(s, sep, -1));
    return call_method(s, "split"_id, {sep});
}

Ref dict_get(PyObject* d, PyObject* key, PyObject* fallback) {
    if (PyDict_CheckExact(d)) {
        PyObject* v = PyDict_GetItemWithError(d, key);
        if (!v && PyErr_Occurred()) throw PyError();
        return Ref::borrow(v ? v : fallback);
    }
    return call_method(d, "get"_id, {key, fallback});
}

bool truth_of(PyObject* obj) { return check(PyObject_IsTrue(obj)) != 0; }

bool equal(PyObject* a, PyObject* b) { return compare(a, b, Py_EQ); }

Ref comparison(PyObject* a, PyObject* b, int op) { return check(PyObject_RichCompare(a, b, op)); }

bool compare(PyObject* a, PyObject* b, int op) { return truth(Ref(comparison(a, b, op))); }

Ref getitem(PyObject* obj, PyObject* key) { return check(PyObject_GetItem(obj, key)); }

Ref getitem(PyObject* obj, Py_ssize_t index) {
    Ref key = check(PyLong_FromSsize_t(index));
    return getitem(obj, key);
}

void unpack(PyObject* item, Ref* out, int n) {
    // an exact tuple or list of the right length gives its items, as UNPACK_SEQUENCE does
    if (PyTuple_CheckExact(item) && PyTuple_GET_SIZE(item) == n) {
        for (int i = 0; i < n; ++i) out[i] = Ref::borrow(PyTuple_GET_ITEM(item, i));
        return;
    }
    if (PyList_CheckExact(item) && PyList_GET_SIZE(item) == n) {
        for (int i = 0; i < n; ++i) out[i] = Ref::borrow(PyList_GET_ITEM(item, i));
        return;
    }
    Ref it = Ref::steal(PyObject_GetIter(item));
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(item)->tp_iter && !PySequence_Check(item)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(item)->tp_name);
        }
        throw PyError();
    }
    for (int i = 0; i < n; ++i) {
        out[i] = Ref::steal(PyIter_Next(it));
        if (!out[i]) {
            if (PyErr_Occurred()) throw PyError();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %d, got %d)", n, i);
            throw PyError();
        }
    }
    Ref extra = Ref::steal(PyIter_Next(it));
    if (extra) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %d)", n);
        throw PyError();
    }
    if (PyErr_Occurred()) throw PyError();
}

// --- namespaces, modules, globals and frames ---------------------------------------------

bool dict_versions_ok = false;

void check_dict_versions() {
    // A version is unique within one interpreter only (from 3.12 each counts its own): once a
    // module runs in a second interpreter, no look-up is remembered again in this process.
    bool in_main = PyInterpreterState_Get() == PyInterpreterState_Main();
    if (!in_main) dict_versions_ok = false;
    static bool checked = false;
    if (checked) return;
    checked = true;
    if (!in_main) return;
    // {} -> {"a": 1} -> {"a": 2} -> {} and another dict given "a": five states, five versions;
    // a read changes none
    try {
        Ref d = check(PyDict_New()), other = check(PyDict_New());
        Ref key = from_utf8("a"), one = integer(1), two = integer(2);
        uint64_t seen[5];
        seen[0] = compat::dict_version(d);
        check(PyDict_SetItem(d, key, one));
        seen[1] = compat::dict_version(d);
        check(PyDict_SetItem(d, key, two));
        seen[2] = compat::dict_version(d);
        PyObject* read = PyDict_GetItemWithError(d, key);
        bool read_kept = read == two.get() && compat::dict_version(d) == seen[2];
        check(PyDict_DelItem(d, key));
        seen[3] = compat::dict_version(d);
        check(PyDict_SetItem(other, key, one));
        seen[4] = compat::dict_version(other);
        bool distinct = read_kept;
        for (int i = 0; i < 5; ++i)
            for (int j = 0; j < i; ++j) distinct = distinct && seen[i] != seen[j];
        dict_versions_ok = distinct;
    } catch (const PyError&) {  // (memory, most likely: every look-up asks the dict)
        PyErr_Clear();
        dict_versions_ok = false;
    }
}

Ref import_top(const char* dotted) {
    Ref name = from_utf8(dotted);
    return check(PyImport_ImportModuleLevelObject(name, nullptr, nullptr, nullptr, 0));
}

// sys.modules[name], imported if missing. (PyImport_GetModule would also read
// __spec__._initializing: two attribute lookups per call, for modules imported long ago.)
Ref module(PyObject* name) {
    PyObject* m = PyDict_GetItemWithError(PyImport_GetModuleDict(), name);
    if (m && m != Py_None) return Ref::borrow(m);
    if (PyErr_Occurred()) throw PyError();
    return check(PyImport_Import(name));
}

Ref mapping_item(PyObject* mapping, PyObject* name) {
    if (PyObject* v = PyObject_GetItem(mapping, name)) return Ref::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw PyError();
    PyErr_Clear();
    return Ref();
}

Ref load_global(PyObject* globals, PyObject* builtins, PyObject* name) {
    for (PyObject* ns : {globals, builtins}) {
        if (!ns) continue;
        if (!PyDict_CheckExact(ns)) {
            if (Ref v = mapping_item(ns, name)) return v;
            continue;
        }
        PyObject* v = PyDict_GetItemWithError(ns, name);
        if (v) return Ref::borrow(v);
        if (PyErr_Occurred()) throw PyError();
    }
    name_error(name);
}

void name_error(PyObject* name) {
    // As ceval's format_exc_check_arg: the text, and .name for the "Did you mean" hint.
    Ref message = check(PyUnicode_FromFormat("name '%.200U' is not defined", name));
    Ref exc = call(PyExc_NameError, {message});
    setattr(exc, "name"_id, name);
    raise(exc);
}

PyFrameObject* caller_frame() {
    PyFrameObject* frame = PyEval_GetFrame();
    if (!frame && PyEval_GetGlobals()) {  // a frame runs, and its object could not be made
        PyErr_NoMemory();
        throw PyError();
    }
    return frame;
}

PyObject* builtins_of(PyObject* globals) {
    PyObject* b = PyDict_GetItemWithError(globals, "__builtins__"_id);
    if (!b) {
        if (PyErr_Occurred()) throw PyError();
        return PyEval_GetBuiltins();
    }
    return PyModule_Check(b) ? PyModule_GetDict(b) : b;
}

}  // namespace rt
