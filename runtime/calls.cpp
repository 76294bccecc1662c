// Calling Python, making values and texts.
#include "rt.hpp"

#include <vector>

namespace rt {

void raise(PyObject* type, const char* utf8_message) {
    PyErr_SetString(type, utf8_message);
    throw PyError{};
}

void raise(PyObject* type, PyObject* message) {
    PyErr_SetObject(type, message);
    throw PyError{};
}

Ref fetch_exception() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return Ref::steal(value);
}

void reraise(Ref exc) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc.get()));
    Py_INCREF(type);
    PyObject* tb = PyException_GetTraceback(exc);
    PyErr_Restore(type, exc.release(), tb);
    throw PyError{};
}

bool pending(PyObject* type) { return PyErr_Occurred() && PyErr_ExceptionMatches(type); }

// --- calls -----------------------------------------------------------------------------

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

Ref call(PyObject* callable, std::initializer_list<PyObject*> args, std::initializer_list<Kw> kwargs) {
    // args then keyword values, one slot in front so the callee may prepend `self` in place
    Stack stack(1 + args.size() + kwargs.size());
    Ref names = check(PyTuple_New(static_cast<Py_ssize_t>(kwargs.size())));
    size_t i = 1;
    for (PyObject* a : args) stack[i++] = a;
    Py_ssize_t k = 0;
    for (const Kw& kw : kwargs) {
        PyTuple_SET_ITEM(names.get(), k++, check(PyUnicode_InternFromString(kw.name)).release());
        stack[i++] = kw.value;
    }
    return check(PyObject_Vectorcall(callable, stack.data() + 1,
                                     args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, names));
}

Ref call_method(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> args) {
    Stack stack(1 + args.size());
    stack[0] = obj;
    size_t i = 1;
    for (PyObject* a : args) stack[i++] = a;
    return check(PyObject_VectorcallMethod(name, stack.data(), (1 + args.size()) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           nullptr));
}

Ref getattr(PyObject* obj, PyObject* name) { return check(PyObject_GetAttr(obj, name)); }

void setattr(PyObject* obj, PyObject* name, PyObject* value) {
    check(PyObject_SetAttr(obj, name, value));
}

bool hasattr(PyObject* obj, PyObject* name) {
    PyObject* v = nullptr;
    check(_PyObject_LookupAttr(obj, name, &v));
    Py_XDECREF(v);
    return v != nullptr;
}

bool truth(PyObject* obj) { return check(PyObject_IsTrue(obj)) != 0; }

bool equal(PyObject* a, PyObject* b) { return check(PyObject_RichCompareBool(a, b, Py_EQ)) != 0; }

Ref getitem(PyObject* obj, PyObject* key) { return check(PyObject_GetItem(obj, key)); }

Ref getitem(PyObject* obj, Py_ssize_t index) {
    Ref key = check(PyLong_FromSsize_t(index));
    return getitem(obj, key);
}

void unpack(PyObject* item, Ref* out, int n) {
    if (PyTuple_CheckExact(item) && PyTuple_GET_SIZE(item) == n) {
        for (int i = 0; i < n; ++i) out[i] = Ref::borrow(PyTuple_GET_ITEM(item, i));
        return;
    }
    Ref it = Ref::steal(PyObject_GetIter(item));
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(item)->tp_iter && !PySequence_Check(item)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(item)->tp_name);
        }
        throw PyError{};
    }
    for (int i = 0; i < n; ++i) {
        out[i] = Ref::steal(PyIter_Next(it));
        if (!out[i]) {
            if (PyErr_Occurred()) throw PyError{};
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %d, got %d)", n, i);
            throw PyError{};
        }
    }
    Ref extra = Ref::steal(PyIter_Next(it));
    if (extra) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %d)", n);
        throw PyError{};
    }
    if (PyErr_Occurred()) throw PyError{};
}

// --- values ----------------------------------------------------------------------------

Ref str(const char* utf8) { return check(PyUnicode_FromString(utf8)); }
Ref integer(long long v) { return check(PyLong_FromLongLong(v)); }
Ref real(double v) { return check(PyFloat_FromDouble(v)); }
Ref boolean(bool v) { return Ref::borrow(v ? Py_True : Py_False); }
Ref none() { return Ref::borrow(Py_None); }

Ref tuple(std::initializer_list<PyObject*> items) {
    Ref t = check(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (PyObject* o : items) {
        Py_INCREF(o);
        PyTuple_SET_ITEM(t.get(), i++, o);
    }
    return t;
}

Ref list(std::initializer_list<PyObject*> items) {
    Ref l = check(PyList_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (PyObject* o : items) {
        Py_INCREF(o);
        PyList_SET_ITEM(l.get(), i++, o);
    }
    return l;
}

Ref list_of_str(std::initializer_list<const char*> items) {
    Ref l = check(PyList_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (const char* s : items) PyList_SET_ITEM(l.get(), i++, str(s).release());
    return l;
}

Ref dict(std::initializer_list<Kw> items) {
    Ref d = check(PyDict_New());
    for (const Kw& kw : items) check(PyDict_SetItemString(d, kw.name, kw.value));
    return d;
}

// --- texts -----------------------------------------------------------------------------

Ref text(PyObject* v) {
    if (PyUnicode_CheckExact(v)) return Ref::borrow(v);
    return check(PyObject_Format(v, nullptr));
}

Ref to_str(PyObject* v) { return check(PyObject_Str(v)); }

Ref concat(PyObject* const* parts, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!PyUnicode_Check(parts[i])) {
            // Let the interpreter word the error exactly as `+` would, from the left.
            Ref acc = Ref::borrow(parts[0]);
            for (Py_ssize_t j = 1; j <= i; ++j) acc = check(PyNumber_Add(acc, parts[j]));
            Ref rest = concat(parts + i + 1, n - i - 1);  // only reached if `+` accepted it
            return check(PyNumber_Add(acc, rest));
        }
    }
    Ref empty = check(PyUnicode_FromStringAndSize(nullptr, 0));
    return check(_PyUnicode_JoinArray(empty, parts, n));
}

Ref concat(std::initializer_list<PyObject*> parts) {
    return concat(parts.begin(), static_cast<Py_ssize_t>(parts.size()));
}

// --- modules ---------------------------------------------------------------------------

Ref import_top(const char* dotted) {
    Ref name = str(dotted);
    return check(PyImport_ImportModuleLevelObject(name, nullptr, nullptr, nullptr, 0));
}

namespace {
// sys.modules[name], imported if missing. (PyImport_GetModule would also read
// __spec__._initializing: two attribute lookups per call, for modules imported long ago.)
Ref module_named(PyObject* name) {
    PyObject* m = PyDict_GetItemWithError(PyImport_GetModuleDict(), name);
    if (m && m != Py_None) return Ref::borrow(m);
    if (PyErr_Occurred()) throw PyError{};
    return check(PyImport_Import(name));
}
}  // namespace

Ref module(Id& dotted) { return module_named(dotted); }

Ref module(const char* dotted) { return module_named(Ref(str(dotted))); }

}  // namespace rt
