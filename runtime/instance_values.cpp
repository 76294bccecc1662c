// Instance attributes of plain classes, in place (instance_values.hpp).
#include "rt.hpp"

#include <algorithm>
#include <initializer_list>

namespace rt {

FastPathCounts fast_path_counts = {};

Ref fast_path_table() {
    const FastPathCounts& c = fast_path_counts;
    Ref table = check(PyDict_New());
    auto put = [&](const char* name, unsigned long long n) {
        check(PyDict_SetItemString(table, name, Ref(check(PyLong_FromUnsignedLongLong(n)))));
    };
    put("instance_reads", c.instance_reads);
    put("instance_writes", c.instance_writes);
    put("namespace_hits", c.namespace_hits);
    put("unbound_methods", c.unbound_methods);
    put("module_attrs", c.module_attrs);
    put("tuple_texts", c.tuple_texts);
    put("str_methods", c.str_methods);
    put("str_joins", c.str_joins);
    put("plain_calls", c.plain_calls);
    put("instance_layout", instance_layout_ok);
    put("method_lookup", compat::kMethodLookup);
    put("dict_versions", dict_versions_ok);
    return table;
}
bool instance_layout_ok = false;

#if RT_INSTANCE_VALUES
namespace {
// The shared keys (PyDictKeysObject, Include/internal/pycore_dict.h; the same in 3.11, 3.12 and
// 3.13's builds with the GIL) as far as they are read here: the entries' keys, in the order that
// gives each its index in the values.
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

// The class's shared keys, where its instances keep their attributes in values laid out as read
// here (else NULL).
const SharedKeys* shared_keys(PyTypeObject* tp) {
    if (!(tp->tp_flags & Py_TPFLAGS_HEAPTYPE) || !(tp->tp_flags & Py_TPFLAGS_MANAGED_DICT)) return nullptr;
    if (!layout::class_has_values(tp)) return nullptr;
    auto* keys = reinterpret_cast<const SharedKeys*>(reinterpret_cast<PyHeapTypeObject*>(tp)->ht_cached_keys);
    return keys && keys->dk_kind == kSplitKeys ? keys : nullptr;
}
const SharedEntry* entries_of(const SharedKeys* keys) {
    return reinterpret_cast<const SharedEntry*>(keys->dk_indices + (size_t{1} << keys->dk_log2_index_bytes));
}

// Is `name` an attribute of the class or a base? (find_name_in_mro; as _PyType_Lookup, an
// error in a look-up counts as not found and is dropped, so this says yes then, to be safe.)
bool on_mro(PyTypeObject* tp, PyObject* name) {
    Ref mro = Ref::borrow(tp->tp_mro);
    if (!mro) return true;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.get()); ++i) {
        Ref d = Ref::steal(compat::type_dict(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro.get(), i))));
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
    AttrPlace place;
    place.tag = compat::type_version(tp);
    if (!place.tag) return;
    const SharedKeys* keys = shared_keys(tp);
    PyObject* key = name.get();
    if (keys && tp->tp_getattro == PyObject_GenericGetAttr && tp->tp_setattro == PyObject_GenericSetAttr &&
        !on_mro(tp, key)) {
        const SharedEntry* entries = entries_of(keys);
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
bool key_is(const SharedEntry& entry, PyObject* name) {
    return entry.key && PyUnicode_CheckExact(entry.key) && PyUnicode_Compare(entry.key, name) == 0;
}

// Is `values` as the interpreter wrote them: `expected` in slots 0 and 1 (NULL for none), and the
// insertion order `order` (the indices of the values set, in the order they were set)?
bool values_are(PyObject** values, PyObject* const (&expected)[2], std::initializer_list<unsigned> order) {
    if (values[0] != expected[0] || values[1] != expected[1]) return false;
    if (layout::order_size(values) != order.size()) return false;
    unsigned i = 0;
    for (unsigned index : order)
        if (layout::order_at(values, i++) != index) return false;
    return true;
}

// class Probe: pass; first = Probe(); first.a = x; first.b = y: the shared keys hold a and b in
// that order, first's values x and y, in that insertion order. Then second = Probe() with b
// written here: the interpreter reads it back, finds no a, and gives vars(second) as {"b": y};
// the values then are the dict's, and are no longer found here. first.a written here replaces x
// where the interpreter reads it, and leaves the order as it was. A third with a set and then
// `del third.__dict__` has no values to be found here either.
bool layout_reads_as_assumed(PyObject* cls) {
    auto* tp = reinterpret_cast<PyTypeObject*>(cls);
    Ref a = from_utf8("a"), b = from_utf8("b"), x = check(PyList_New(0)), y = check(PyList_New(0));
    Ref first = call(cls), second = call(cls);
    check(PyObject_SetAttr(first, a, x));
    check(PyObject_SetAttr(first, b, y));
    const SharedKeys* keys = shared_keys(tp);
    if (!keys || keys->dk_nentries != 2) return false;
    const SharedEntry* entries = entries_of(keys);
    if (!key_is(entries[0], a) || !key_is(entries[1], b)) return false;
    PyObject** values = layout::values_of(first, 1);
    if (!values || !values_are(values, {x, y}, {0, 1})) return false;

    PyObject** others = layout::values_of(second, 1);
    if (!others || !values_are(others, {nullptr, nullptr}, {})) return false;
    store_value(others, 1, y);
    if (!values_are(others, {nullptr, y}, {1})) return false;
    Ref read = check(PyObject_GetAttr(second, b));
    if (read.get() != y.get()) return false;
    if (PyObject_HasAttr(second, a)) return false;
    Ref dict = check(PyObject_GenericGetDict(second, nullptr));
    Ref items = check(PyDict_Items(dict));
    if (PyList_GET_SIZE(items.get()) != 1 ||
        PyObject_RichCompareBool(Ref(tuple({b, y})), PyList_GET_ITEM(items.get(), 0), Py_EQ) != 1)
        return false;
    if (layout::values_of(second, 1)) return false;

    if (layout::values_of(first, 1) != values) return false;
    store_value(values, 0, y);
    if (!values_are(values, {y, y}, {0, 1})) return false;
    read = check(PyObject_GetAttr(first, a));
    if (read.get() != y.get()) return false;

    Ref third = call(cls), dunder_dict = from_utf8("__dict__");
    check(PyObject_SetAttr(third, a, x));
    if (!layout::values_of(third, 1)) return false;
    check(PyObject_DelAttr(third, dunder_dict));
    return !layout::values_of(third, 1) && !PyObject_HasAttr(third, a);
}
}  // namespace

void check_instance_layout() {
    // A place is learnt by the class's version tag, which is unique within one interpreter only
    // (from 3.12 each numbers its classes from the same start): once a module runs in a second
    // interpreter, no instance is read in place again in this process.
    bool in_main = PyInterpreterState_Get() == PyInterpreterState_Main();
    if (!in_main) instance_layout_ok = false;
    static bool checked = false;
    if (checked) return;
    checked = true;
    if (!in_main) return;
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

}  // namespace rt
