// What differs between the CPython versions the runtime builds for (3.11, 3.12, 3.13), in one
// place: everything else in the runtime and the modules is written once, against these.
//
// Public or PyUnstable_ API where a version has it. The reads of the interpreter's own structures
// that remain are named here (kPrivate...), and a fast path built on one is checked once at
// start-up, falling back to the general path where the check fails (instance_values.hpp,
// names.hpp).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

#include <cstdint>

// The runtime's own state (the names it interns, what its fast paths learnt) and its reads of the
// interpreter's structures are kept under the GIL: a build without one is refused.
#if defined(Py_GIL_DISABLED)
#error "the free-threaded CPython build (Py_GIL_DISABLED) is not supported: the runtime relies on the GIL"
#endif

#define RT_PY312 (PY_VERSION_HEX >= 0x030C0000)
#define RT_PY313 (PY_VERSION_HEX >= 0x030D0000)

namespace rt::compat {

// sys.is_finalizing() (before 3.13, only the private spelling)
inline bool is_finalizing() noexcept {
#if RT_PY313
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

// Does this thread hold the GIL? Asked of the thread state that holds it (3.11) or that this
// thread has attached (3.12 on): PyGILState_Check stops telling once finalisation has deleted its
// thread-local key.
inline bool holds_gil() noexcept {
#if RT_PY313
    PyThreadState* holder = PyThreadState_GetUnchecked();
#else
    PyThreadState* holder = _PyThreadState_UncheckedGet();
#endif
    return holder && holder->thread_id == PyThread_get_thread_ident();
}

// A dict's version tag (PEP 509): unique to one state of one dict, changed by every change. Read
// from the dict itself (deprecated from 3.12, where a dict watcher is the public way, but still
// kept up by every change); the runtime checks that at start (names.hpp) before it relies on it.
#if defined(_MSC_VER)
#pragma warning(push)
#pragma warning(disable : 4996)
#elif defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
inline uint64_t dict_version(PyObject* dict) noexcept { return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag; }
#if defined(_MSC_VER)
#pragma warning(pop)
#elif defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

// A class's own namespace, a new reference (NULL for none). From 3.12 the static built-in types
// keep theirs per interpreter, outside tp_dict.
inline PyObject* type_dict(PyTypeObject* type) noexcept {
#if RT_PY312
    return PyType_GetDict(type);
#else
    return Py_XNewRef(type->tp_dict);
#endif
}

// A class's version tag (0: none now). Until 3.12 a tag counts only with
// Py_TPFLAGS_VALID_VERSION_TAG; 3.13 leaves that flag unused, and clears the tag itself.
inline unsigned type_version(PyTypeObject* type) noexcept {
#if RT_PY313
    return type->tp_version_tag;
#else
    return type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG ? type->tp_version_tag : 0;
#endif
}

// getattr(obj, name) as LOAD_METHOD looks it up: 1 with the function found on the type left
// unbound in *found, 0 with the attribute itself, -1 on error (*found NULL). From 3.13 the
// interpreter keeps that look-up to itself: the attribute, bound (call_method calls through
// PyObject_VectorcallMethod, which still spares the bound method).
constexpr bool kMethodLookup = !RT_PY313;
inline int get_method(PyObject* obj, PyObject* name, PyObject** found) {
#if RT_PY313
    *found = PyObject_GetAttr(obj, name);
    return *found ? 0 : -1;
#else
    int unbound = _PyObject_GetMethod(obj, name, found);
    return *found ? unbound : -1;
#endif
}

// getattr(obj, name) where only an AttributeError means "none": 1 found, 0 none, -1 error.
inline int lookup_attr(PyObject* obj, PyObject* name, PyObject** found) {
#if RT_PY313
    return PyObject_GetOptionalAttr(obj, name, found);
#else
    return _PyObject_LookupAttr(obj, name, found);
#endif
}

// The exception being raised, taken off the error indicator: normalised, its traceback attached.
inline PyObject* take_raised() noexcept {
#if RT_PY312
    return PyErr_GetRaisedException();
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return value;
#endif
}
// Raises `exc` (a new reference, taken) again as it stands: its own traceback, no new context.
inline void set_raised(PyObject* exc) noexcept {
#if RT_PY312
    PyErr_SetRaisedException(exc);
#else
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), exc, PyException_GetTraceback(exc));
#endif
}

// The slots a module declares beyond Py_mod_exec. From 3.12 a module says whether it may be
// imported in subinterpreters: ours may not, since the runtime keeps its names, types and
// prepared code objects for the process, not per interpreter (there it refuses the import).
#if RT_PY312
#define RT_MODULE_VERSION_SLOTS {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#else
#define RT_MODULE_VERSION_SLOTS
#endif

// --- what the language itself does differently -------------------------------------------

// 3.12: functions carry __type_params__ (a tuple, empty for a function without type parameters);
// throw(type, value[, tb]) warns that the three-argument form is deprecated.
constexpr bool kTypeParams = RT_PY312;
constexpr bool kThrowWarnsOfThreeArguments = RT_PY312;
// 3.13: the compiler strips a docstring's indentation; a class body records __firstlineno__
// (after __qualname__) and __static_attributes__ (last); a frame's f_locals writes through to
// the frame's variables (PEP 667). (An unexpected keyword's TypeError, which from 3.13 suggests a
// close parameter name, is the interpreter's own: function.cpp.)
constexpr bool kCleanDocstrings = RT_PY313;
constexpr bool kClassFirstLineNo = RT_PY313;
constexpr bool kStaticAttributes = RT_PY313;
constexpr bool kFrameLocalsWriteThrough = RT_PY313;
// 3.13: giving a function a code object of another kind (generator, coroutine, async generator
// or plain) warns that it is deprecated.
constexpr bool kCodeOfAnotherKindWarns = RT_PY313;

// A frame's variable `name` (a new reference; NULL with NameError where it is unbound); only
// where f_locals writes through, which is where it is needed.
inline PyObject* frame_var(PyFrameObject* frame, PyObject* name) {
#if RT_PY313
    return PyFrame_GetVar(frame, name);
#else
    (void)frame, (void)name;
    PyErr_SetString(PyExc_SystemError, "frame variables are read only where f_locals writes through");
    return nullptr;
#endif
}

// The slot of the exception being handled, on top of the thread's exception stack (read
// directly: the public calls cannot tell NULL from None, nor write the top entry alone).
inline PyObject** handled_exception_slot() noexcept { return &PyThreadState_Get()->exc_info->exc_value; }

// A code object from all of its parts.
inline PyCodeObject* code_new(int argcount, int posonlyargcount, int kwonlyargcount, int nlocals, int stacksize,
                              int flags, PyObject* code, PyObject* consts, PyObject* names, PyObject* varnames,
                              PyObject* freevars, PyObject* cellvars, PyObject* filename, PyObject* name,
                              PyObject* qualname, int firstlineno, PyObject* linetable, PyObject* exceptiontable) {
#if RT_PY312
    return PyUnstable_Code_NewWithPosOnlyArgs(
#else
    return PyCode_NewWithPosOnlyArgs(
#endif
        argcount, posonlyargcount, kwonlyargcount, nlocals, stacksize, flags, code, consts, names, varnames, freevars,
        cellvars, filename, name, qualname, firstlineno, linetable, exceptiontable);
}

}  // namespace rt::compat
