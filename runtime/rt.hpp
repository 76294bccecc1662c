// The object-model layer shared by the extension modules.
//
// A module body written against this header reads like the Python module it stands for: each
// function is declared once, beside its body, by its `def` line (rt::def); classes go through
// ClassBody exactly as a class statement does; the statements a body needs (try/except,
// try/finally, with, a global read) are the primitives in statements.hpp.
//
// Error convention: inside the layer and the module bodies, a helper that finds the
// interpreter's error indicator set throws rt::PyError (it carries nothing; the indicator is
// the only error channel). Every entry point that the interpreter calls catches it (and any
// other C++ exception) through rt::guard, so nothing C++ ever crosses into the interpreter.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <source_location>
#include <type_traits>
#include <utility>

namespace rt {

// How often the fast paths were taken: counted in the test build only (RT_COUNT_FAST_PATHS),
// where the test-only module shows each path taken, and not taken where its condition fails.
struct FastPathCounts {
    unsigned long long instance_reads, instance_writes, namespace_hits, unbound_methods, module_attrs, tuple_texts,
        str_methods;
};
extern FastPathCounts fast_path_counts;
#if defined(RT_COUNT_FAST_PATHS)
#define RT_TAKEN(path) (++::rt::fast_path_counts.path)
#else
#define RT_TAKEN(path) ((void)0)
#endif

// ---------------------------------------------------------------------------------------
// The thread that is being ended

// True while the interpreter is finalising and this thread does not hold the GIL: the state of
// a daemon thread that the interpreter ends (on glibc by a forced unwind through our frames).
// Nothing may touch an object then: destructors leave their references behind, as the
// interpreter's own C frames do.
// (Private calls, for want of public ones in 3.11: _Py_IsFinalizing is sys.is_finalizing();
// _PyThreadState_UncheckedGet tells whose thread state holds the GIL, which PyGILState_Check
// stops telling once finalisation has deleted its thread-local key.)
inline bool thread_is_ending() noexcept {
    if (!_Py_IsFinalizing()) return false;
    PyThreadState* holder = _PyThreadState_UncheckedGet();
    return !(holder && holder->thread_id == PyThread_get_thread_ident());
}

// ---------------------------------------------------------------------------------------
// References and errors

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

[[noreturn]] void raise(PyObject* type, const char* utf8_message);
[[noreturn]] void raise(PyObject* type, PyObject* message);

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

// ---------------------------------------------------------------------------------------
// Interned names: "name"_id is one interned str per program text, made on first use and kept
// for the process (never released, so never in an order the interpreter does not expect).

// Where an instance attribute of this name lives, learnt per class (see "Instance attributes
// of plain classes" below).
struct AttrPlace {
    static constexpr short kUnknown = -1;  // the class, or the name in it, takes the general path
    static constexpr short kAbsent = -2;   // no instance has the name: the shared keys lack it

    unsigned tag = 0;            // the class's version tag when learnt; 0: nothing learnt
    short index = kUnknown;      // the slot in the instances' values, or kUnknown or kAbsent
    unsigned short entries = 0;  // for kAbsent: how many entries the shared keys had then
};

class Id {
public:
    constexpr explicit Id(const char* s) noexcept : s_(s) {}
    PyObject* get() {
        if (!o_) o_ = check(PyUnicode_InternFromString(s_)).release();
        return o_;
    }
    operator PyObject*() { return get(); }
    const char* c_str() const noexcept { return s_; }

    // What was learnt of this name for the class with version tag `tag` (two classes at once:
    // one name often serves a record and a client alike).
    const AttrPlace* place(unsigned tag) const noexcept {
        if (places_[0].tag == tag) return &places_[0];
        if (places_[1].tag == tag) return &places_[1];
        return nullptr;
    }
    // A namespace look-up of this name remembered by the dict's version tag (PEP 509: unique
    // to one state of one dict, changed by every change): the value then (borrowed: the
    // unchanged dict still holds it), or NULL for absent. Two dicts at once (globals and
    // builtins).
    bool known(uint64_t version, PyObject*& value) const noexcept {
        for (const Looked& l : looked_)
            if (l.version == version) {
                value = l.value;
                return true;
            }
        return false;
    }
    void remember(uint64_t version, PyObject* value) noexcept {
        looked_[next_looked_] = {version, value};
        next_looked_ ^= 1;
    }
    bool dunder() const noexcept { return s_[0] == '_' && s_[1] == '_'; }

    void learn(const AttrPlace& p) noexcept {
        if (places_[0].tag == p.tag || places_[1].tag == p.tag) {
            places_[places_[0].tag == p.tag ? 0 : 1] = p;
            return;
        }
        places_[next_] = p;
        next_ ^= 1;
    }

private:
    const char* s_;
    PyObject* o_ = nullptr;
    AttrPlace places_[2] = {};
    unsigned char next_ = 0;
    struct Looked {
        uint64_t version = 0;  // no dict has version 0
        PyObject* value = nullptr;
    };
    Looked looked_[2] = {};
    unsigned char next_looked_ = 0;
};

// dict[name] for a namespace (module globals, builtins, a module's __dict__, sys.modules):
// borrowed, NULL when absent; remembered while the dict is unchanged.
inline PyObject* namespace_get(PyObject* dict, Id& name) {
    uint64_t version = reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
    PyObject* value;
    if (name.known(version, value)) {
        RT_TAKEN(namespace_hits);
        return value;
    }
    value = PyDict_GetItemWithError(dict, name.get());
    if (!value && PyErr_Occurred()) throw PyError();
    // (a key's __eq__ run by the look-up could have changed the dict meanwhile)
    if (reinterpret_cast<PyDictObject*>(dict)->ma_version_tag == version) name.remember(version, value);
    return value;
}

template <std::size_t N>
struct Text {
    char s[N];
    constexpr Text(const char (&v)[N]) {
        for (std::size_t i = 0; i < N; ++i) s[i] = v[i];
    }
};

template <Text S>
inline Id interned{S.s};

namespace literals {
template <Text S>
Id& operator""_id() {
    return interned<S>;
}
}  // namespace literals
using namespace literals;

// A tuple of keyword names for a vectorcall, made once: kwnames<"a", "b">()
template <Text... S>
PyObject* kwnames() {
    static PyObject* names = nullptr;  // kept for the process, as the interned names are
    if (!names) {
        PyObject* items[] = {interned<S>.get()...};
        PyObject* t = PyTuple_New(sizeof...(S));
        if (!t) throw PyError();
        for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(sizeof...(S)); ++i) PyTuple_SET_ITEM(t, i, Py_NewRef(items[i]));
        names = t;
    }
    return names;
}

// ---------------------------------------------------------------------------------------
// Calling Python

// A name and its value, for rt::dict.
struct Kw {
    PyObject* name;  // an interned str ("name"_id)
    PyObject* value;
};

Ref call(PyObject* callable, std::initializer_list<PyObject*> args = {});
Ref call_method(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> args = {});
// callable(*args, **dict(zip(names, values))) with a keyword-names tuple made once per call site:
// call_kw<"timeout", "encoding">(f, {a}, {t, e}) is f(a, timeout=t, encoding=e)
// (`self`: put before args, for an unbound method; `names` NULL: no keywords)
Ref call_with_names(PyObject* callable, PyObject* self, std::initializer_list<PyObject*> args,
                    std::initializer_list<PyObject*> values, PyObject* names);
template <Text... S>
Ref call_kw(PyObject* callable, std::initializer_list<PyObject*> args, std::initializer_list<PyObject*> values) {
    return call_with_names(callable, nullptr, args, values, kwnames<S...>());
}
// obj.name, to be called: Method m(obj, "name"_id); ...; m.call_kw<"k">({a}, {v}) is
// obj.name(a, k=v), looked up where the expression looks it up. As the interpreter's
// LOAD_METHOD, a function found on the type stays unbound beside obj (no bound method is made);
// a plain module's attribute comes from its namespace, as getattr reads it.
class Method {
public:
    Method(PyObject* obj, Id& name);
    Ref operator()(std::initializer_list<PyObject*> args = {}) const {
        return call_with_names(fn_, self_, args, {}, nullptr);
    }
    template <Text... S>
    Ref call_kw(std::initializer_list<PyObject*> args, std::initializer_list<PyObject*> values) const {
        return call_with_names(fn_, self_, args, values, kwnames<S...>());
    }

private:
    Ref fn_;
    Ref self_;  // obj, when fn_ is the function found on its type
};
// obj.name(*args) with an interned name: a plain module's attribute from its namespace.
inline Ref call_method(PyObject* obj, Id& name, std::initializer_list<PyObject*> args = {}) {
    return Method(obj, name)(args);
}
// obj.name. For a plain module, a name that is not a dunder is read from its namespace first:
// the module type defines dunders only, so that is where the look-up ends up anyway.
Ref getattr(PyObject* obj, PyObject* name);
// getattr(obj, name, fallback): only AttributeError gives the fallback (borrowed, may be NULL).
Ref getattr_or(PyObject* obj, PyObject* name, PyObject* fallback);
// obj.name(*args), obj usually a module
template <class N, class... A>
Ref call_attr(PyObject* obj, N&& name, A&&... args) {
    Ref fn = getattr(obj, name);
    PyObject* stack[] = {nullptr, static_cast<PyObject*>(args)...};
    return check(PyObject_Vectorcall(fn, stack + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}
// getattr(obj, name, None-as-empty): an empty Ref when only an AttributeError says "no such
// attribute" (the interpreter's own look-up; 3.11 has no public form that spares making the
// AttributeError).
Ref getattr_opt(PyObject* obj, PyObject* name);
void setattr(PyObject* obj, PyObject* name, PyObject* value);

// ---------------------------------------------------------------------------------------
// Instance attributes of plain classes
//
// CPython 3.11 keeps the attributes of a plain class's instances in a values array beside the
// object, at the index its class's shared keys give the name; its own specialised
// LOAD_ATTR_INSTANCE_VALUE and STORE_ATTR_INSTANCE_VALUE read and write there while the class's
// version tag is the one they learnt. getattr, getattr_opt and setattr with an Id name do the
// same, under the same conditions, and take the general path otherwise (which also learns):
//   - the class has a managed dict, object's own __getattribute__ and __setattr__, and no
//     attribute of that name anywhere on its MRO, so nothing can intercept the access;
//   - its version tag is still the one learnt (any change to the class or a base clears it);
//   - the instance has no dict of its own (once asked for __dict__, it has one, and no values);
//   - the layout read here was found as assumed, once per process, on a probe instance of a
//     plain class (check_instance_layout, when the first module body runs); where it was not,
//     every access takes the general path for the process.
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
#define RT_INSTANCE_VALUES 1
#else
#define RT_INSTANCE_VALUES 0
#endif

// Whether the layout reads as assumed (false until checked, and for good where it does not).
extern bool instance_layout_ok;
void check_instance_layout();

// Learns where `name` lives for obj's class (after the general path has run, which gives the
// class a version tag).
void learn_place(PyObject* obj, Id& name);
// kAbsent still holds: obj's class's shared keys have as many entries as when it was learnt.
bool still_absent(PyObject* obj, const AttrPlace& place) noexcept;

// obj's values array when something was learnt of `name` for its class (`place`, else NULL).
inline PyObject** instance_values(PyObject* obj, Id& name, const AttrPlace*& place) noexcept {
#if RT_INSTANCE_VALUES
    place = nullptr;
    if (!instance_layout_ok) return nullptr;
    unsigned tag = Py_TYPE(obj)->tp_version_tag;
    place = tag ? name.place(tag) : nullptr;
    if (!place || place->index == AttrPlace::kUnknown) return nullptr;
    return reinterpret_cast<PyObject***>(obj)[-4];  // _PyObject_ValuesPointer
#else
    (void)obj, (void)name;
    place = nullptr;
    return nullptr;
#endif
}

// values[index] = value, as STORE_ATTR_INSTANCE_VALUE writes it: a new name goes at the end of
// the values' insertion order (_PyDictValues_AddToInsertionOrder).
inline void store_value(PyObject** values, short index, PyObject* value) {
    PyObject*& slot = values[index];
    Ref old = Ref::steal(slot);
    slot = Py_NewRef(value);
    if (!old) {
        uint8_t* size = reinterpret_cast<uint8_t*>(values) - 2;
        ++*size;
        size[-*size] = static_cast<uint8_t>(index);
    }
}

inline Ref getattr(PyObject* obj, Id& name) {
    // a plain module's attribute that is not a dunder: its namespace decides (see above)
    if (PyModule_CheckExact(obj) && !name.dunder())
        if (PyObject* v = namespace_get(PyModule_GetDict(obj), name)) {
            RT_TAKEN(module_attrs);
            return Ref::borrow(v);
        }
    const AttrPlace* place;
    PyObject** values = instance_values(obj, name, place);
    if (values && place->index >= 0)
        if (PyObject* v = values[place->index]) {
            RT_TAKEN(instance_reads);
            return Ref::borrow(v);
        }
    Ref v = getattr(obj, name.get());
    if (!place || place->index == AttrPlace::kAbsent) learn_place(obj, name);
    return v;
}

inline Ref getattr_opt(PyObject* obj, Id& name) {
    const AttrPlace* place;
    if (PyObject** values = instance_values(obj, name, place)) {
        // nothing on the MRO and nothing in the instance: no such attribute
        if (place->index >= 0) {
            RT_TAKEN(instance_reads);
            return Ref::borrow(values[place->index]);
        }
        if (still_absent(obj, *place)) {
            RT_TAKEN(instance_reads);
            return Ref();
        }
    }
    Ref v = getattr_opt(obj, name.get());
    if (!place || place->index == AttrPlace::kAbsent) learn_place(obj, name);
    return v;
}

inline void setattr(PyObject* obj, Id& name, PyObject* value) {
    const AttrPlace* place;
    PyObject** values = instance_values(obj, name, place);
    if (values && place->index >= 0) {
        RT_TAKEN(instance_writes);
        store_value(values, place->index, value);
        return;
    }
    setattr(obj, name.get(), value);
    if (!place || place->index == AttrPlace::kAbsent) learn_place(obj, name);
}
bool hasattr(PyObject* obj, PyObject* name);   // AttributeError means false, other errors propagate
bool truth_of(PyObject* obj);  // bool(obj), by the object's own __bool__ or __len__
// bool(obj): True, False and None answer at once, as PyObject_IsTrue's own first tests do
inline bool truth(PyObject* obj) {
    if (obj == Py_True) return true;
    if (obj == Py_False || obj == Py_None) return false;
    return truth_of(obj);
}
bool equal(PyObject* a, PyObject* b);          // a == b, by the interpreter's rules
bool compare(PyObject* a, PyObject* b, int op);  // bool(a <op> b)
Ref getitem(PyObject* obj, PyObject* key);
Ref getitem(PyObject* obj, Py_ssize_t index);
template <class I, std::enable_if_t<std::is_integral_v<I>, int> = 0>
Ref getitem(PyObject* obj, I index) {
    return getitem(obj, static_cast<Py_ssize_t>(index));
}

// A few methods of str and dict, as `obj.method(...)` calls them: an exact str (or dict) with
// exact str arguments goes straight to the C API (the methods of an exact built-in cannot be
// changed); anything else gets the method call.
Ref startswith(PyObject* s, PyObject* prefix);
Ref endswith(PyObject* s, PyObject* suffix);
Ref replace(PyObject* s, PyObject* old, PyObject* replacement);
Ref count(PyObject* s, PyObject* sub);
Ref split(PyObject* s, PyObject* sep);
Ref dict_get(PyObject* d, PyObject* key, PyObject* fallback = Py_None);

// `a, b, ... = item` for n targets, with the interpreter's own messages (unpack_iterable)
void unpack(PyObject* item, Ref* out, int n);

// Values
Ref str(const char* utf8);
Ref integer(long long v);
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

// The str of `length` characters, none above `maxchar`, that joins n ready str parts (an exact
// str alone is itself).
Ref join_strs(PyObject* const* parts, Py_ssize_t n, Py_ssize_t length, Py_UCS4 maxchar);

// `"a" + x + "b" + y ...` built piece by piece, at most N pieces (the bound is the type's): exact
// str pieces are gathered, measured as they come, and joined once; from the first piece that is
// not one on, each piece goes through the interpreter's own `+` at its place, as the expression
// would. Literal pieces ("x"_id) are interned for the process and are not counted.
template <int N>
class StrSum {
    static_assert(N <= 32, "one bit per piece says whether it is held");

public:
    StrSum() = default;
    StrSum(const StrSum&) = delete;
    StrSum& operator=(const StrSum&) = delete;
    ~StrSum() noexcept(false) {
        if (!held_ || thread_is_ending()) return;
        for (int i = 0; i < n_; ++i)
            if (held_ >> i & 1u) Py_DECREF(parts_[i]);
    }
    void add(Id& literal) { take(literal.get(), false); }
    void add(Ref piece) {
        if (take(piece.get(), true)) piece.release();
    }
    void add(PyObject* piece) { add(Ref::borrow(piece)); }
    Ref result() { return acc_ ? std::move(acc_) : join_strs(parts_, n_, length_, maxchar_); }

private:
    // Keeps an exact str piece (true: `hold` says the sum now owns it), or adds the piece to the
    // sum so far.
    bool take(PyObject* piece, bool hold) {
        if (!acc_ && PyUnicode_CheckExact(piece) && PyUnicode_IS_READY(piece)) {
            if (n_ == N) raise(PyExc_SystemError, "StrSum: more pieces than declared");
            Py_ssize_t size = PyUnicode_GET_LENGTH(piece);
            if (size > PY_SSIZE_T_MAX - length_) raise(PyExc_OverflowError, "join() result is too long for a Python string");
            length_ += size;
            Py_UCS4 max = PyUnicode_MAX_CHAR_VALUE(piece);
            if (max > maxchar_) maxchar_ = max;
            parts_[n_] = piece;
            if (hold) held_ |= 1u << n_;
            ++n_;
            return true;
        }
        if (!acc_ && n_ == 0) {
            acc_ = Ref::borrow(piece);  // the sum starts with it
            return false;
        }
        if (!acc_) acc_ = join_strs(parts_, n_, length_, maxchar_);
        acc_ = check(PyNumber_Add(acc_, piece));
        return false;
    }

    PyObject* parts_[N];
    unsigned held_ = 0;
    int n_ = 0;
    Py_ssize_t length_ = 0;
    Py_UCS4 maxchar_ = 0;
    Ref acc_;  // the sum so far, once a piece was not an exact str
};

// Modules: `import a.b` returns the top package, as the statement binds it.
Ref import_top(const char* dotted);
// The interpreter's own module (sys.modules first, importing if needed).
Ref module(PyObject* dotted);
inline Ref module(Id& dotted) {
    PyObject* m = namespace_get(PyImport_GetModuleDict(), dotted);
    if (m && m != Py_None) return Ref::borrow(m);
    return module(dotted.get());
}

// The innermost running Python frame (borrowed): a native function pushes none, so this is its
// caller's, the frame inspect.currentframe().f_back gives a Python function; NULL when no Python
// code runs. (PyEval_GetFrame hides a failure to make the frame object; that is a MemoryError.)
PyFrameObject* caller_frame();

// A global as a function whose namespace is `globals` loads it: the namespace, then its
// builtins, else the interpreter's NameError (with .name set, for the "Did you mean" hint).
Ref load_global(PyObject* globals, PyObject* builtins, PyObject* name);
[[noreturn]] void name_error(PyObject* name);
// The same look-up without the NameError: borrowed, NULL when the name is not defined.
inline PyObject* find_global(PyObject* globals, PyObject* builtins, Id& name) {
    PyObject* v = namespace_get(globals, name);
    return v || !builtins ? v : namespace_get(builtins, name);
}
inline Ref load_global(PyObject* globals, PyObject* builtins, Id& name) {
    PyObject* v = find_global(globals, builtins, name);
    if (!v) name_error(name);
    return Ref::borrow(v);
}
// The builtins a function defined in `globals` uses (globals["__builtins__"], as CPython
// takes them when it makes the function), borrowed.
PyObject* builtins_of(PyObject* globals);

}  // namespace rt

#include "function.hpp"
#include "statements.hpp"
