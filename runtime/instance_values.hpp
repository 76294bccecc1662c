// Instance attributes of plain classes, read and written in place.
//
// CPython keeps the attributes of a plain class's instances in a values array, at the index its
// class's shared keys give the name; its own specialised LOAD_ATTR_INSTANCE_VALUE and
// STORE_ATTR_INSTANCE_VALUE read and write there while the class's version tag is the one they
// learnt. getattr, find_attr and setattr with an Id name do the same, under the same conditions,
// and take the general path otherwise (which also learns):
//   - the class has a managed dict, object's own __getattribute__ and __setattr__, and no
//     attribute of that name anywhere on its MRO, so nothing can intercept the access;
//   - its version tag is still the one learnt (any change to the class or a base clears it);
//   - the instance has no dict of its own (once asked for __dict__, it has one, and the values
//     are the dict's to change), and its values have room for that index;
//   - the layout read here was found as assumed, once per process, on a probe instance of a
//     plain class (check_instance_layout, when the first module body runs); where it was not,
//     every access takes the general path for the process.
// Where each version keeps the values is said once, in `layout` below; nothing else here
// differs between versions.
//
// Everything here runs with the GIL held, as the interpreter's own reads and writes of the values
// do: the free-threaded build is refused (compat.hpp). What is learnt is learnt in the main
// interpreter, and only used while no other has run a module (check_instance_layout).
#pragma once

#include "calls.hpp"

#include <cstddef>
#include <cstdint>

namespace rt {
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030E0000
#define RT_INSTANCE_VALUES 1
#else
#define RT_INSTANCE_VALUES 0
#endif

#if RT_INSTANCE_VALUES
// Where an instance's values are, per version (Include/internal/pycore_object.h, pycore_dict.h
// of each): only these read or write the interpreter's layout, and check_instance_layout reads
// each back on a probe before any is used.
namespace layout {
#if RT_PY313
// 3.13: inline, right after the object header, for classes flagged Py_TPFLAGS_INLINE_VALUES
// whose instances are a bare header (tp_basicsize == sizeof(PyObject)): {capacity, size,
// embedded, valid}, then values[capacity], then the insertion order (its first `size` bytes).
// The values are the instance's own while `valid` is set and no dict was made for it (the dict
// pointer sits at obj[-3]); `capacity` is the instance's own (later instances get less room).
struct Inline {
    uint8_t capacity;
    uint8_t size;
    uint8_t embedded;
    uint8_t valid;
    PyObject* values[1];
};
inline Inline* inline_of(PyObject* obj) noexcept {
    return reinterpret_cast<Inline*>(reinterpret_cast<char*>(obj) + sizeof(PyObject));
}
inline Inline* header_of(PyObject** values) noexcept {
    return reinterpret_cast<Inline*>(reinterpret_cast<char*>(values) - offsetof(Inline, values));
}
inline uint8_t* order_of(PyObject** values) noexcept {
    return reinterpret_cast<uint8_t*>(values + header_of(values)->capacity);
}
inline bool class_has_values(PyTypeObject* tp) noexcept {
    return (tp->tp_flags & Py_TPFLAGS_INLINE_VALUES) && tp->tp_basicsize == sizeof(PyObject) && tp->tp_itemsize == 0;
}
// obj's values, where `index` (or a negative one: none) may be read or written in them; else NULL
inline PyObject** values_of(PyObject* obj, short index) noexcept {
    if (!(Py_TYPE(obj)->tp_flags & Py_TPFLAGS_INLINE_VALUES) || reinterpret_cast<PyObject**>(obj)[-3]) return nullptr;
    Inline* v = inline_of(obj);
    if (!v->valid || !v->embedded || index >= v->capacity) return nullptr;
    return v->values;
}
inline unsigned order_size(PyObject** values) noexcept { return header_of(values)->size; }
inline unsigned order_at(PyObject** values, unsigned i) noexcept { return order_of(values)[i]; }
inline void add_to_order(PyObject** values, short index) noexcept {
    Inline* h = header_of(values);
    order_of(values)[h->size] = static_cast<uint8_t>(index);
    ++h->size;
}
#else
// 3.11: a pointer to the values before the object, at obj[-4] (NULL once the instance has a
// dict). 3.12: obj[-3] holds the instance's dict or, tagged with its low bit, its values. Either
// way the insertion order is in the bytes before the values: [-2] how many, [-3 - i] the i-th.
inline bool class_has_values(PyTypeObject*) noexcept { return true; }
inline PyObject** values_of(PyObject* obj, short) noexcept {
#if RT_PY312
    auto word = reinterpret_cast<uintptr_t*>(obj)[-3];
    return word & 1 ? reinterpret_cast<PyObject**>(word + 1) : nullptr;
#else
    return reinterpret_cast<PyObject***>(obj)[-4];
#endif
}
inline uint8_t* count_of(PyObject** values) noexcept { return reinterpret_cast<uint8_t*>(values) - 2; }
inline unsigned order_size(PyObject** values) noexcept { return *count_of(values); }
inline unsigned order_at(PyObject** values, unsigned i) noexcept { return count_of(values)[-1 - static_cast<int>(i)]; }
inline void add_to_order(PyObject** values, short index) noexcept {
    uint8_t* size = count_of(values);
    ++*size;
    size[-*size] = static_cast<uint8_t>(index);
}
#endif
}  // namespace layout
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
    return layout::values_of(obj, place->index);
#else
    (void)obj, (void)name;
    place = nullptr;
    return nullptr;
#endif
}

// values[index] = value, as STORE_ATTR_INSTANCE_VALUE writes it: a new name goes at the end of
// the values' insertion order. (The old value is released last, once the values are whole.)
inline void store_value(PyObject** values, short index, PyObject* value) {
#if RT_INSTANCE_VALUES
    PyObject*& slot = values[index];
    Ref old = Ref::steal(slot);
    slot = Py_NewRef(value);
    if (!old) layout::add_to_order(values, index);
#else
    (void)values, (void)index, (void)value;
#endif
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

inline Ref find_attr(PyObject* obj, Id& name) {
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
    Ref v = find_attr(obj, name.get());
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

}  // namespace rt
