// Python's statements (statements.hpp): raise, the handled exception, with.
#include "rt.hpp"

namespace rt {

// Tries the types in the order given. On a match the indicator is cleared and the caller owns the
// exception; on an empty result the error is still pending, so try_except can simply throw
// PyError.
Ref take_matching(std::initializer_list<PyObject*> types) {
    for (PyObject* type : types)
        if (PyErr_ExceptionMatches(type)) return fetch_exception();
    return Ref();
}

namespace {
// The instance that `raise x` raises: x itself, or x() for a class (do_raise in ceval.c).
Ref exception_instance(PyObject* x, const char* message) {
    if (PyExceptionClass_Check(x)) {
        Ref made = call(x);
        // Calling an exception class can return any object, since its __new__ decides, so the
        // result is checked before it is raised.
        if (!PyExceptionInstance_Check(made.get())) {
            PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %s", x,
                         Py_TYPE(made.get())->tp_name);
            throw PyError();
        }
        return made;
    }
    if (PyExceptionInstance_Check(x)) return Ref::borrow(x);
    raise_error(PyExc_TypeError, message);
}
}  // namespace

// Returns empty only once the error is set from a valid instance; if exc is no exception, or
// calling its class fails, exception_instance throws PyError instead.
Ref error_result(PyObject* exc) {
    Ref value = exception_instance(exc, "exceptions must derive from BaseException");
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(value.get())), value);  // chains __context__
    return Ref();
}

void raise(PyObject* exc) {
    error_result(exc);
    throw PyError();
}

void raise_from(PyObject* exc, PyObject* cause) {
    Ref value = exception_instance(exc, "exceptions must derive from BaseException");
    // Both instances are made before they are linked, so a bad cause throws its TypeError with
    // value untouched. For None the Ref stays empty and release() passes NULL, which clears the
    // cause.
    Ref cause_value = cause == Py_None ? Ref() : exception_instance(cause, "exception causes must derive from BaseException");
    // PyException_SetCause steals the reference, hence release().
    PyException_SetCause(value, cause_value.release());  // also sets __suppress_context__
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(value.get())), value);
    throw PyError();
}

void reraise(PyObject* exc) {
    // Bypasses PyErr_SetObject, which would chain the handled exception as __context__.
    compat::set_raised(Py_NewRef(exc));
    throw PyError();
}

namespace {
// _PyObject_LookupSpecial with public API: the type's MRO, then the descriptor bound to obj.
Ref lookup_special(PyObject* obj, PyObject* name) {
    PyTypeObject* type = Py_TYPE(obj);
    Ref mro = Ref::borrow(type->tp_mro);  // (a key's __eq__ run by a look-up may change the class)
    Py_ssize_t n = mro ? PyTuple_GET_SIZE(mro.get()) : 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref base_dict = Ref::steal(compat::type_dict(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro.get(), i))));
        PyObject* found = base_dict ? PyDict_GetItemWithError(base_dict, name) : nullptr;
        if (found) {
            // The dict only lends the descriptor, and its tp_descr_get may run Python code that
            // removes it from the class; this reference keeps it alive through the call.
            Ref held = Ref::borrow(found);
            descrgetfunc get = Py_TYPE(found)->tp_descr_get;
            if (!get) return held;
            return check(get(held, obj, reinterpret_cast<PyObject*>(type)));
        }
        // NULL means either absent or a failed look-up; only absence moves on to the next base.
        if (PyErr_Occurred()) throw PyError();
    }
    return Ref();
}
}  // namespace

Ref enter(PyObject* manager, Exit& exit) {
    Ref enter = lookup_special(manager, "__enter__"_id);
    if (!enter) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
                     Py_TYPE(manager)->tp_name);
        throw PyError();
    }
    // Fetched before __enter__ is called, so a manager without __exit__ fails before it has been
    // entered.
    exit.exit = lookup_special(manager, "__exit__"_id);
    if (!exit.exit) {
        PyErr_Format(PyExc_TypeError,
                     "'%.200s' object does not support the context manager protocol (missed __exit__ method)",
                     Py_TYPE(manager)->tp_name);
        throw PyError();
    }
    return call(enter);
}

// The result is dropped: with no exception to swallow, its truth means nothing.
void Exit::leave_normally() { call(exit, {Py_None, Py_None, Py_None}); }

bool Exit::leave_with(PyObject* exc) {
    Ref tb = Ref::steal(PyException_GetTraceback(exc));
    // An exception without a traceback yields NULL, which __exit__ must see as None.
    Ref result = call(exit, {reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc, tb ? tb.get() : Py_None});
    return truth(result);
}

}  // namespace rt
