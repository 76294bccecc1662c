// Values and texts (values.hpp).
#include "rt.hpp"

#include <algorithm>
#include <cstring>

namespace rt {

// --- values ----------------------------------------------------------------------------

Ref from_utf8(const char* utf8) { return check(PyUnicode_FromString(utf8)); }
Ref integer(long long v) { return check(PyLong_FromLongLong(v)); }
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
    for (const char* s : items) PyList_SET_ITEM(l.get(), i++, from_utf8(s).release());
    return l;
}

Ref dict(std::initializer_list<Kw> items) {
    Ref d = check(PyDict_New());
    for (const Kw& kw : items) check(PyDict_SetItem(d, kw.name, kw.value));
    return d;
}

// --- texts -----------------------------------------------------------------------------

namespace {
// str() of an exact tuple of up to 8 exact str and int items (an address, most often), written
// here as tuple.__repr__ writes it: "(", the items' reprs joined by ", ", a lone item followed by
// ",", then ")". Such a tuple cannot hold itself, so the guard against that which
// tuple.__repr__ takes has nothing to find; nor can any of it run Python code. An empty Ref
// for any other value.
Ref plain_tuple_text(PyObject* v) {
    constexpr Py_ssize_t kMaxItems = 8;
    if (!PyTuple_CheckExact(v)) return Ref();
    Py_ssize_t n = PyTuple_GET_SIZE(v);
    if (n == 0 || n > kMaxItems) return Ref();
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyTuple_GET_ITEM(v, i);
        if (!PyUnicode_CheckExact(item) && !PyLong_CheckExact(item)) return Ref();
    }
    Ref reprs[kMaxItems];
    PyObject* parts[2 * kMaxItems + 1];
    Py_ssize_t k = 0;
    parts[k++] = "("_id;
    for (Py_ssize_t i = 0; i < n; ++i) {
        reprs[i] = check(PyObject_Repr(PyTuple_GET_ITEM(v, i)));
        if (i > 0) parts[k++] = ", "_id;
        parts[k++] = reprs[i];
    }
    parts[k++] = n == 1 ? ",)"_id : ")"_id;
    RT_TAKEN(tuple_texts);
    return concat(parts, k);
}
}  // namespace

Ref format(PyObject* v) {
    if (PyUnicode_CheckExact(v)) return Ref::borrow(v);
    if (Ref t = plain_tuple_text(v)) return t;
    return check(PyObject_Format(v, nullptr));
}

Ref str_of(PyObject* v) {
    if (Ref t = plain_tuple_text(v)) return t;
    return check(PyObject_Str(v));
}

namespace {
// Copies n characters of one kind into a string of a wider (or the same) kind.
template <class Out, class In>
void widen(void* out, const void* in, Py_ssize_t n) {
    auto* o = static_cast<Out*>(out);
    auto* i = static_cast<const In*>(in);
    for (Py_ssize_t k = 0; k < n; ++k) o[k] = i[k];
}
}  // namespace

Ref concat(PyObject* const* parts, Py_ssize_t n) {
    Py_ssize_t length = 0;
    Py_UCS4 maxchar = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* part = parts[i];
        if (!PyUnicode_Check(part) || PyUnicode_READY(part) < 0) {
            if (PyErr_Occurred()) throw PyError();
            // Not a str: the interpreter's `+`, from the left as the expression runs, words the
            // error (or lets the part's own __radd__ answer).
            Ref acc = Ref::borrow(parts[0]);
            for (Py_ssize_t j = 1; j < n; ++j) acc = check(PyNumber_Add(acc, parts[j]));
            return acc;
        }
        Py_ssize_t size = PyUnicode_GET_LENGTH(part);
        if (size > PY_SSIZE_T_MAX - length) raise_error(PyExc_OverflowError, "join() result is too long for a Python string");
        length += size;
        maxchar = std::max(maxchar, PyUnicode_MAX_CHAR_VALUE(part));
    }
    return join_strs(parts, n, length, maxchar);
}

// All str: one new str of the summed length, as an f-string joins its pieces.
Ref join_strs(PyObject* const* parts, Py_ssize_t n, Py_ssize_t length, Py_UCS4 maxchar) {
    if (n == 1 && PyUnicode_CheckExact(parts[0])) return Ref::borrow(parts[0]);
    Ref out = check(PyUnicode_New(length, maxchar));
    int kind = PyUnicode_KIND(out.get());
    char* data = static_cast<char*>(PyUnicode_DATA(out.get()));
    if (kind == PyUnicode_1BYTE_KIND) {  // every part is one byte a character too
        for (Py_ssize_t i = 0; i < n; ++i) {
            Py_ssize_t size = PyUnicode_GET_LENGTH(parts[i]);
            std::memcpy(data, PyUnicode_DATA(parts[i]), static_cast<size_t>(size));
            data += size;
        }
        return out;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* part = parts[i];
        Py_ssize_t size = PyUnicode_GET_LENGTH(part);
        int part_kind = PyUnicode_KIND(part);
        const void* from = PyUnicode_DATA(part);
        if (part_kind == kind)
            std::memcpy(data, from, static_cast<size_t>(size * kind));
        else if (kind == PyUnicode_2BYTE_KIND)
            widen<Py_UCS2, Py_UCS1>(data, from, size);
        else if (part_kind == PyUnicode_1BYTE_KIND)
            widen<Py_UCS4, Py_UCS1>(data, from, size);
        else
            widen<Py_UCS4, Py_UCS2>(data, from, size);
        data += size * kind;
    }
    return out;
}

Ref concat(std::initializer_list<PyObject*> parts) {
    return concat(parts.begin(), static_cast<Py_ssize_t>(parts.size()));
}

}  // namespace rt
