// The error bridge: C++ exceptions into the interpreter's error indicator.
#include "rt.hpp"

#include <cstdio>
#include <new>
#if defined(__GLIBCXX__) && !defined(_WIN32)
#include <cxxabi.h>
#endif

namespace rt {

void PyError::no_exception_set(const std::source_location& where) noexcept {
#ifndef NDEBUG
    fprintf(stderr, "%s:%u: %s: PyError thrown with no exception set\n", where.file_name(),
            static_cast<unsigned>(where.line()), where.function_name());
    Py_FatalError("rt::PyError thrown with no exception set");
#else
    PyErr_Format(PyExc_SystemError, "%s:%u: error signalled with no exception set", where.file_name(),
                 static_cast<unsigned>(where.line()));
#endif
}

// The glibc idiom `catch (abi::__forced_unwind&) { throw; }` binds a reference to an exception
// object that does not exist (the unwind is not a C++ throw): UBSan reports that binding, though
// nothing reads it. This one function is kept out of that check.
#if defined(__GNUC__) && !defined(__clang__)
#define RT_NO_UBSAN __attribute__((no_sanitize_undefined))
#elif defined(__clang__)
#define RT_NO_UBSAN __attribute__((no_sanitize("undefined")))
#else
#define RT_NO_UBSAN
#endif

RT_NO_UBSAN void error_from_current_exception() {
    try {
        throw;
    } catch (const PyError&) {
#if defined(__GLIBCXX__) && !defined(_WIN32)
    } catch (abi::__forced_unwind&) {
        throw;  // the interpreter is ending this thread: let the unwind pass, touch nothing
#endif
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_Format(PyExc_SystemError, "unexpected C++ exception: %s", e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception");
    }
}

void raise_error(PyObject* type, const char* utf8_message) {
    PyErr_SetString(type, utf8_message);
    throw PyError();
}

void raise_error(PyObject* type, PyObject* message) {
    PyErr_SetObject(type, message);
    throw PyError();
}

Ref fetch_exception() { return Ref::steal(compat::take_raised()); }

}  // namespace rt
