// os.path.realpath and abspath: called, or their body run here when that is provably the
// same as calling them (runtime/bodies.hpp).
//
// They are posixpath's (ntpath's differ, and are simply called):
//     def realpath(filename, *, strict=False):
//         filename = os.fspath(filename)
//         path, ok = _joinrealpath(filename[:0], filename, strict, {})
//         return abspath(path)
//
//     def abspath(path):
//         path = os.fspath(path)
//         if not isabs(path):
//             if isinstance(path, bytes):
//                 cwd = os.getcwdb()
//             else:
//                 cwd = os.getcwd()
//             path = join(cwd, path)
//         return normpath(path)
// and _joinrealpath, which takes the name apart at "/" and, component by component, goes up a
// level for "..", skips "" and ".", and otherwise joins the component and asks os.lstat whether
// that is a symbolic link (an OSError: it is not). With join, split, isabs, normpath and _get_sep
// as posixpath has them.
// The body runs here up to the first symbolic link met, while:
//   - the code of realpath (or abspath), _joinrealpath, abspath, isabs, join, split, normpath
//     and _get_sep, each read from the globals of the one before, is that body;
//   - realpath's keyword defaults are {"strict": False};
//   - the argument is an exact str;
//   - no trace or profile function or frame-evaluation hook is set, and the frames would be
//     well within the recursion limit (bodies::plain_thread_state);
//   - what the bodies read from their globals and builtins is the interpreter's own: os.fspath,
//     lstat and getcwd the builtins of posix, stat.S_ISLNK the builtin of _stat, _path_normpath
//     the builtin of posix, isinstance and len the builtins, bytes and map the classes, OSError
//     the class; and st_mode is the stat result's own member.
// The rest of the path, from a symbolic link on, is the function's: it is called instead, from
// the start. So it is where os.lstat or os.getcwd fails other than as the body expects (a
// ValueError for a NUL in the name), or where what the bodies read has changed after a call that
// lets go of the GIL: up to there the body only read. One difference remains: an error that is
// neither (a MemoryError, an exception from a signal handler) has no posixpath frame in its
// traceback.
#include "posix.hpp"

#include <structmember.h>

namespace pathkit {
namespace {

// The bodies as CPython 3.11 compiles posixpath (see there for their text).
const bodies::Body kRealpathBody = {"realpath",
     {"97007401000000000000000000006a0100000000000000007c00a6010000ab0100000000000000007d007405000000000000000000007c00",
      "640164028502190000000000000000007c007c016900a6040000ab0400000000000000005c0200007d027d03740700000000000000000000",
      "7c02a6010000ab0100000000000000005300"},
     "", {"os", "fspath", "_joinrealpath", "abspath"},
     {"filename", "strict", "path", "ok"},
     "('Return the canonical path of the specified filename, eliminating any\\nsymbolic links encountered in the path.', None, 0)", 1, 1};
const bodies::Body kJoinRealpathBody = {"_joinrealpath",
     {"97007401000000000000000000007c00740200000000000000000000a6020000ab020000000000000000720764017d0464027d0564037d06",
      "6e0664047d0464057d0564067d067405000000000000000000007c01a6010000ab010000000000000000720c7c0164076400850219000000",
      "0000000000007d017c047d007c01900172307c01a00300000000000000000000000000000000000000007c04a6010000ab01000000000000",
      "00005c0300007d077d087d017c0772067c077c056b020000000072018c257c077c066b0200000000722f7c00722a74090000000000000000",
      "00007c00a6010000ab0100000000000000005c0200007d007d077c077c066b02000000007211740b000000000000000000007c007c067c06",
      "a6030000ab0300000000000000007d006e027c067d008c5a740b000000000000000000007c007c07a6020000ab0200000000000000007d09",
      "0900740d000000000000000000006a0700000000000000007c09a6010000ab0100000000000000007d0a7411000000000000000000006a09",
      "00000000000000007c0a6a0a0000000000000000a6010000ab0100000000000000007d0b6e15230074160000000000000000000024007208",
      "01007c027201820064087d0b59006e0477007803590077017c0b73037c097d008cb37c097c03760072347c037c0919000000000000000000",
      "7d007c0081018cc27c027215740d000000000000000000006a0800000000000000007c09a6010000ab01000000000000000001006e12740b",
      "000000000000000000007c097c01a6020000ab02000000000000000064086602530064007c037c093c000000741900000000000000000000",
      "7c00740d000000000000000000006a0d00000000000000007c09a6010000ab0100000000000000007c027c03a6040000ab04000000000000",
      "00005c0200007d007d0c7c0c7312740b000000000000000000007c007c01a6020000ab0200000000000000006408660253007c007c037c09",
      "3c0000007c019001b0307c00640966025300"},
     "c22914431700c3170f432903c32801432903", {"isinstance", "bytes", "isabs", "partition", "split", "join", "os", "lstat", "stat", "S_ISLNK", "st_mode", "OSError", "_joinrealpath", "readlink"},
     {"path", "rest", "strict", "seen", "sep", "curdir", "pardir", "name", "_", "newpath", "st", "is_link", "ok"},
     "(None, b'/', b'.', b'..', '/', '.', '..', 1, False, True)", 4};
const bodies::Body kAbspathBody = {"abspath",
     {"97007401000000000000000000006a0100000000000000007c00a6010000ab0100000000000000007d007405000000000000000000007c00",
      "a6010000ab010000000000000000734c7407000000000000000000007c00740800000000000000000000a6020000ab020000000000000000",
      "72147401000000000000000000006a050000000000000000a6000000ab0000000000000000007d016e137401000000000000000000006a06",
      "0000000000000000a6000000ab0000000000000000007d01740f000000000000000000007c017c00a6020000ab0200000000000000007d00",
      "7411000000000000000000007c00a6010000ab0100000000000000005300"},
     "", {"os", "fspath", "isabs", "isinstance", "bytes", "getcwdb", "getcwd", "join", "normpath"},
     {"path", "cwd"},
     "('Return an absolute path.',)"};
const bodies::Body kJoinBody = {"join",
     {"97007401000000000000000000006a0100000000000000007c00a6010000ab0100000000000000007d007405000000000000000000007c00",
      "a6010000ab0100000000000000007d027c007d0309007c01730d7c03640164028502190000000000000000007c027a000000010074070000",
      "00000000000000007400000000000000000000006a0100000000000000007c01a6020000ab02000000000000000044005d3f7d047c04a004",
      "00000000000000000000000000000000000000007c02a6010000ab01000000000000000072037c047d038c1a7c0372157c03a00500000000",
      "000000000000000000000000000000007c02a6010000ab01000000000000000072067c037c047a0d00007d038c377c037c027c047a000000",
      "7a0d00007d038c406e2f2300740c00000000000000000000740e000000000000000000007410000000000000000000006603240072150100",
      "7413000000000000000000006a0a000000000000000064037c0067027c01a20152008e000100820077007803590077017c035300"},
     "a74129421100c2112c423d03", {"os", "fspath", "_get_sep", "map", "startswith", "endswith", "TypeError", "AttributeError", "BytesWarning", "genericpath", "_check_arg_types"},
     {"a", "p", "sep", "path", "b"},
     "(\"Join two or more pathname components, inserting '/' as needed.\\n    If any component is an absolute path, all previous path components\\n    will be discarded.  An empty last part will result in a path that\\n    ends with a separator.\", None, 0, 'join')", 1, 0,
     CO_OPTIMIZED | CO_NEWLOCALS | CO_VARARGS};
const bodies::Body kSplitBody = {"split",
     {"97007401000000000000000000006a0100000000000000007c00a6010000ab0100000000000000007d007405000000000000000000007c00",
      "a6010000ab0100000000000000007d017c00a00300000000000000000000000000000000000000007c01a6010000ab010000000000000000",
      "64017a0000007d027c0064027c028502190000000000000000007c007c0264028502190000000000000000007d047d037c03722b7c037c01",
      "7409000000000000000000007c03a6010000ab0100000000000000007a0500006b030000000072157c03a005000000000000000000000000",
      "00000000000000007c01a6010000ab0100000000000000007d037c037c0466025300"},
     "", {"os", "fspath", "_get_sep", "rfind", "len", "rstrip"},
     {"p", "sep", "i", "head", "tail"},
     "('Split a pathname.  Returns tuple \"(head, tail)\" where \"tail\" is\\n    everything after the final slash.  Either part may be empty.', 1, None)"};

enum Entry { kRealpath, kAbspath, kEntries };
// what the bodies call, each read from the globals
enum Helper { kJoinRealpath, kAbs, kIsabs, kJoin, kSplit, kNormpath, kGetSep, kHelpers };
const bodies::Body* const kEntryBodies[kEntries] = {&kRealpathBody, &kAbspathBody};
const struct {
    rt::Id& name;
    const bodies::Body* body;
} kHelperBodies[kHelpers] = {
    {"_joinrealpath"_id, &kJoinRealpathBody}, {"abspath"_id, &kAbspathBody},        {"isabs"_id, &posix::isabs},
    {"join"_id, &kJoinBody},                  {"split"_id, &kSplitBody},            {"normpath"_id, &posix::normpath},
    {"_get_sep"_id, &posix::get_sep},
};

// What was learnt, held so that no address is reused while it is remembered.
struct Known {
    bodies::Memo entry[kEntries], helper[kHelpers];
    Ref fspath, lstat, getcwd, s_islnk, path_normpath, isinstance, len;
};
Known* known = new Known();  // for the process, as the interned names

// What the entry's body and those it calls read, found to be the interpreter's own, while the
// dicts it was read from are unchanged.
struct Proof : bodies::ProofBase {
    bodies::Read stat_dict, kwdefaults;
    PyFunctionObject* helpers[kHelpers] = {};  // held by the globals
    PyObject* helper_code[kHelpers] = {};      // held in their Memos
    PyObject *lstat = nullptr, *getcwd = nullptr, *s_islnk = nullptr, *path_normpath = nullptr, *dot = nullptr;

    bool holds(PyFunctionObject* f) const {
        if (!ProofBase::holds(f) || !stat_dict.unchanged() || f->func_kwdefaults != kwdefaults.dict ||
            !kwdefaults.unchanged())
            return false;
        for (int i = 0; i < kHelpers; ++i)  // (a function's globals and builtins are read-only)
            if (helpers[i]->func_code != helper_code[i]) return false;
        return true;
    }
};
Proof proofs[kEntries];

bool prove(PyFunctionObject* f, Entry entry, Proof& proof) {
    proof = Proof();
    Proof found;
    if (!found.start(f, *kEntryBodies[entry], known->entry[entry], &"os"_id)) return false;
    if (entry == kRealpath) {  // strict=False
        PyObject* kw = f->func_kwdefaults;
        if (!kw || !PyDict_CheckExact(kw) || PyDict_GET_SIZE(kw) != 1) return false;
        found.kwdefaults.take(kw);
        PyObject* strict = PyDict_GetItemWithError(kw, "strict"_id);
        if (!strict && PyErr_Occurred()) throw rt::PyError();
        if (strict != Py_False) return false;
    }
    for (int i = 0; i < kHelpers; ++i) {
        PyObject* h = found.global(kHelperBodies[i].name);
        if (!h || Py_TYPE(h) != &PyFunction_Type) return false;
        auto* helper = reinterpret_cast<PyFunctionObject*>(h);
        if (helper->func_globals != found.globals.dict || helper->func_builtins != found.builtins.dict ||
            !bodies::is_body(helper->func_code, *kHelperBodies[i].body, known->helper[i]))
            return false;
        found.helpers[i] = helper;
        found.helper_code[i] = helper->func_code;
    }
    PyObject* os = found.module.dict;
    found.lstat = rt::namespace_get(os, "lstat"_id);
    found.getcwd = rt::namespace_get(os, "getcwd"_id);
    found.path_normpath = found.global("_path_normpath"_id);
    constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;
    if (!bodies::is_builtin(rt::namespace_get(os, "fspath"_id), known->fspath, "fspath", kFast, {"posix"}) ||
        !bodies::is_builtin(found.lstat, known->lstat, "lstat", kFast, {"posix"}) ||
        !bodies::is_builtin(found.getcwd, known->getcwd, "getcwd", METH_NOARGS, {"posix"}) ||
        !bodies::is_builtin(found.path_normpath, known->path_normpath, "_path_normpath", kFast, {"posix"}) ||
        !bodies::is_builtin(found.global("isinstance"_id), known->isinstance, "isinstance", METH_FASTCALL, {"builtins"}) ||
        !bodies::is_builtin(found.global("len"_id), known->len, "len", METH_O, {"builtins"}) ||
        found.global("bytes"_id) != reinterpret_cast<PyObject*>(&PyBytes_Type) ||
        found.global("map"_id) != reinterpret_cast<PyObject*>(&PyMap_Type) || found.global("OSError"_id) != PyExc_OSError)
        return false;
    PyObject* stat = found.global("stat"_id);
    if (!stat || !PyModule_CheckExact(stat)) return false;
    found.stat_dict.take(PyModule_GetDict(stat));
    found.s_islnk = rt::namespace_get(found.stat_dict.dict, "S_ISLNK"_id);
    if (!bodies::is_builtin(found.s_islnk, known->s_islnk, "S_ISLNK", METH_O, {"_stat"})) return false;
    found.dot = PyTuple_GET_ITEM(reinterpret_cast<PyCodeObject*>(found.helper_code[kNormpath])->co_consts, 2);
    // (the look-ups compare keys: a key's __eq__ could have changed a dict meanwhile)
    if (!found.holds(f)) return false;
    proof = found;
    return true;
}

// str pieces, as the bodies' own str methods give them
Ref slice(PyObject* s, Py_ssize_t from, Py_ssize_t to) { return rt::check(PyUnicode_Substring(s, from, to)); }
bool ends_with_sep(PyObject* s) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    return n && PyUnicode_READ_CHAR(s, n - 1) == '/';
}

// join(a, b) for str a and b
Ref join(PyObject* a, PyObject* b) {
    if (PyUnicode_GET_LENGTH(b) && PyUnicode_READ_CHAR(b, 0) == '/') return Ref::borrow(b);
    if (!PyUnicode_GET_LENGTH(a) || ends_with_sep(a)) return rt::check(PyUnicode_Concat(a, b));
    Ref with_sep = rt::check(PyUnicode_Concat(a, "/"_id));
    return rt::check(PyUnicode_Concat(with_sep, b));
}

// split(p)[0] for a str p, and whether split(p)[1] is ".."
Ref split_head(PyObject* p, bool& tail_is_pardir) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(p);
    Py_ssize_t i = PyUnicode_FindChar(p, '/', 0, n, -1);
    if (i == -2) throw rt::PyError();
    ++i;  // head, tail = p[:i], p[i:]
    tail_is_pardir = n - i == 2 && PyUnicode_READ_CHAR(p, i) == '.' && PyUnicode_READ_CHAR(p, i + 1) == '.';
    Py_ssize_t end = i;  // if head and head != sep*len(head): head = head.rstrip(sep)
    while (end > 0 && PyUnicode_READ_CHAR(p, end - 1) == '/') --end;
    return slice(p, 0, end ? end : i);
}

// Whether the proof still holds after a call that let go of the GIL; else the function is called.
struct Abandon {};

// _joinrealpath("", filename, False, {}) up to the first symbolic link
Ref join_real_path(PyFunctionObject* f, const Proof& proof, PyObject* filename) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(filename), at = 0;
    Ref path = slice(filename, 0, 0);
    if (n && PyUnicode_READ_CHAR(filename, 0) == '/') {  // if isabs(rest): rest = rest[1:]; path = sep
        at = 1;
        path = Ref::borrow("/"_id);
    }
    while (at < n) {  // name, _, rest = rest.partition(sep)
        Py_ssize_t end = PyUnicode_FindChar(filename, '/', at, n, 1);
        if (end == -2) throw rt::PyError();
        if (end == -1) end = n;
        Py_ssize_t from = at, len = end - from;
        at = end + 1;
        bool dot = len && PyUnicode_READ_CHAR(filename, from) == '.';
        if (!len || (len == 1 && dot)) continue;  // if not name or name == curdir: continue
        if (len == 2 && dot && PyUnicode_READ_CHAR(filename, from + 1) == '.') {
            if (PyUnicode_GET_LENGTH(path)) {  // path, name = split(path); if name == pardir: ...
                bool pardir = false;
                path = split_head(path, pardir);
                if (pardir) path = join(Ref(join(path, ".."_id)), ".."_id);
            } else {
                path = Ref::borrow(".."_id);
            }
            continue;
        }
        Ref newpath = join(path, Ref(slice(filename, from, end)));
        // try: st = os.lstat(newpath)  except OSError: is_link = False
        Ref st = Ref::steal(bodies::call_builtin(proof.lstat, newpath));
        if (!proof.holds(f)) throw Abandon();
        if (!st) {
            if (PyErr_ExceptionMatches(PyExc_ValueError)) throw Abandon();  // raised by the function itself
            if (!PyErr_ExceptionMatches(PyExc_OSError)) throw rt::PyError();
            PyErr_Clear();
        } else {  // else: is_link = stat.S_ISLNK(st.st_mode)
            PyMemberDef* st_mode = st_mode_member(st);
            if (!st_mode) throw Abandon();
            Ref mode = rt::check(PyMember_GetOne(reinterpret_cast<const char*>(st.get()), st_mode));
            if (rt::truth(Ref(rt::check(bodies::call_builtin(proof.s_islnk, mode))))) throw Abandon();
        }
        path = std::move(newpath);
    }
    return path;
}

// abspath(path) for a str path
Ref absolute_path(PyFunctionObject* f, const Proof& proof, Ref path) {
    if (!PyUnicode_GET_LENGTH(path) || PyUnicode_READ_CHAR(path, 0) != '/') {  // if not isabs(path): ...
        Ref cwd = Ref::steal(bodies::call_builtin(proof.getcwd));
        if (!proof.holds(f)) throw Abandon();
        if (!cwd) {
            if (!PyErr_ExceptionMatches(PyExc_OSError)) throw rt::PyError();
            throw Abandon();  // raised by the function itself
        }
        path = join(cwd, path);
    }
    // return _path_normpath(path) or "."
    Ref normal = rt::check(bodies::call_builtin(proof.path_normpath, path));
    return rt::truth(normal) ? std::move(normal) : Ref::borrow(proof.dot);
}

}  // namespace

Ref resolve_here(PyObject* fn, bool real, PyObject* p) {
    if (!PyUnicode_CheckExact(p) || Py_TYPE(fn) != &PyFunction_Type || !bodies::plain_thread_state()) return Ref();
    auto f = reinterpret_cast<PyFunctionObject*>(fn);
    Entry entry = real ? kRealpath : kAbspath;
    if (!proofs[entry].holds(f) && !bodies::try_to_prove([&] { return prove(f, entry, proofs[entry]); })) return Ref();
    // (another thread may prove anew while os.lstat lets go of the GIL: the proof and what it
    // found are held for the call)
    const Proof proof = proofs[entry];
    Ref held[] = {Ref::borrow(proof.lstat), Ref::borrow(proof.getcwd), Ref::borrow(proof.s_islnk),
                  Ref::borrow(proof.path_normpath), Ref::borrow(proof.dot)};
    try {
        return absolute_path(f, proof, real ? join_real_path(f, proof, p) : Ref::borrow(p));
    } catch (const Abandon&) {
        PyErr_Clear();
        return Ref();
    }
}

}  // namespace pathkit
