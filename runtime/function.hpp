// Native functions and generators: what `def` makes, with a C++ body.
#pragma once

#include "calls.hpp"
#include "def.hpp"

#include <string>

namespace rt {

// Where functions and classes are made.
struct Context {
    PyObject* globals;           // the module's __dict__ (borrowed; the module outlives its body)
    PyObject* builtins;          // its builtins dict
    PyObject* name;              // the module's __name__, for a class body's __module__ (a function reads
                                 // its globals' __name__ when it is made)
    PyObject* filename;          // the module's __file__, for code objects (any str, or NULL)
    PyObject* locals = nullptr;  // a class body's namespace: its names come first
};

struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const Def* def;
    int argcount;
    int kwonlycount;
    bool varargs;
    PyObject* varnames;     // tuple: parameter names in order
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* defaults;     // tuple or NULL
    PyObject* kwdefaults;   // dict or NULL
    PyObject* annotations;  // dict or NULL
    PyObject* dict;
    PyObject* globals;
    PyObject* builtins;
    PyObject* code;
    PyObject* closure;      // tuple of cells or NULL
    PyObject* type_params;  // tuple or NULL (none: __type_params__ reads as an empty tuple)
    PyObject* weakreflist;

    // A global read: the module namespace now, then builtins, else NameError.
    Ref global(Id& name) { return load_global(globals, builtins, name); }
    // The value of free variable i (closure cell i), or the interpreter's NameError when the
    // cell is empty.
    Ref free_var(Py_ssize_t i) const;
};

// Make a function as `def` does, in `ctx`: defaults and annotations evaluated from the def
// line; `closure` holds the captured values in the order of def.freevars (each in a cell).
Ref make_function(const Context& ctx, const Def& def, PyObject* qualname,
                  std::initializer_list<PyObject*> closure = {});

// The function name a declaration's line gives.
std::string name_of(const Def& def);

// The context of a function's body, for the functions it makes.
Context context_of(const Function& fn);

constexpr int kMaxLocals = 8;

// Native code has no source lines: its code objects start at line 0, and so do its classes
// (__firstlineno__).
constexpr int kNoSourceLine = 0;

struct Generator {
    PyObject_HEAD
    Function* func;
    PyObject* name;
    PyObject* qualname;
    PyObject* frame;        // gi_frame, made when first asked for; NULL once finished
    PyObject* weakreflist;
    int state;              // created, suspended, running, finished
    bool entered;           // the body has run at least once (set when a resumption ends)
    int nlocals;
    // Parameters, then the body's own locals; NULL while unbound. Held here, where no host can
    // reach them (gi_frame.f_locals is a copy).
    PyObject* locals[kMaxLocals];

    // A local's value (borrowed), or the interpreter's UnboundLocalError.
    PyObject* local(int i) const;
    void set_local(int i, Ref v);
    // Has the body run before? False throughout the first resumption, true in every later
    // one: a step tells its first entry from a resume by this.
    bool started() const { return entered; }
};

}  // namespace rt
