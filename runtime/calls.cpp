// Calling Python, making values and texts.
#include "rt.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>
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

void raise(PyObject* type, const char* utf8_message) {
    PyErr_SetString(type, utf8_message);
    throw PyError();
}

void raise(PyObject* type, PyObject* message) {
    PyErr_SetObject(type, message);
    throw PyError();
}

Ref fetch_exception() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return Ref::steal(value);
}


// --- statements --------------------------------------------------------------------------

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
        if (!PyExceptionInstance_Check(made.get())) {
            PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %s", x,
                         Py_TYPE(made.get())->tp_name);
            throw PyError();
        }
        return made;
    }
    if (PyExceptionInstance_Check(x)) return Ref::borrow(x);
    raise(PyExc_TypeError, message);
}
}  // namespace

Ref raising(PyObject* exc) {
    Ref value = exception_instance(exc, "exceptions must derive from BaseException");
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(value.get())), value);  // chains __context__
    return Ref();
}

Ref raising(PyObject* type, const char* utf8_message) {
    PyErr_SetString(type, utf8_message);
    return Ref();
}

void raise_exception(PyObject* exc) {
    raising(exc);
    throw PyError();
}

void raise_from(PyObject* exc, PyObject* cause) {
    Ref value = exception_instance(exc, "exceptions must derive from BaseException");
    Ref cause_value = cause == Py_None ? Ref() : exception_instance(cause, "exception causes must derive from BaseException");
    PyException_SetCause(value, cause_value.release());  // also sets __suppress_context__
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(value.get())), value);
    throw PyError();
}

void reraise(PyObject* exc) {
    PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc)));
    PyErr_Restore(type, Py_NewRef(exc), PyException_GetTraceback(exc));
    throw PyError();
}

namespace {
// _PyObject_LookupSpecial with public API: the type's MRO, then the descriptor bound to obj.
Ref lookup_special(PyObject* obj, PyObject* name) {
    PyTypeObject* type = Py_TYPE(obj);
    PyObject* mro = type->tp_mro;
    Py_ssize_t n = mro ? PyTuple_GET_SIZE(mro) : 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* base_dict = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_dict;
        PyObject* found = base_dict ? PyDict_GetItemWithError(base_dict, name) : nullptr;
        if (found) {
            Ref held = Ref::borrow(found);
            descrgetfunc get = Py_TYPE(found)->tp_descr_get;
            if (!get) return held;
            return check(get(held, obj, reinterpret_cast<PyObject*>(type)));
        }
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
    exit.exit = lookup_special(manager, "__exit__"_id);
    if (!exit.exit) {
        PyErr_Format(PyExc_TypeError,
                     "'%.200s' object does not support the context manager protocol (missed __exit__ method)",
                     Py_TYPE(manager)->tp_name);
        throw PyError();
    }
    return call(enter);
}

void Exit::leave_normally() { call(exit, {Py_None, Py_None, Py_None}); }

bool Exit::leave_with(PyObject* exc) {
    Ref tb = Ref::steal(PyException_GetTraceback(exc));
    Ref result = call(exit, {reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc, tb ? tb.get() : Py_None});
    return truth(result);
}

// --- calls -----------------------------------------------------------------------------

Ref call(PyObject* callable, std::initializer_list<PyObject*> args) {
    return check(PyObject_Vectorcall(callable, args.begin(), args.size(), nullptr));
}

// An argument array on the stack for the usual few arguments, on the heap past that.
class Stack {
public:
    explicit Stack(size_t n) : heap_(n > kSmall ? n : 0), data_(n > kSmall ? heap_.data() : small_) {}
    PyObject*& operator[](size_t i) { return data_[i]; }
    PyObject** data() { return data_; }

private:
    static constexpr size_t kSmall = 12;
    PyObject* small_[kSmall] = {};
    std::vector<PyObject*> heap_;
    PyObject** data_;
};

Ref call_with_names(PyObject* callable, PyObject* self, std::initializer_list<PyObject*> args,
                    std::initializer_list<PyObject*> values, PyObject* names) {
    if (names && static_cast<size_t>(PyTuple_GET_SIZE(names)) != values.size())
        raise(PyExc_SystemError, "call_kw: names and values differ");
    size_t first = self ? 1 : 0;
    size_t nargs = first + args.size();
    Stack stack(1 + nargs + values.size());
    stack[1] = self;
    size_t i = 1 + first;
    for (PyObject* a : args) stack[i++] = a;
    for (PyObject* v : values) stack[i++] = v;
    return check(PyObject_Vectorcall(callable, stack.data() + 1, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, names));
}

// _PyObject_GetMethod is LOAD_METHOD's own look-up: 3.11 has no public form that leaves the
// method unbound.
Method::Method(PyObject* obj, Id& name) {
    if (PyModule_CheckExact(obj)) {
        fn_ = getattr(obj, name);
        return;
    }
    PyObject* found = nullptr;
    int unbound = _PyObject_GetMethod(obj, name.get(), &found);
    fn_ = check(found);
    if (unbound) {
        RT_TAKEN(unbound_methods);
        self_ = Ref::borrow(obj);
    }
}

Ref call_method(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> args) {
    Stack stack(1 + args.size());
    stack[0] = obj;
    size_t i = 1;
    for (PyObject* a : args) stack[i++] = a;
    return check(PyObject_VectorcallMethod(name, stack.data(), (1 + args.size()) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           nullptr));
}

namespace {
bool dunder(PyObject* name) {
    return PyUnicode_GET_LENGTH(name) >= 2 && PyUnicode_READ_CHAR(name, 0) == '_' && PyUnicode_READ_CHAR(name, 1) == '_';
}
// The value of a plain module's non-dunder attribute from its namespace (borrowed; NULL when it
// is not there, or when the module's own look-up must decide).
PyObject* module_namespace_value(PyObject* obj, PyObject* name) {
    if (!PyModule_CheckExact(obj) || !PyUnicode_CheckExact(name) || dunder(name)) return nullptr;
    PyObject* v = PyDict_GetItemWithError(PyModule_GetDict(obj), name);
    if (!v && PyErr_Occurred()) throw PyError();
    if (v) RT_TAKEN(module_attrs);
    return v;
}
}  // namespace

Ref getattr(PyObject* obj, PyObject* name) {
    if (PyObject* v = module_namespace_value(obj, name)) return Ref::borrow(v);
    // An exact str name is what PyObject_GetAttr checks for: go to the slot.
    getattrofunc get = Py_TYPE(obj)->tp_getattro;
    if (get && PyUnicode_CheckExact(name)) return check(get(obj, name));
    return check(PyObject_GetAttr(obj, name));
}

Ref getattr_or(PyObject* obj, PyObject* name, PyObject* fallback) {
    if (PyObject* v = module_namespace_value(obj, name)) return Ref::borrow(v);
    if (PyModule_CheckExact(obj) && PyUnicode_CheckExact(name) && !dunder(name)) {
        // Not in the namespace: only a module __getattr__ could still answer. Spares the
        // AttributeError that the module's look-up would build only to have it dropped.
        PyObject* hook = PyDict_GetItemWithError(PyModule_GetDict(obj), "__getattr__"_id);
        if (!hook && PyErr_Occurred()) throw PyError();
        if (!hook) return Ref::borrow(fallback);
    }
    Ref v = getattr_opt(obj, name);
    return v ? std::move(v) : Ref::borrow(fallback);
}

void setattr(PyObject* obj, PyObject* name, PyObject* value) {
    // An interned exact str is what PyObject_SetAttr would make of the name: go to the slot.
    setattrofunc set = Py_TYPE(obj)->tp_setattro;
    if (set && PyUnicode_CheckExact(name) && PyUnicode_CHECK_INTERNED(name)) {
        check(set(obj, name, value));
        return;
    }
    check(PyObject_SetAttr(obj, name, value));
}

// --- instance attributes (see rt.hpp) ---------------------------------------------------

FastPathCounts fast_path_counts = {};
bool instance_layout_ok = false;

#if RT_INSTANCE_VALUES
namespace {
// CPython 3.11's shared keys (PyDictKeysObject, Include/internal/pycore_dict.h) as far as they
// are read here: the entries' keys, in the order that gives each its index in the values.
struct SharedKeys {
    Py_ssize_t dk_refcnt;
    uint8_t dk_log2_size;
    uint8_t dk_log2_index_bytes;
    uint8_t dk_kind;
    uint32_t dk_version;
    Py_ssize_t dk_usable;
    Py_ssize_t dk_nentries;
    char dk_indices[1];
};
struct SharedEntry {
    PyObject* key;
    PyObject* value;
};
constexpr uint8_t kSplitKeys = 2;  // DICT_KEYS_SPLIT
constexpr Py_ssize_t kMaxSharedKeys = 30;  // SHARED_KEYS_MAX_SIZE

const SharedKeys* shared_keys(PyTypeObject* tp) {
    if (!(tp->tp_flags & Py_TPFLAGS_HEAPTYPE) || !(tp->tp_flags & Py_TPFLAGS_MANAGED_DICT)) return nullptr;
    auto* keys = reinterpret_cast<const SharedKeys*>(reinterpret_cast<PyHeapTypeObject*>(tp)->ht_cached_keys);
    return keys && keys->dk_kind == kSplitKeys ? keys : nullptr;
}

// Is `name` an attribute of the class or a base? (find_name_in_mro; as _PyType_Lookup, an
// error in a look-up counts as not found and is dropped, so this says yes then, to be safe.)
bool on_mro(PyTypeObject* tp, PyObject* name) {
    PyObject* mro = tp->tp_mro;
    if (!mro) return true;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* d = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_dict;
        if (!d) continue;
        if (PyDict_GetItemWithError(d, name)) return true;
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return true;
        }
    }
    return false;
}
}  // namespace

void learn_place(PyObject* obj, Id& name) {
    PyTypeObject* tp = Py_TYPE(obj);
    if (!instance_layout_ok) return;
    if (!(tp->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) || !tp->tp_version_tag) return;
    AttrPlace place;
    place.tag = tp->tp_version_tag;
    const SharedKeys* keys = shared_keys(tp);
    PyObject* key = name.get();
    if (keys && tp->tp_getattro == PyObject_GenericGetAttr && tp->tp_setattro == PyObject_GenericSetAttr &&
        !on_mro(tp, key)) {
        auto* entries = reinterpret_cast<const SharedEntry*>(keys->dk_indices + (size_t{1} << keys->dk_log2_index_bytes));
        Py_ssize_t n = std::min(keys->dk_nentries, kMaxSharedKeys);
        place.index = AttrPlace::kAbsent;
        place.entries = static_cast<unsigned short>(n);
        // (a key stored through a name that is equal but not the interned one is the same key)
        for (Py_ssize_t i = 0; i < n && place.index == AttrPlace::kAbsent; ++i) {
            PyObject* k = entries[i].key;
            if (k == key || (k && PyUnicode_CheckExact(k) && PyUnicode_Compare(k, key) == 0))
                place.index = static_cast<short>(i);
        }
    }
    // a key's __eq__ in a look-up could have changed the class meanwhile
    if (tp->tp_version_tag == place.tag) name.learn(place);
}

bool still_absent(PyObject* obj, const AttrPlace& place) noexcept {
    const SharedKeys* keys = shared_keys(Py_TYPE(obj));
    return keys && keys->dk_nentries == place.entries;
}

namespace {
PyObject** values_of(PyObject* obj) { return reinterpret_cast<PyObject***>(obj)[-4]; }

bool key_is(const SharedEntry& entry, PyObject* name) {
    return entry.key && PyUnicode_CheckExact(entry.key) && PyUnicode_Compare(entry.key, name) == 0;
}

// class Probe: pass; first = Probe(); first.a = x; first.b = y: the shared keys hold a and b in
// that order, first's values x and y, in that insertion order. Then second = Probe() with b
// written here: the interpreter reads it back, finds no a, and gives vars(second) as {"b": y}.
bool layout_reads_as_assumed(PyObject* cls) {
    auto* tp = reinterpret_cast<PyTypeObject*>(cls);
    Ref a = str("a"), b = str("b"), x = check(PyList_New(0)), y = check(PyList_New(0));
    Ref first = call(cls), second = call(cls);
    check(PyObject_SetAttr(first, a, x));
    check(PyObject_SetAttr(first, b, y));
    const SharedKeys* keys = shared_keys(tp);
    if (!keys || keys->dk_nentries != 2) return false;
    auto* entries = reinterpret_cast<const SharedEntry*>(keys->dk_indices + (size_t{1} << keys->dk_log2_index_bytes));
    if (!key_is(entries[0], a) || !key_is(entries[1], b)) return false;
    PyObject** values = values_of(first);
    if (!values || values[0] != x.get() || values[1] != y.get()) return false;
    const uint8_t* order = reinterpret_cast<const uint8_t*>(values) - 2;
    if (order[0] != 2 || order[-1] != 0 || order[-2] != 1) return false;

    PyObject** others = values_of(second);
    if (!others || others[0] || others[1]) return false;
    store_value(others, 1, y);
    Ref read = check(PyObject_GetAttr(second, b));
    if (read.get() != y.get()) return false;
    if (PyObject_HasAttr(second, a)) return false;
    Ref dict = check(PyObject_GenericGetDict(second, nullptr));
    Ref items = check(PyDict_Items(dict));
    return PyList_GET_SIZE(items.get()) == 1 && PyObject_RichCompareBool(Ref(tuple({b, y})), PyList_GET_ITEM(items.get(), 0), Py_EQ) == 1;
}
}  // namespace

void check_instance_layout() {
    static bool checked = false;
    if (checked) return;
    checked = true;
    try {
        Ref cls = check(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s(){}", "layout_probe"));
        instance_layout_ok = layout_reads_as_assumed(cls);
        // A class is a cycle (its dict's descriptors and its MRO name it): broken here, as the
        // collector would break it, so that the probe is gone now, not at the next collection.
        PyType_Type.tp_clear(cls);
    } catch (const PyError&) {  // (memory, most likely: the general path is used)
        PyErr_Clear();
        instance_layout_ok = false;
    }
}
#else
void learn_place(PyObject*, Id&) {}
bool still_absent(PyObject*, const AttrPlace&) noexcept { return false; }
void check_instance_layout() {}
#endif

Ref getattr_opt(PyObject* obj, PyObject* name) {
    PyObject* v = nullptr;
    check(_PyObject_LookupAttr(obj, name, &v));
    return Ref::steal(v);
}

bool hasattr(PyObject* obj, PyObject* name) { return getattr_opt(obj, name).get() != nullptr; }

namespace {
bool exact_strs(PyObject* a, PyObject* b) {
    if (!PyUnicode_CheckExact(a) || !PyUnicode_CheckExact(b)) return false;
    RT_TAKEN(str_methods);
    return true;
}
}  // namespace

Ref startswith(PyObject* s, PyObject* prefix) {
    if (exact_strs(s, prefix)) return boolean(check(static_cast<int>(PyUnicode_Tailmatch(s, prefix, 0, PY_SSIZE_T_MAX, -1))));
    return call_method(s, "startswith"_id, {prefix});
}

Ref endswith(PyObject* s, PyObject* suffix) {
    if (exact_strs(s, suffix)) return boolean(check(static_cast<int>(PyUnicode_Tailmatch(s, suffix, 0, PY_SSIZE_T_MAX, 1))));
    return call_method(s, "endswith"_id, {suffix});
}

Ref replace(PyObject* s, PyObject* old, PyObject* replacement) {
    if (exact_strs(s, old) && PyUnicode_CheckExact(replacement)) return check(PyUnicode_Replace(s, old, replacement, -1));
    return call_method(s, "replace"_id, {old, replacement});
}

Ref count(PyObject* s, PyObject* sub) {
    if (exact_strs(s, sub)) {
        Py_ssize_t n = PyUnicode_Count(s, sub, 0, PY_SSIZE_T_MAX);
        if (n < 0) throw PyError();
        return check(PyLong_FromSsize_t(n));
    }
    return call_method(s, "count"_id, {sub});
}

Ref split(PyObject* s, PyObject* sep) {
    if (exact_strs(s, sep)) return check(PyUnicode_Split(s, sep, -1));
    return call_method(s, "split"_id, {sep});
}

Ref dict_get(PyObject* d, PyObject* key, PyObject* fallback) {
    if (PyDict_CheckExact(d)) {
        PyObject* v = PyDict_GetItemWithError(d, key);
        if (!v && PyErr_Occurred()) throw PyError();
        return Ref::borrow(v ? v : fallback);
    }
    return call_method(d, "get"_id, {key, fallback});
}

bool truth_of(PyObject* obj) { return check(PyObject_IsTrue(obj)) != 0; }

bool equal(PyObject* a, PyObject* b) { return check(PyObject_RichCompareBool(a, b, Py_EQ)) != 0; }

bool compare(PyObject* a, PyObject* b, int op) {
    Ref result = check(PyObject_RichCompare(a, b, op));
    return truth(result);
}

Ref getitem(PyObject* obj, PyObject* key) { return check(PyObject_GetItem(obj, key)); }

Ref getitem(PyObject* obj, Py_ssize_t index) {
    Ref key = check(PyLong_FromSsize_t(index));
    return getitem(obj, key);
}

void unpack(PyObject* item, Ref* out, int n) {
    // an exact tuple or list of the right length gives its items, as UNPACK_SEQUENCE does
    if (PyTuple_CheckExact(item) && PyTuple_GET_SIZE(item) == n) {
        for (int i = 0; i < n; ++i) out[i] = Ref::borrow(PyTuple_GET_ITEM(item, i));
        return;
    }
    if (PyList_CheckExact(item) && PyList_GET_SIZE(item) == n) {
        for (int i = 0; i < n; ++i) out[i] = Ref::borrow(PyList_GET_ITEM(item, i));
        return;
    }
    Ref it = Ref::steal(PyObject_GetIter(item));
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(item)->tp_iter && !PySequence_Check(item)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(item)->tp_name);
        }
        throw PyError();
    }
    for (int i = 0; i < n; ++i) {
        out[i] = Ref::steal(PyIter_Next(it));
        if (!out[i]) {
            if (PyErr_Occurred()) throw PyError();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %d, got %d)", n, i);
            throw PyError();
        }
    }
    Ref extra = Ref::steal(PyIter_Next(it));
    if (extra) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %d)", n);
        throw PyError();
    }
    if (PyErr_Occurred()) throw PyError();
}

// --- values ----------------------------------------------------------------------------

Ref str(const char* utf8) { return check(PyUnicode_FromString(utf8)); }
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
    for (const char* s : items) PyList_SET_ITEM(l.get(), i++, str(s).release());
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

Ref text(PyObject* v) {
    if (PyUnicode_CheckExact(v)) return Ref::borrow(v);
    if (Ref t = plain_tuple_text(v)) return t;
    return check(PyObject_Format(v, nullptr));
}

Ref to_str(PyObject* v) {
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
        if (size > PY_SSIZE_T_MAX - length) raise(PyExc_OverflowError, "join() result is too long for a Python string");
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

// --- modules ---------------------------------------------------------------------------

Ref import_top(const char* dotted) {
    Ref name = str(dotted);
    return check(PyImport_ImportModuleLevelObject(name, nullptr, nullptr, nullptr, 0));
}

// sys.modules[name], imported if missing. (PyImport_GetModule would also read
// __spec__._initializing: two attribute lookups per call, for modules imported long ago.)
Ref module(PyObject* name) {
    PyObject* m = PyDict_GetItemWithError(PyImport_GetModuleDict(), name);
    if (m && m != Py_None) return Ref::borrow(m);
    if (PyErr_Occurred()) throw PyError();
    return check(PyImport_Import(name));
}

Ref load_global(PyObject* globals, PyObject* builtins, PyObject* name) {
    PyObject* v = PyDict_GetItemWithError(globals, name);
    if (!v && !PyErr_Occurred() && builtins) v = PyDict_GetItemWithError(builtins, name);
    if (v) return Ref::borrow(v);
    if (PyErr_Occurred()) throw PyError();
    name_error(name);
}

void name_error(PyObject* name) {
    // As ceval's format_exc_check_arg: the text, and .name for the "Did you mean" hint.
    Ref message = check(PyUnicode_FromFormat("name '%.200U' is not defined", name));
    Ref exc = call(PyExc_NameError, {message});
    setattr(exc, "name"_id, name);
    raise_exception(exc);
}

PyFrameObject* caller_frame() {
    PyFrameObject* frame = PyEval_GetFrame();
    if (!frame && PyThreadState_Get()->cframe->current_frame) {
        PyErr_NoMemory();
        throw PyError();
    }
    return frame;
}

PyObject* builtins_of(PyObject* globals) {
    PyObject* b = PyDict_GetItemWithError(globals, "__builtins__"_id);
    if (!b) {
        if (PyErr_Occurred()) throw PyError();
        return PyEval_GetBuiltins();
    }
    return PyModule_Check(b) ? PyModule_GetDict(b) : b;
}

}  // namespace rt
