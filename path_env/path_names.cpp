// os.path.basename, isabs and normpath: called, or their body run here when that is provably
// the same as calling them (runtime/bodies.hpp).
//
// They are posixpath's (ntpath's differ, and are simply called):
//     def _get_sep(path):
//         if isinstance(path, bytes):
//             return b'/'
//         else:
//             return '/'
//
//     def basename(p):
//         """Returns the final component of a pathname"""
//         p = os.fspath(p)
//         sep = _get_sep(p)
//         i = p.rfind(sep) + 1
//         return p[i:]
//
//     def isabs(s):
//         """Test whether a path is absolute"""
//         s = os.fspath(s)
//         sep = _get_sep(s)
//         return s.startswith(sep)
//
//     def normpath(path):
//         """Normalize path, eliminating double slashes, etc."""
//         path = os.fspath(path)
//         if isinstance(path, bytes):
//             return os.fsencode(_path_normpath(os.fsdecode(path))) or b"."
//         return _path_normpath(path) or "."
// The body runs here while:
//   - the function's code is that body, and so is that of the `_get_sep` it reads;
//   - the argument is an exact str (os.fspath gives it back as it is, isinstance(p, bytes) is
//     false, and its own rfind, startswith and slicing answer);
//   - no trace or profile function or frame-evaluation hook is set, and the function's frame
//     is well within the recursion limit (bodies::plain_thread_state);
//   - `os`, `_get_sep`, `isinstance`, `bytes` and `_path_normpath`, read as the function reads
//     them (its globals, then its builtins), are the interpreter's own: os.fspath the builtin of
//     posix, _get_sep a function of the same globals and builtins, isinstance the builtin,
//     bytes the class, _path_normpath the builtin of posix.
// One difference remains: an error out of _path_normpath (a MemoryError) has no posixpath
// frame in its traceback.
#include "posix.hpp"

namespace pathkit {

namespace posix {
constexpr const char* kFspathHead = "97007401000000000000000000006a0100000000000000007c00a6010000ab0100000000000000007d00";
constexpr const char* kSepHead = "7405000000000000000000007c00a6010000ab0100000000000000007d017c00a0030000000000000000000000"
                                 "0000000000000000007c01a6010000ab010000000000000000";
const bodies::Body get_sep = {"_get_sep",
                      {"97007401000000000000000000007c00740200000000000000000000a6020000ab0200000000000000007202"
                       "6401530064025300"},
                      "", {"isinstance", "bytes"}, {"path"}, "(None, b'/', '/')"};
const bodies::Body isabs = {"isabs", {kFspathHead, kSepHead, "5300"}, "", {"os", "fspath", "_get_sep", "startswith"},
                    {"s", "sep"}, "('Test whether a path is absolute',)"};
const bodies::Body normpath = {
    "normpath",
    {kFspathHead,
     "7405000000000000000000007c00740600000000000000000000a6020000ab02000000000000000072357401000000000000000000006a04"
     "0000000000000000740b000000000000000000007401000000000000000000006a0600000000000000007c00a6010000ab010000000000"
     "000000a6010000ab010000000000000000a6010000ab010000000000000000700164015300740b000000000000000000007c00a6010000"
     "ab010000000000000000700164025300"},
    "", {"os", "fspath", "isinstance", "bytes", "fsencode", "_path_normpath", "fsdecode"}, {"path"},
    "('Normalize path, eliminating double slashes, etc.', b'.', '.')"};
const bodies::Body basename = {"basename", {kFspathHead, kSepHead, "64017a0000007d027c007c0264028502190000000000000000005300"},
                       "", {"os", "fspath", "_get_sep", "rfind"}, {"p", "sep", "i"},
                       "('Returns the final component of a pathname', 1, None)"};
}  // namespace posix

namespace {

enum Name { kBasename, kIsabs, kNormpath, kNames };

const bodies::Body* const kBodies[kNames] = {&posix::basename, &posix::isabs, &posix::normpath};

// What was learnt, held so that no address is reused while it is remembered.
struct Known {
    bodies::Memo code[kNames], get_sep;
    Ref fspath, isinstance, path_normpath;
};
Known* known = new Known();  // for the process, as the interned names

// What a function of that body reads, found to be the interpreter's own, while the dicts it was
// read from are unchanged.
struct Proof : bodies::ProofBase {
    PyFunctionObject* get_sep = nullptr;  // basename and isabs: held by the globals
    PyObject* path_normpath = nullptr;    // normpath: likewise
    PyObject* dot = nullptr;              // normpath's "." (its code's constant)

    bool holds(PyFunctionObject* f) const {
        return ProofBase::holds(f) &&
               (!get_sep || (get_sep->func_code == known->get_sep.body.get() && get_sep->func_globals == globals.dict &&
                             get_sep->func_builtins == builtins.dict));
    }
};
Proof proofs[kNames];

bool prove(PyFunctionObject* f, Name name, Proof& proof) {
    proof = Proof();
    Proof found;
    if (!found.start(f, *kBodies[name], known->code[name], &"os"_id)) return false;
    if (!bodies::is_builtin(rt::namespace_get(found.module.dict, "fspath"_id), known->fspath, "fspath",
                            METH_FASTCALL | METH_KEYWORDS, {"posix"}) ||
        !bodies::is_builtin(found.global("isinstance"_id), known->isinstance, "isinstance", METH_FASTCALL, {"builtins"}) ||
        found.global("bytes"_id) != reinterpret_cast<PyObject*>(&PyBytes_Type))
        return false;
    if (name == kNormpath) {
        found.path_normpath = found.global("_path_normpath"_id);
        if (!bodies::is_builtin(found.path_normpath, known->path_normpath, "_path_normpath", METH_FASTCALL | METH_KEYWORDS,
                                {"posix"}))
            return false;
        found.dot = PyTuple_GET_ITEM(reinterpret_cast<PyCodeObject*>(f->func_code)->co_consts, 2);
    } else {
        PyObject* get_sep = found.global("_get_sep"_id);
        if (!get_sep || Py_TYPE(get_sep) != &PyFunction_Type) return false;
        found.get_sep = reinterpret_cast<PyFunctionObject*>(get_sep);
        if (!bodies::is_body(found.get_sep->func_code, posix::get_sep, known->get_sep)) return false;
    }
    // (the look-ups compare keys: a key's __eq__ could have changed a dict meanwhile)
    if (!found.holds(f)) return false;
    proof = found;
    return true;
}

// The function's result, run here; an empty Ref where the function must be called.
Ref run_here(PyObject* fn, Name name, PyObject* p) {
    if (!PyUnicode_CheckExact(p) || Py_TYPE(fn) != &PyFunction_Type || !bodies::plain_thread_state()) return Ref();
    auto f = reinterpret_cast<PyFunctionObject*>(fn);
    if (!proofs[name].holds(f) && !bodies::try_to_prove([&] { return prove(f, name, proofs[name]); })) return Ref();
    Py_ssize_t n = PyUnicode_GET_LENGTH(p);
    switch (name) {
        case kBasename: {  // i = p.rfind("/") + 1; return p[i:]
            Py_ssize_t i = PyUnicode_FindChar(p, '/', 0, n, -1);
            if (i == -2) throw rt::PyError();
            return rt::check(PyUnicode_Substring(p, i + 1, n));
        }
        case kIsabs:  // return s.startswith("/")
            return rt::boolean(rt::check(static_cast<int>(PyUnicode_Tailmatch(p, "/"_id, 0, n, -1))) != 0);
        case kNormpath: {  // return _path_normpath(path) or "."
            // (held for the call: what it allocates may collect garbage, whose finalizers may
            // change the globals that hold them)
            Ref normpath = Ref::borrow(proofs[name].path_normpath), dot = Ref::borrow(proofs[name].dot);
            Ref normal = rt::check(bodies::call_builtin(normpath, p));
            return rt::truth(normal) ? std::move(normal) : std::move(dot);
        }
        default:
            return Ref();
    }
}

}  // namespace

Ref path_call(PyObject* path, rt::Id& name, PyObject* p) {
    Ref fn = rt::getattr(path, name);
    Name which = &name == &"basename"_id   ? kBasename
                 : &name == &"isabs"_id    ? kIsabs
                 : &name == &"normpath"_id ? kNormpath
                                           : kNames;
    if (which != kNames) {
        if (Ref r = run_here(fn, which, p)) return r;
    } else if (&name == &"realpath"_id || &name == &"abspath"_id) {
        if (Ref r = resolve_here(fn, &name == &"realpath"_id, p)) return r;
    }
    return rt::call(fn, {p});
}

}  // namespace pathkit
