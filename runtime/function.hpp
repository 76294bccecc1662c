// Native functions, generators, class statements and module bodies (part of rt.hpp).
#pragma once

#include <string>

namespace rt {

struct Function;
struct Generator;
// Bound arguments in parameter order: positional parameters, keyword-only parameters, then
// the *args tuple. All borrowed for the duration of the call.
using Args = PyObject* const*;
using Body = Ref (*)(Function& fn, Args args);
// One resumption of a generator: returns the next value, or an empty Ref for the end.
using Step = Ref (*)(Generator& gen, PyObject* sent);

enum : unsigned { kNested = 0x10 };  // defined inside a function (CO_NESTED)

// A function's declaration, written once beside its body. `line` is the def line as Python
// would have it, "def name(a: int, b='x', *args, k=None) -> str": defaults and annotations are
// Python expressions (literals, names, `a.b`, `a[b]`), evaluated where the function is made,
// as the def statement evaluates them.
struct Def {
    const char* line;
    const char* doc = nullptr;   // nullptr: no docstring (__doc__ is None)
    Body body = nullptr;         // plain functions
    Step step = nullptr;         // generator functions: the body, resumed once per item
    int nparams = -1;            // what the body reads: checked against the line when it is made
    const char* locals = "";     // generator functions: the body's own locals, comma separated
    unsigned flags = 0;          // kNested
    const char* freevars = "";   // names of the closure's cells, comma separated
};

// A body reads its arguments by name from a struct with one PyObject* per parameter, in
// parameter order (keyword-only ones after the positional ones, *args last).
template <class F>
struct BodyArgs;
template <class A>
struct BodyArgs<Ref (*)(Function&, const A&)> {
    using type = A;
    static_assert(std::is_trivially_copyable_v<A> && sizeof(A) % sizeof(PyObject*) == 0,
                  "a body's argument struct holds one PyObject* per parameter");
    static constexpr int count = sizeof(A) / sizeof(PyObject*);
};
template <>
struct BodyArgs<Ref (*)(Function&)> {
    static constexpr int count = 0;
};

template <auto F>
Ref run_body(Function& fn, Args a) {
    if constexpr (BodyArgs<decltype(F)>::count == 0) {
        (void)a;
        return F(fn);
    } else {
        typename BodyArgs<decltype(F)>::type named;
        std::memcpy(&named, a, sizeof named);
        return F(fn, named);
    }
}

// def LINE: BODY
template <auto F>
constexpr Def def(const char* line, const char* doc = nullptr) {
    return Def{.line = line, .doc = doc, .body = run_body<F>, .nparams = BodyArgs<decltype(F)>::count};
}
// a function defined inside another function, closing over `freevars`
template <auto F>
constexpr Def nested_def(const char* line, const char* freevars, const char* doc = nullptr) {
    Def d = def<F>(line, doc);
    d.flags = kNested;
    d.freevars = freevars;
    return d;
}
// def LINE: ... yield ...  (`locals`: the body's own local names)
template <Step S>
constexpr Def generator_def(const char* line, const char* locals, const char* doc = nullptr) {
    return Def{.line = line, .doc = doc, .step = S, .locals = locals};
}

// Where functions and classes are made.
struct Context {
    PyObject* globals;           // the module's __dict__ (borrowed; the module outlives its body)
    PyObject* builtins;          // its builtins dict
    PyObject* name;              // the module's __name__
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

// ---------------------------------------------------------------------------------------
// Class statements and module bodies

// A class statement: __prepare__, then __module__, __qualname__ (and __doc__), then the
// body's bindings in order through the namespace's own __setitem__, then the metaclass call.
class ClassBody {
public:
    ClassBody(const Context& ctx, const char* name, std::initializer_list<PyObject*> bases = {},
              const ClassBody* outer = nullptr, const char* doc = nullptr);
    void set(const char* name, PyObject* value);
    Ref get(const char* name);  // a name bound earlier in the body
    // A method: qualname "Class.name", defaults and annotations evaluated in the class body.
    Ref def(const Def& def);
    Ref classmethod(const Def& def);  // @classmethod
    Ref finish();
    const std::string& qualname() const { return qualname_; }

private:
    Ref method(const Def& def);
    Context ctx_;  // a copy, with the namespace as its locals
    std::string qualname_;
    Ref name_, bases_, meta_, ns_;
};

class ModuleBody {
public:
    explicit ModuleBody(PyObject* module);
    const Context& ctx() const { return ctx_; }
    void bind_compiled();                         // __compiled__, the build-information record
    void import(const char* dotted);              // `import a.b`: binds `a`
    void set(const char* name, PyObject* value);
    Ref get(const char* name);
    Ref def(const Def& def);

private:
    PyObject* module_;
    Context ctx_;
};

// The Py_mod_exec slot of every module: prepares the runtime types, then runs the body.
int exec_module(PyObject* module, void (*body)(ModuleBody&));

}  // namespace rt

// One line per module: the multi-phase init entry point around the body.
#define RT_MODULE(modname, body)                                                          \
    static int modname##_exec(PyObject* m) { return rt::exec_module(m, body); }           \
    static PyModuleDef_Slot modname##_slots[] = {                                         \
        {Py_mod_exec, reinterpret_cast<void*>(modname##_exec)}, {0, nullptr}};            \
    static PyModuleDef modname##_def = {PyModuleDef_HEAD_INIT, #modname, nullptr, 0,      \
                                        nullptr, modname##_slots, nullptr, nullptr,       \
                                        nullptr};                                          \
    PyMODINIT_FUNC PyInit_##modname(void) { return PyModuleDef_Init(&modname##_def); }
