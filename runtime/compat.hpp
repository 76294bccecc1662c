// What differs between the CPython versions the runtime builds for, in one place: everything
// else in the runtime and the modules is written once, against these few functions.
//
// Public or PyUnstable_ API where a version has it; the private reads that remain are named
// here, and a fast path built on one is checked once at start-up (see instance_values.hpp).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace rt::compat {

// sys.is_finalizing() (3.11 has only the private spelling)
inline bool is_finalizing() noexcept { return _Py_IsFinalizing(); }

// Does this thread hold the GIL? (Asked of the thread state that holds it: PyGILState_Check
// stops telling once finalisation has deleted its thread-local key.)
inline bool holds_gil() noexcept {
    PyThreadState* holder = _PyThreadState_UncheckedGet();
    return holder && holder->thread_id == PyThread_get_thread_ident();
}

// A dict's version tag (PEP 509): unique to one state of one dict, changed by every change.
inline uint64_t dict_version(PyObject* dict) noexcept {
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}

// A class's own namespace (borrowed; NULL for none).
inline PyObject* type_dict(PyTypeObject* type) noexcept { return type->tp_dict; }

// getattr(obj, name) as LOAD_METHOD looks it up: 1 with the function found on the type left
// unbound in *found, 0 with the attribute itself, -1 on error (*found NULL).
inline int get_method(PyObject* obj, PyObject* name, PyObject** found) {
    int unbound = _PyObject_GetMethod(obj, name, found);
    return *found ? unbound : -1;
}

// getattr(obj, name) where only an AttributeError means "none": 1 found, 0 none, -1 error.
inline int lookup_attr(PyObject* obj, PyObject* name, PyObject** found) {
    return _PyObject_LookupAttr(obj, name, found);
}

// Is Python code running on this thread? (Tells a frame object that could not be made from
// there being no frame at all.)
inline bool python_code_runs() noexcept { return PyThreadState_Get()->cframe->current_frame != nullptr; }

// The slot of the exception being handled, on top of the thread's exception stack.
inline PyObject** handled_exception_slot() noexcept { return &PyThreadState_Get()->exc_info->exc_value; }

// A code object from all of its parts.
inline PyCodeObject* code_new(int argcount, int posonlyargcount, int kwonlyargcount, int nlocals, int stacksize,
                              int flags, PyObject* code, PyObject* consts, PyObject* names, PyObject* varnames,
                              PyObject* freevars, PyObject* cellvars, PyObject* filename, PyObject* name,
                              PyObject* qualname, int firstlineno, PyObject* linetable, PyObject* exceptiontable) {
    return PyCode_NewWithPosOnlyArgs(argcount, posonlyargcount, kwonlyargcount, nlocals, stacksize, flags, code,
                                     consts, names, varnames, freevars, cellvars, filename, name, qualname,
                                     firstlineno, linetable, exceptiontable);
}

}  // namespace rt::compat
