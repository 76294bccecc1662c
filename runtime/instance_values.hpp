// Instance attributes of plain classes, read and written in place.
//
// CPython 3.11 keeps the attributes of a plain class's instances in a values array beside the
// object, at the index its class's shared keys give the name; its own specialised
// LOAD_ATTR_INSTANCE_VALUE and STORE_ATTR_INSTANCE_VALUE read and write there while the class's
// version tag is the one they learnt. getattr, find_attr and setattr with an Id name do the
// same, under the same conditions, and take the general path otherwise (which also learns):
//   - the class has a managed dict, object's own __getattribute__ and __setattr__, and no
//     attribute of that name anywhere on its MRO, so nothing can intercept the access;
//   - its version tag is still the one learnt (any change to the class or a base clears it);
//   - the instance has no dict of its own (once asked for __dict__, it has one, and no values);
//   - the layout read here was found as assumed, once per process, on a probe instance of a
//     plain class (check_instance_layout, when the first module body runs); where it was not,
//     every access takes the general path for the process.
#pragma once

#include "calls.hpp"

namespace rt {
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
