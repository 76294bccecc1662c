// References and errors: the owning handle, the "an exception is set" signal, and the guard at
// every entry point the interpreter calls.
//
// Error convention: inside the layer and the module bodies, a helper that finds the
// interpreter's error indicator set throws rt::PyError (it carries nothing; the indicator is
// the only error channel). Every entry point that the interpreter calls catches it (and any
// other C++ exception) through rt::guard, so nothing C++ ever crosses into the interpreter.
#pragma once

#include "compat.hpp"

#include <source_location>
#include <utility>

namespace rt {

// True while the interpreter is finalising and this thread does not hold the GIL: the state of
// a daemon thread that the interpreter ends (on glibc by a forced unwind through our frames).
// Nothing may touch an object then: destructors leave their references behind, as the
// interpreter's own C frames do.
inline bool thread_is_ending() noexcept { return compat::is_finalizing() && !compat::holds_gil(); }

// "A Python exception is set": thrown by helpers, caught by guard(). Throwing it with no
// exception set is a bug at the throw site: a debug build stops there, a release build sets
// a SystemError that names the place.
struct PyError {
    explicit PyError(std::source_location where = std::source_location::current()) noexcept {
        if (!PyErr_Occurred()) no_exception_set(where);
    }
    static void no_exception_set(const std::source_location& where) noexcept;
};

// Owning reference. Move-only; releases on scope exit; release() hands the reference on.
// Converts implicitly to a borrowed PyObject* for calls into the C API.
class Ref {
public:
    Ref() noexcept = default;
    static Ref steal(PyObject* p) noexcept { Ref r; r.p_ = p; return r; }
    static Ref borrow(PyObject* p) noexcept { Py_XINCREF(p); return steal(p); }
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    // Releasing a reference can run Python code (__del__), and at finalisation the interpreter
    // may end a daemon thread there, by an unwind that must be able to pass: not noexcept.
    Ref& operator=(Ref&& o) noexcept(false) {
        PyObject* old = std::exchange(p_, std::exchange(o.p_, nullptr));
        if (old && !thread_is_ending()) Py_DECREF(old);
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() noexcept(false) {
        if (p_ && !thread_is_ending()) Py_DECREF(p_);
    }

    PyObject* get() const noexcept { return p_; }
    operator PyObject*() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    Ref dup() const noexcept { return borrow(p_); }

private:
    PyObject* p_ = nullptr;
};

// Turn a C API result into a Ref, or throw when it signals an error.
inline Ref check(PyObject* p, std::source_location where = std::source_location::current()) {
    if (!p) throw PyError(where);
    return Ref::steal(p);
}
inline int check(int r, std::source_location where = std::source_location::current()) {
    if (r < 0) throw PyError(where);
    return r;
}

// Sets `type(message)` as the error and throws: for the runtime's and the modules' own texts.
[[noreturn]] void raise_error(PyObject* type, const char* utf8_message);
[[noreturn]] void raise_error(PyObject* type, PyObject* message);

// The exception being raised, taken off the error indicator (normalised, traceback attached).
Ref fetch_exception();

// Inside a catch (...): turn the C++ exception being handled into the interpreter's error
// (MemoryError for bad_alloc, SystemError for anything else; PyError is already one). The
// unwind that ends a thread is not an error: it goes on.
void error_from_current_exception();

// Run an entry-point body: catches PyError and every C++ exception at the boundary. Not
// noexcept: the forced unwind that ends a thread must be able to pass.
template <class F>
PyObject* guard(F&& body) {
    try {
        Ref r = body();
        if (!r && !PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "native body returned no value and set no error");
        return r.release();
    } catch (const PyError&) {
    } catch (...) {
        error_from_current_exception();
    }
    return nullptr;
}

}  // namespace rt
