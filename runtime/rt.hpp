// The object-model layer shared by the extension modules.
//
// A module body written against this header reads like the Python module it stands for:
// functions are declared by a FunctionDef table entry and made with their defaults and
// annotations, classes go through ClassBody exactly as a class statement does, and names a
// function uses at call time are looked up in its module namespace (Function::global).
//
// Error convention: inside the layer and the module bodies, a helper that finds the
// interpreter's error indicator set throws rt::PyError (it carries nothing; the indicator is
// the only error channel). Every entry point that the interpreter calls catches it (and any
// other C++ exception) through rt::guard, so nothing C++ ever crosses into the interpreter.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <initializer_list>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

namespace rt {

// ---------------------------------------------------------------------------------------
// References and errors

// "A Python exception is set": thrown by helpers, caught by guard().
struct PyError {};

// Owning reference. Move-only; releases on scope exit; release() hands the reference on.
// Converts implicitly to a borrowed PyObject* for calls into the C API.
class Ref {
public:
    Ref() noexcept = default;
    static Ref steal(PyObject* p) noexcept { Ref r; r.p_ = p; return r; }
    static Ref borrow(PyObject* p) noexcept { Py_XINCREF(p); return steal(p); }
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref&& o) noexcept {
        PyObject* old = std::exchange(p_, std::exchange(o.p_, nullptr));
        Py_XDECREF(old);
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    operator PyObject*() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    Ref dup() const noexcept { return borrow(p_); }

private:
    PyObject* p_ = nullptr;
};

// Turn a C API result into a Ref, or throw when it signals an error.
inline Ref check(PyObject* p) {
    if (!p) throw PyError{};
    return Ref::steal(p);
}
inline int check(int r) {
    if (r < 0) throw PyError{};
    return r;
}

[[noreturn]] void raise(PyObject* type, const char* utf8_message);
[[noreturn]] void raise(PyObject* type, PyObject* message);

// The exception being raised, taken off the error indicator (normalised, traceback attached).
Ref fetch_exception();
// Put an exception back on the error indicator and throw.
[[noreturn]] void reraise(Ref exc);
// Is the pending exception an instance of `type`? (False when nothing is pending.)
bool pending(PyObject* type);

// Run an entry-point body: catches PyError and every C++ exception at the boundary.
template <class F>
PyObject* guard(F&& body) noexcept {
    try {
        Ref r = body();
        if (!r && !PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "native body returned no value and set no error");
        return r.release();
    } catch (const PyError&) {
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_Format(PyExc_SystemError, "unexpected C++ exception: %s", e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception");
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------
// Interned names (like CPython's _Py_IDENTIFIER): made once, on first use, kept for the process.

class Id {
public:
    constexpr explicit Id(const char* s) noexcept : s_(s) {}
    PyObject* get() {
        if (!o_) o_ = check(PyUnicode_InternFromString(s_)).release();
        return o_;
    }
    operator PyObject*() { return get(); }
    const char* c_str() const noexcept { return s_; }

private:
    const char* s_;
    PyObject* o_ = nullptr;
};

// ---------------------------------------------------------------------------------------
// Calling Python

struct Kw {
    const char* name;
    PyObject* value;
};

Ref call(PyObject* callable, std::initializer_list<PyObject*> args = {});
Ref call(PyObject* callable, std::initializer_list<PyObject*> args, std::initializer_list<Kw> kwargs);
Ref call_method(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> args = {});
Ref getattr(PyObject* obj, PyObject* name);
void setattr(PyObject* obj, PyObject* name, PyObject* value);
bool hasattr(PyObject* obj, PyObject* name);   // AttributeError means false, other errors propagate
bool truth(PyObject* obj);
bool equal(PyObject* a, PyObject* b);          // a == b, by the interpreter's rules
Ref getitem(PyObject* obj, PyObject* key);
Ref getitem(PyObject* obj, Py_ssize_t index);
// Any other integer type, so that getitem(obj, 0) is not ambiguous (0 also converts to PyObject*).
template <class I, std::enable_if_t<std::is_integral_v<I>, int> = 0>
Ref getitem(PyObject* obj, I index) {
    return getitem(obj, static_cast<Py_ssize_t>(index));
}

// `a, b, ... = item` for n targets, with the interpreter's own messages (unpack_iterable)
void unpack(PyObject* item, Ref* out, int n);

// Values
Ref str(const char* utf8);
Ref integer(long long v);
Ref real(double v);
Ref boolean(bool v);
Ref none();
Ref tuple(std::initializer_list<PyObject*> items);
Ref list(std::initializer_list<PyObject*> items);
Ref list_of_str(std::initializer_list<const char*> items);
Ref dict(std::initializer_list<Kw> items);

// Texts
Ref text(PyObject* v);                           // format(v, ""): the "text form" of a value
Ref to_str(PyObject* v);                         // str(v)
// a + b + c ... as Python's + on str: a non-str part raises the interpreter's own TypeError.
Ref concat(std::initializer_list<PyObject*> parts);
Ref concat(PyObject* const* parts, Py_ssize_t n);

// Modules: `import a.b` returns the top package, as the statement binds it.
Ref import_top(const char* dotted);
// The interpreter's own module (sys.modules first, importing if needed).
Ref module(const char* dotted);
Ref module(Id& dotted);

// ---------------------------------------------------------------------------------------
// Native functions

struct Function;
struct Generator;
// Bound arguments in parameter order: positional parameters, keyword-only parameters, then
// the *args tuple. All borrowed for the duration of the call.
using Args = PyObject* const*;
using Body = Ref (*)(Function& fn, Args args);
// One resumption of a generator: returns the next value, or an empty Ref for the end.
using Step = Ref (*)(Generator& gen, PyObject* sent);

enum : unsigned { kNested = 0x10, kGenerator = 0x20 };

struct FunctionDef {
    const char* name;
    const char* params;        // "a, b, *args, kw": names; "*name" for *args; "*" before keyword-only
    const char* doc = nullptr; // nullptr: no docstring (__doc__ is None)
    Body body = nullptr;       // plain functions
    Step step = nullptr;       // generator functions: the body, resumed once per item
    int extra_locals = 0;      // generator functions: local slots after the parameters
    unsigned flags = 0;        // kNested for functions defined inside a function
    const char* freevars = ""; // names of the closure's cells ("auto"), comma separated
};

// Where functions and classes are made: the module they belong to.
struct Context {
    PyObject* globals;   // the module's __dict__ (borrowed; the module outlives its body)
    PyObject* builtins;  // builtins.__dict__
    PyObject* name;      // the module's __name__
    PyObject* filename;  // the module's __file__, for code objects
};

struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionDef* def;
    int argcount;
    int kwonlycount;
    bool varargs;
    PyObject* varnames;     // tuple: parameter names in order
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* defaults;     // tuple or NULL
    PyObject* kwdefaults;   // dict or NULL
    PyObject* annotations;  // dict or NULL
    PyObject* dict;
    PyObject* globals;
    PyObject* builtins;
    PyObject* code;
    PyObject* closure;      // tuple of cells or NULL
    PyObject* weakreflist;

    // Late binding: the module namespace now, then builtins, else NameError.
    Ref global(PyObject* name);
    // The value held by closure cell i (borrowed).
    PyObject* cell(Py_ssize_t i) const { return PyCell_GET(PyTuple_GET_ITEM(closure, i)); }
};

// Make a function as `def` does. Defaults, kwdefaults, annotations and closure may be empty;
// `closure` holds the captured values in the order of def.freevars (each is put in a cell).
Ref make_function(const Context& ctx, const FunctionDef& def, PyObject* qualname,
                  Ref defaults = {}, Ref kwdefaults = {}, Ref annotations = {},
                  std::initializer_list<PyObject*> closure = {});

// The function object a body is running in, when the body needs to make a nested function.
Context context_of(const Function& fn);

struct Generator {
    PyObject_HEAD
    Function* func;
    PyObject* name;
    PyObject* qualname;
    PyObject* locals;       // list: bound parameters, then extra locals (None at start)
    int state;              // created, suspended, running, finished
    PyObject* weakreflist;
    bool entered;           // the body has run at least once (set when a resumption ends)

    PyObject* local(Py_ssize_t i) const { return PyList_GET_ITEM(locals, i); }
    void set_local(Py_ssize_t i, Ref v);
    // Has the body run before? False throughout the first resumption, true in every later
    // one: a step tells its first entry from a resume by this.
    bool started() const;
};

// ---------------------------------------------------------------------------------------
// Class statements and module bodies

// A class statement: __prepare__, then __module__, __qualname__ (and __doc__), then the
// body's bindings in order through the namespace's own __setitem__, then the metaclass call.
class ClassBody {
public:
    ClassBody(const Context& ctx, const char* name, std::initializer_list<PyObject*> bases = {},
              const ClassBody* outer = nullptr, const char* doc = nullptr);
    void set(const char* name, PyObject* value);
    Ref get(const char* name);  // a name bound earlier in the body
    // Define a method: qualname "Outer.name"; binds it (after `wrap`, e.g. classmethod).
    Ref def(const FunctionDef& def, Ref defaults = {}, Ref kwdefaults = {}, Ref annotations = {},
            PyObject* wrap = nullptr);
    Ref finish();
    const std::string& qualname() const { return qualname_; }

private:
    Context ctx_;  // a copy: callers may pass a temporary (context_of(fn) in a function body)
    std::string qualname_;
    Ref name_, bases_, meta_, ns_;
};

class ModuleBody {
public:
    explicit ModuleBody(PyObject* module);
    const Context& ctx() const { return ctx_; }
    void bind_compiled();                         // __compiled__, the build-information record
    void import(const char* dotted);              // `import a.b`: binds `a`
    void set(const char* name, PyObject* value);
    Ref get(const char* name);
    Ref def(const FunctionDef& def, Ref defaults = {}, Ref kwdefaults = {}, Ref annotations = {});

private:
    PyObject* module_;
    Ref builtins_;
    Context ctx_;
};

// The Py_mod_exec slot of every module: prepares the runtime types, then runs the body.
int exec_module(PyObject* module, void (*body)(ModuleBody&)) noexcept;

}  // namespace rt

// One line per module: the multi-phase init entry point around the body.
#define RT_MODULE(modname, body)                                                          \
    static int modname##_exec(PyObject* m) { return rt::exec_module(m, body); }           \
    static PyModuleDef_Slot modname##_slots[] = {                                         \
        {Py_mod_exec, reinterpret_cast<void*>(modname##_exec)}, {0, nullptr}};            \
    static PyModuleDef modname##_def = {PyModuleDef_HEAD_INIT, #modname, nullptr, 0,      \
                                        nullptr, modname##_slots, nullptr, nullptr,       \
                                        nullptr};                                          \
    PyMODINIT_FUNC PyInit_##modname(void) { return PyModuleDef_Init(&modname##_def); }
