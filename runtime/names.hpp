// Interned names: "name"_id is one interned str per program text, made on first use and kept
// for the process (never released, so never in an order the interpreter does not expect). An Id
// also remembers what the runtime's fast paths learnt of its name: where instances keep an
// attribute of that name (instance_values.hpp), and its value in a namespace that has not changed.
#pragma once

#include "fast_paths.hpp"
#include "refs.hpp"

#include <cstddef>
#include <cstdint>

namespace rt {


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
//
// The versions are relied on only once a probe has seen them behave so (check_dict_versions, when
// the first module body runs): a new version for every change, none shared by two dicts, none
// changed by a read. Where they do not, every look-up asks the dict.
extern bool dict_versions_ok;
void check_dict_versions();

inline PyObject* namespace_get(PyObject* dict, Id& name) {
    if (!dict_versions_ok) {
        PyObject* value = PyDict_GetItemWithError(dict, name.get());
        if (!value && PyErr_Occurred()) throw PyError();
        return value;
    }
    uint64_t version = compat::dict_version(dict);
    PyObject* value;
    if (name.known(version, value)) {
        RT_TAKEN(namespace_hits);
        return value;
    }
    value = PyDict_GetItemWithError(dict, name.get());
    if (!value && PyErr_Occurred()) throw PyError();
    // (a key's __eq__ run by the look-up could have changed the dict meanwhile)
    if (compat::dict_version(dict) == version) name.remember(version, value);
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

}  // namespace rt
