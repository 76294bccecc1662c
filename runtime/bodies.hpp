// Running a standard-library function's body here, where that is provably the same as calling
// it (t_pathkit: os.path's isdir, isfile, exists, basename, isabs, normpath, realpath, abspath;
// t_srvprobe: re.compile, re.search, the idna codec's encoder). Calling a Python function from
// native code enters a new evaluation loop, which costs about as much as a small body's own
// work, where a Python caller pushes the frame inline. So a small body runs here, but only while each step is one that runs no Python code
// and that no caller can tell apart from the function's own; anything else calls the function.
#pragma once
#include "rt.hpp"

#include <cstdint>
#include <initializer_list>

namespace rt::bodies {

using namespace rt::literals;

// A function body as CPython 3.11 compiles it: all that its execution depends on, as the
// code object gives it (taken from the interpreter's own module). A code object is that body
// when it takes the arguments and has the flags given here (by default one positional argument
// and the plain function flags) and matches in every field here. (Compiling the text here instead would run the compiler inside a call; under
// allocation failure 3.11's compiler can crash.)
struct Body {
    const char* name;
    std::initializer_list<const char*> code;  // co_code, in hex, in pieces
    const char* table;                        // co_exceptiontable, in hex
    std::initializer_list<const char*> names, varnames;
    const char* consts;  // repr(co_consts); each item a str, bytes, int, bool, None or a tuple of such
    int argcount = 1, kwonlycount = 0, flags = CO_OPTIMIZED | CO_NEWLOCALS;
};


// Whether `code` is `body`. Telling is our own business, not the function's: where it fails,
// for want of memory, the answer is no and nothing is remembered. `memo` remembers the last
// code object found to be the body and the last found not to be (held: no address is reused
// while it is remembered).
struct Memo {
    Ref body, other;
};
bool is_body(PyObject* code, const Body& body, Memo& memo);

// Whether `f` is the builtin `name`, taking its arguments as `flags` says, of a module named
// one of `modules` (remembered in `seen`).
bool is_builtin(PyObject* f, Ref& seen, const char* name, int flags, std::initializer_list<const char*> modules);

// A builtin that is_builtin() found taking METH_O or METH_FASTCALL | METH_KEYWORDS, called with
// one argument at its C entry (what the interpreter's call of it comes to, less its checks
// that a builtin keeps its contract).
PyObject* call_builtin(PyObject* f, PyObject* arg);

// A builtin that is_builtin() found taking METH_NOARGS, called at its C entry.
inline PyObject* call_builtin(PyObject* f) {
    auto* c = reinterpret_cast<PyCFunctionObject*>(f);
    return c->m_ml->ml_meth(c->m_self, nullptr);
}

// Whether a body may run here for this thread now: no trace or profile function is set and the
// interpreter evaluates frames itself (a tool that hooks in there would see the function's
// frame), and the frame would be well within the recursion limit.
bool plain_thread_state();

// A dict's version: it changes with every change to the dict, and no other dict ever has it.
inline uint64_t version(PyObject* dict) { return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag; }

// Runs prove() for a proof, as a proof's own business: an error it meets (a key's __eq__ that
// raises, memory) leaves no proof and no error.
template <class Prove>
bool try_to_prove(Prove&& prove) {
    try {
        return prove();
    } catch (const rt::PyError&) {
        PyErr_Clear();
        return false;
    }
}

// A dict read for a proof, and its version then.
struct Read {
    PyObject* dict = nullptr;
    uint64_t version = 0;
    void take(PyObject* d) {
        dict = d;
        this->version = bodies::version(d);
    }
    bool unchanged() const { return !dict || bodies::version(dict) == version; }
};

// What every proof holds: the function's code, found to be the body, and the dicts it reads
// (its globals and builtins, and the dict of a module it reads, if any), each with its version
// when read. While they are unchanged, the globals still hold that module and whatever else the
// proof found there.
struct ProofBase {
    PyObject* code = nullptr;  // held in the body's Memo
    Read globals, builtins, module;

    // Starts the proof for `f`: its namespaces are plain dicts, its code is `body`, and the global
    // `module_name` it reads (unless NULL) is a module.
    bool start(PyFunctionObject* f, const Body& body, Memo& memo, Id* module_name);
    bool holds(PyFunctionObject* f) const {
        return f->func_code == code && f->func_globals == globals.dict && f->func_builtins == builtins.dict &&
               globals.unchanged() && builtins.unchanged() && module.unchanged();
    }
    // A global as the function reads it (borrowed; NULL when it is not defined).
    PyObject* global(rt::Id& name) const { return rt::find_global(globals.dict, builtins.dict, name); }
};

}  // namespace rt::bodies
