// What the bodies run here share: telling a code object and a builtin for what they must be.
#include "bodies.hpp"

#include <cstring>

namespace rt::bodies {
namespace {

// Walks the hex pieces and the bytes in step, two digits a byte: "97" is 9 * 16 + 7 = 151. A digit
// left over at the end of a piece is not carried into the next, so each piece must hold whole
// pairs.
bool same_bytes(PyObject* bytes, std::initializer_list<const char*> hex_parts) {
    if (!PyBytes_Check(bytes)) return false;
    auto* b = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(bytes));
    Py_ssize_t n = PyBytes_GET_SIZE(bytes), at = 0;
    // Lower-case digits only: 'c' gives 2 + 10 = 12, while 'C' would come out negative and match
    // no byte.
    auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    for (const char* hex : hex_parts)
        for (; hex[0] && hex[1]; hex += 2, ++at)
            if (at >= n || b[at] != nibble(hex[0]) * 16 + nibble(hex[1])) return false;
    // The loop proves only that the hex is a prefix of the bytes; this rejects an object with more
    // bytes after it.
    return at == n;
}

// Order counts as well as content, since bytecode refers to names and locals by their index.
bool same_strs(PyObject* tuple, std::initializer_list<const char*> strs) {
    if (!PyTuple_Check(tuple) || PyTuple_GET_SIZE(tuple) != static_cast<Py_ssize_t>(strs.size())) return false;
    Py_ssize_t i = 0;
    for (const char* s : strs) {
        PyObject* item = PyTuple_GET_ITEM(tuple, i++);
        if (!PyUnicode_CheckExact(item) || PyUnicode_CompareWithASCIIString(item, s) != 0) return false;
    }
    return true;
}

// Whether a tuple holds only items whose repr runs no Python code: str, bytes, int, bool, None
// and (at the top) tuples of such.
bool plain_items(PyObject* tuple, bool top = true) {
    // Nested tuples are checked with `top` false, so (1, (2, 3)) passes and (1, (2, (3,))) does
    // not.
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tuple); ++i) {
        PyObject* item = PyTuple_GET_ITEM(tuple, i);
        if (!PyUnicode_CheckExact(item) && !PyBytes_CheckExact(item) && !PyLong_CheckExact(item) && !PyBool_Check(item) &&
            item != Py_None && !(top && PyTuple_CheckExact(item) && plain_items(item, false)))
            return false;
    }
    return true;
}

// The constants compared by their repr, once that runs no Python code.
bool same_consts(PyObject* consts, const char* text) {
    // A repr keeps apart constants that == would merge, such as 1 and True.
    if (!PyTuple_CheckExact(consts) || !plain_items(consts)) return false;
    Ref repr = rt::check(PyObject_Repr(consts));
    return PyUnicode_CompareWithASCIIString(repr, text) == 0;
}

bool same_code(PyCodeObject* c, const Body& body) {
    // The fields that can be compared in place come first; the two below have to be fetched
    // through calls that may allocate and fail.
    if (c->co_argcount != body.argcount || c->co_posonlyargcount || c->co_kwonlyargcount != body.kwonlycount ||
        c->co_flags != body.flags ||
        c->co_nlocals != static_cast<int>(body.varnames.size()) || !same_strs(c->co_names, body.names) ||
        !same_bytes(c->co_exceptiontable, {body.table}) || PyUnicode_CompareWithASCIIString(c->co_name, body.name) != 0 ||
        !same_consts(c->co_consts, body.consts))
        return false;
    Ref varnames = rt::check(PyCode_GetVarnames(c));
    // In 3.11 the running instructions are specialized in place; PyCode_GetCode gives them back in
    // their unspecialized form, so the comparison does not depend on how often the function has
    // run.
    Ref code = rt::check(PyCode_GetCode(c));
    return same_strs(varnames, body.varnames) && same_bytes(code, body.code);
}

}  // namespace

bool is_body(PyObject* code, const Body& body, Memo& memo) {
    // Each slot keeps one object, so two different non-matching code objects that alternate are
    // compared in full every time.
    if (memo.body.get() == code) return true;
    if (memo.other.get() == code) return false;
    if (!PyCode_Check(code)) return false;
    bool same;
    try {
        same = same_code(reinterpret_cast<PyCodeObject*>(code), body);
    } catch (const rt::PyError&) {
        PyErr_Clear();
        return false;
    }
    (same ? memo.body : memo.other) = Ref::borrow(code);
    return same;
}

bool is_builtin(PyObject* f, Ref& seen, const char* name, int flags, std::initializer_list<const char*> modules) {
    if (!f) return false;  // (before `seen`, which is empty until one is found)
    if (f == seen.get()) return true;
    if (!PyCFunction_CheckExact(f)) return false;
    PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(f)->m_ml;
    // The flags must match exactly because call_builtin() picks the C signature from them.
    if (std::strcmp(def->ml_name, name) != 0 || def->ml_flags != flags) return false;
    PyObject* self = PyCFunction_GET_SELF(f);
    // A module's function has the module as its self; a bound method such as [].append has its
    // object there and is refused.
    if (!self || !PyModule_CheckExact(self)) return false;
    Ref module_name = Ref::steal(PyModule_GetNameObject(self));
    if (!module_name) {  // a module without a name is nobody's builtin
        PyErr_Clear();
        return false;
    }
    for (const char* m : modules)
        if (PyUnicode_Check(module_name) && PyUnicode_CompareWithASCIIString(module_name, m) == 0) {
            seen = Ref::borrow(f);
            return true;
        }
    return false;
}

PyObject* call_builtin(PyObject* f, PyObject* arg) {
    auto* c = reinterpret_cast<PyCFunctionObject*>(f);
    PyCFunction meth = c->m_ml->ml_meth;
    // A METH_O entry takes the argument itself; the other takes an array, here the one element at
    // &arg, with a count and no keyword names.
    if (c->m_ml->ml_flags == METH_O) return meth(c->m_self, arg);
    return reinterpret_cast<_PyCFunctionFastWithKeywords>(reinterpret_cast<void (*)()>(meth))(c->m_self, &arg, 1, nullptr);
}

bool ProofBase::start(PyFunctionObject* f, const Body& body, Memo& memo, Id* module_name) {
    // Exact dicts, since the proof rests on the version tag in the dict's own struct.
    if (!PyDict_CheckExact(f->func_globals) || !PyDict_CheckExact(f->func_builtins)) return false;
    if (!is_body(f->func_code, body, memo)) return false;
    code = f->func_code;
    // The versions are taken before global() looks anything up: if a key's __eq__ changes a dict
    // during the look-up, holds() then sees a different version and says no.
    globals.take(f->func_globals);
    builtins.take(f->func_builtins);
    if (!module_name) return true;
    PyObject* m = global(*module_name);
    if (!m || !PyModule_CheckExact(m)) return false;
    module.take(PyModule_GetDict(m));
    return true;
}

bool plain_thread_state() {
    PyThreadState* ts = PyThreadState_Get();
    return !ts->c_tracefunc && !ts->c_profilefunc && ts->recursion_remaining >= 16 &&
           _PyInterpreterState_GetEvalFrameFunc(ts->interp) == _PyEval_EvalFrameDefault;
}

}  // namespace rt::bodies
