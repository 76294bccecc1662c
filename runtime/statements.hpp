// Python's statements as primitives: try/except, try/finally, with, raise.
//
// Inside a handler (and a finally block, and __exit__ after a failure) the caught exception is
// the *handled* exception, exactly as in Python: sys.exc_info() reports it, and an exception
// raised meanwhile gets it as __context__ through the interpreter's own chaining. The previous
// handled exception is back when the handler ends. A C++ failure that is not a Python error
// (bad_alloc) counts as the Python error it maps to, so handlers, finally blocks and __exit__
// run for it too; only the unwind that ends a thread passes untouched.
#pragma once

#include "calls.hpp"

namespace rt {

// While alive, `exc` is the exception being handled (as between PUSH_EXC_INFO and POP_EXCEPT).
// The top entry of the thread's exception stack is saved and restored exactly (None and NULL
// included): PyErr_GetHandledException reads the whole stack but PyErr_SetHandledException
// writes its top only, so restoring through them would leave an outer exception in a running
// generator's own entry.
class Handling {
public:
    explicit Handling(PyObject* exc) : slot_(compat::handled_exception_slot()) {
        saved_ = std::exchange(*slot_, Py_NewRef(exc));
    }
    ~Handling() noexcept(false) {
        if (!thread_is_ending()) Py_XSETREF(*slot_, saved_);
    }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

private:
    PyObject** slot_;
    PyObject* saved_;
};

// `raise exc` (a class is called to make the instance), with the interpreter's TypeError for
// anything else; the handled exception becomes its __context__.
[[noreturn]] void raise(PyObject* exc);
// `raise exc from cause` (cause None: from None)
[[noreturn]] void raise_from(PyObject* exc, PyObject* cause);
// bare `raise` in a handler: `exc` again, with its traceback, unchained
[[noreturn]] void reraise(PyObject* exc);

// Takes the pending error off the indicator when it is an instance of one of `types`; else
// leaves it set and returns empty.
Ref take_matching(std::initializer_list<PyObject*> types);

// `raise exc` for a body that reports its failure C-API style, by returning an empty Ref with
// the error set (a C++ throw costs far more than the raise itself): sets it, returns empty.
Ref error_result(PyObject* exc);

// try:
//     return body()
// except types as e:
//     return handler(e)
// A body returning Ref may also leave by returning an empty Ref with the error set.
template <class Body, class Handler>
auto try_except(std::initializer_list<PyObject*> types, Body&& body, Handler&& handler) -> decltype(body()) {
    try {
        if constexpr (std::is_same_v<decltype(body()), Ref>) {
            Ref r = body();
            if (r || !PyErr_Occurred()) return r;
        } else {
            return body();
        }
    } catch (const PyError&) {
    } catch (...) {
        error_from_current_exception();
    }
    Ref exc = take_matching(types);
    if (!exc) throw PyError();
    Handling handling(exc);
    return handler(exc.get());
}

// try:
//     body()
// finally:
//     final()
template <class Body, class Final>
void try_finally(Body&& body, Final&& final) {
    bool failed = false;
    try {
        body();
    } catch (const PyError&) {
        failed = true;
    } catch (...) {
        error_from_current_exception();
        failed = true;
    }
    if (!failed) return final();
    Ref exc = take_matching({PyExc_BaseException});
    {
        Handling handling(exc);
        final();
    }
    reraise(exc);
}

// The context manager protocol of the with statement: __enter__ and __exit__ looked up on the
// type, with the interpreter's messages.
struct Exit {
    Ref exit;
    void leave_normally();                  // __exit__(None, None, None)
    bool leave_with(PyObject* exc);         // __exit__(type, exc, tb), its result's truth
};
Ref enter(PyObject* manager, Exit& exit);   // __enter__()

// with manager as value:
//     body(value)
template <class Body>
void with(PyObject* manager, Body&& body) {
    Exit exit;
    Ref value = enter(manager, exit);
    bool failed = false;
    try {
        body(value.get());
    } catch (const PyError&) {
        failed = true;
    } catch (...) {
        error_from_current_exception();
        failed = true;
    }
    if (!failed) return exit.leave_normally();
    Ref exc = take_matching({PyExc_BaseException});
    bool swallowed;
    {
        Handling handling(exc);
        swallowed = exit.leave_with(exc);
    }
    if (!swallowed) reraise(exc);
}

}  // namespace rt
