// os.path.isdir, isfile and exists: called, or their body run here when that is provably the
// same as calling them (runtime/bodies.hpp).
//
// They are genericpath's (on Windows isdir is a builtin of nt, and is simply called):
//     def isdir(s):
//         try:
//             st = os.stat(s)
//         except (OSError, ValueError):
//             return False
//         return stat.S_ISDIR(st.st_mode)
// The body runs here while:
//   - the function's code is that body (kBodies);
//   - the argument is an exact str;
//   - no trace or profile function or frame-evaluation hook is set, and the function's frame
//     is well within the recursion limit (bodies::plain_thread_state);
//   - `os`, `stat`, `OSError` and `ValueError`, read as the function reads them (its globals, then
//     its builtins), are the interpreter's own: os.stat the builtin of posix (nt), S_ISDIR and
//     S_ISREG the builtins of _stat, the classes the builtin ones;
//   - st_mode is the stat result's own member.
// The builtins are called at their C entry, and st_mode is read through its member, as the
// interpreter reads it once it has found it. One difference remains: an error other than
// OSError and ValueError out of os.stat (a MemoryError, an exception from a signal handler) has
// no genericpath frame in its traceback.
#include "posix.hpp"

#include <structmember.h>

#include <initializer_list>

namespace pathkit {
namespace {

enum Test { kExists, kIsFile, kIsDir, kTests };

// The three bodies as CPython 3.11 compiles genericpath (from its `import os, stat` on):
//     def exists(path):
//         """Test whether a path exists.  Returns False for broken symbolic links"""
//         try:
//             os.stat(path)
//         except (OSError, ValueError):
//             return False
//         return True
//
//     def isfile(path):
//         """Test whether a path is a regular file"""
//         try:
//             st = os.stat(path)
//         except (OSError, ValueError):
//             return False
//         return stat.S_ISREG(st.st_mode)
//
//     def isdir(s):
//         """Return true if the pathname refers to an existing directory."""
//         ... as isfile, with S_ISDIR
constexpr const char* kHead = "970009007401000000000000000000006a0100000000000000007c00a6010000ab010000000000000000";
constexpr const char* kTable = "8214170097112c03ab012c03";
constexpr const char* kModeTail =
    "7d016e182300740400000000000000000000740600000000000000000000660224007204010059006401530077007803590077017403"
    "000000000000000000006a0400000000000000007c016a050000000000000000a6010000ab0100000000000000005300";
const bodies::Body kBodies[kTests] = {
    {"exists",
     {kHead, "01006e1823007404000000000000000000007406000000000000000000006602240072040100590064015300770078035900"
             "770164025300"},
     kTable, {"os", "stat", "OSError", "ValueError"}, {"path"},
     "('Test whether a path exists.  Returns False for broken symbolic links', False, True)"},
    {"isfile", {kHead, kModeTail}, kTable, {"os", "stat", "OSError", "ValueError", "S_ISREG", "st_mode"}, {"path", "st"},
     "('Test whether a path is a regular file', False)"},
    {"isdir", {kHead, kModeTail}, kTable, {"os", "stat", "OSError", "ValueError", "S_ISDIR", "st_mode"}, {"s", "st"},
     "('Return true if the pathname refers to an existing directory.', False)"},
};

// What was learnt, held so that no address is reused while it is remembered.
struct Known {
    bodies::Memo code[kTests];
    Ref os_stat, s_isdir, s_isreg;
};
Known* known = new Known();  // for the process, as the interned names

// What a function of that body reads, found to be the interpreter's own, while the dicts it was
// read from are unchanged.
struct Proof : bodies::ProofBase {
    bodies::Read stat_dict;
    PyObject* os_stat = nullptr;    // held by the os module's dict while it is unchanged
    PyObject* mode_test = nullptr;  // likewise by the stat module's; NULL for exists

    bool holds(PyFunctionObject* f) const { return ProofBase::holds(f) && stat_dict.unchanged(); }
};
Proof proofs[kTests];

bool prove(PyFunctionObject* f, Test test, Proof& proof) {
    proof = Proof();
    Proof found;
    if (!found.start(f, kBodies[test], known->code[test], &"os"_id)) return false;
    found.os_stat = rt::namespace_get(found.module.dict, "stat"_id);
    if (!bodies::is_builtin(found.os_stat, known->os_stat, "stat", METH_FASTCALL | METH_KEYWORDS, {"posix", "nt"}))
        return false;
    if (found.global("OSError"_id) != PyExc_OSError || found.global("ValueError"_id) != PyExc_ValueError) return false;
    if (test != kExists) {
        PyObject* stat = found.global("stat"_id);
        if (!stat || !PyModule_CheckExact(stat)) return false;
        bool dir = test == kIsDir;
        found.stat_dict.take(PyModule_GetDict(stat));
        found.mode_test = rt::namespace_get(found.stat_dict.dict, dir ? "S_ISDIR"_id : "S_ISREG"_id);
        if (!bodies::is_builtin(found.mode_test, dir ? known->s_isdir : known->s_isreg, dir ? "S_ISDIR" : "S_ISREG", METH_O,
                                {"_stat"}))
            return false;
    }
    // (the look-ups compare keys: a key's __eq__ could have changed a dict meanwhile)
    if (!found.holds(f)) return false;
    proof = found;
    return true;
}

// The test's result, run here; an empty Ref where the function must be called.
Ref run_here(PyObject* fn, Test test, PyObject* p) {
    if (!PyUnicode_CheckExact(p) || Py_TYPE(fn) != &PyFunction_Type) return Ref();
    if (!bodies::plain_thread_state()) return Ref();
    auto f = reinterpret_cast<PyFunctionObject*>(fn);
    if (!proofs[test].holds(f) && !bodies::try_to_prove([&] { return prove(f, test, proofs[test]); })) return Ref();
    // (another thread may prove anew while os.stat lets go of the GIL: the proof and the
    // builtins are held for the call)
    const Proof proof = proofs[test];
    Ref os_stat = Ref::borrow(proof.os_stat), mode_test = Ref::borrow(proof.mode_test);

    // try: st = os.stat(p)  except (OSError, ValueError): return False
    Ref st = Ref::steal(bodies::call_builtin(os_stat, p));
    // The function reads the rest after the stat. Where any of it changed meanwhile (another
    // thread, a signal handler), or the stat result's class was given another st_mode (which the
    // function reads in its own frame), the function is called: the stat is only a read, done again.
    PyMemberDef* st_mode = st && test != kExists ? st_mode_member(st) : nullptr;
    if (!proof.holds(f) || (st && test != kExists && !st_mode)) {
        PyErr_Clear();
        return Ref();
    }
    if (!st) {
        if (!PyErr_ExceptionMatches(PyExc_OSError) && !PyErr_ExceptionMatches(PyExc_ValueError)) throw rt::PyError();
        PyErr_Clear();
        return rt::boolean(false);
    }
    if (test == kExists) return rt::boolean(true);
    // return stat.S_ISDIR(st.st_mode)
    Ref mode = rt::check(PyMember_GetOne(reinterpret_cast<const char*>(st.get()), st_mode));
    return rt::check(bodies::call_builtin(mode_test, mode));
}

}  // namespace

PyMemberDef* st_mode_member(PyObject* st) {
    // the last stat result class found plain, while its version tag stands
    static PyTypeObject* plain = nullptr;
    static unsigned plain_tag = 0;
    static PyMemberDef* member = nullptr;
    PyTypeObject* type = Py_TYPE(st);
    if (type == plain && type->tp_version_tag == plain_tag && type->tp_version_tag) return member;
    if (type->tp_getattro != PyObject_GenericGetAttr || !type->tp_mro) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(type->tp_mro); ++i) {
        PyObject* d = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(type->tp_mro, i))->tp_dict;
        PyObject* found = d ? PyDict_GetItemWithError(d, "st_mode"_id) : nullptr;
        if (!found && PyErr_Occurred()) {  // as _PyType_Lookup: a failed look-up finds nothing
            PyErr_Clear();
            return nullptr;
        }
        if (!found) continue;
        // (a member of this class, or of a base: another class's would read another layout)
        if (Py_TYPE(found) != &PyMemberDescr_Type || !PyType_IsSubtype(type, PyDescr_TYPE(found))) return nullptr;
        plain = type;
        plain_tag = type->tp_version_tag;
        member = reinterpret_cast<PyMemberDescrObject*>(found)->d_member;
        return member;
    }
    return nullptr;
}

Ref path_test(PyObject* path, rt::Id& test, PyObject* p) {
    Ref fn = rt::getattr(path, test);
    Test which = &test == &"isdir"_id ? kIsDir : &test == &"isfile"_id ? kIsFile : &test == &"exists"_id ? kExists : kTests;
    if (which != kTests)
        if (Ref r = run_here(fn, which, p)) return r;
    return rt::call(fn, {p});
}

}  // namespace pathkit
