// The native function type: what `def` makes, with a C++ body.
//
// Argument binding follows initialize_locals() in CPython 3.11 (Python/ceval.c): the same
// order of checks and the same TypeError texts, naming the function by its __qualname__.
// Attributes follow Objects/funcobject.c: the same setters and the same messages.
#include "def_line.hpp"
#include "types.hpp"

#include <structmember.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace rt {
namespace {

Function* as_function(PyObject* o) { return reinterpret_cast<Function*>(o); }

// --- binding errors (cold paths) -------------------------------------------------------

// 'a'; 'a' and 'b'; 'a', 'b', and 'c'
Ref join_names(const std::vector<PyObject*>& names) {
    // The list must not be empty, since the last step reads the final element. Both paths to this
    // point have already found at least one empty slot.
    std::vector<Ref> reprs;
    for (PyObject* n : names) reprs.push_back(check(PyObject_Repr(n)));
    if (reprs.size() == 1) return std::move(reprs[0]);
    if (reprs.size() == 2) return check(PyUnicode_FromFormat("%U and %U", reprs[0].get(), reprs[1].get()));
    // Three or more names: with a, b and c the loop builds "'a', 'b'" and the return adds ", and
    // 'c'". The loop stops one short so that the last name gets the "and".
    Ref out = Ref::borrow(reprs[0]);
    for (size_t i = 1; i + 1 < reprs.size(); ++i)
        out = check(PyUnicode_FromFormat("%U, %U", out.get(), reprs[i].get()));
    return check(PyUnicode_FromFormat("%U, and %U", out.get(), reprs.back().get()));
}

// Collects the names of empty slots from one range of parameters. With argcount 3, defcount 1 and
// two keyword-only parameters, the positional case looks at slots 0 and 1 and the keyword-only
// case at slots 3 and 4. Positional defaults are not filled in yet, so parameters that have one
// are kept out by the range, while keyword-only defaults are already in their slots.
[[noreturn]] void missing_arguments(Function* f, PyObject** slots, bool positional, Py_ssize_t defcount) {
    int start = positional ? 0 : f->argcount;
    int end = positional ? f->argcount - static_cast<int>(defcount) : f->argcount + f->kwonlycount;
    std::vector<PyObject*> names;
    for (int i = start; i < end; ++i)
        if (!slots[i]) names.push_back(PyTuple_GET_ITEM(f->varnames, i));
    Ref joined = join_names(names);
    PyErr_Format(PyExc_TypeError, "%U() missing %i required %s argument%s: %U", f->qualname,
                 static_cast<int>(names.size()), positional ? "positional" : "keyword-only",
                 names.size() == 1 ? "" : "s", joined.get());
    throw PyError();
}

[[noreturn]] void too_many_positional(Function* f, PyObject** slots, Py_ssize_t given, Py_ssize_t defcount) {
    Py_ssize_t kwonly_given = 0;
    for (int i = f->argcount; i < f->argcount + f->kwonlycount; ++i)
        if (slots[i]) ++kwonly_given;
    bool plural;
    Ref sig;
    if (defcount) {
        plural = true;
        sig = check(PyUnicode_FromFormat("from %zd to %d", f->argcount - defcount, f->argcount));
    } else {
        plural = f->argcount != 1;
        sig = check(PyUnicode_FromFormat("%d", f->argcount));
    }
    Ref kwonly_sig;
    if (kwonly_given)
        kwonly_sig = check(PyUnicode_FromFormat(" positional argument%s (and %zd keyword-only argument%s)",
                                                given != 1 ? "s" : "", kwonly_given, kwonly_given != 1 ? "s" : ""));
    else
        kwonly_sig = from_utf8("");
    PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd%U %s given", f->qualname,
                 sig.get(), plural ? "s" : "", given, kwonly_sig.get(),
                 given == 1 && !kwonly_given ? "was" : "were");
    throw PyError();
}

// The interpreter words it: a function of its own with this definition's code object (the one
// the binding follows), called with that keyword alone, raises the TypeError Python raises for
// such a call on this version (from 3.13 with a "Did you mean" where a parameter name is close).
[[noreturn]] void unexpected_keyword(Function* f, PyObject* key) {
    Ref probe = check(PyFunction_NewWithQualName(definition_code(*f), f->globals, f->qualname));
    if (f->closure) check(PyFunction_SetClosure(probe, f->closure));
    Ref names = tuple({key});
    PyObject* stack[] = {nullptr, Py_None};
    Ref unexpected = Ref::steal(PyObject_Vectorcall(probe, stack + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, names));
    if (!unexpected) throw PyError();  // its TypeError (or a MemoryError)
    PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f->qualname, key);
    throw PyError();
}

// Returns the slot index of a keyword, or -1. The first pass compares pointers, which settles the
// usual case because the parameter names are interned; the second compares by value for equal
// strings that are other objects, and that comparison can raise. The *args name lies past total,
// so a keyword spelled like it counts as unexpected.
int find_keyword(Function* f, PyObject* key) {
    int total = f->argcount + f->kwonlycount;
    for (int j = 0; j < total; ++j)
        if (PyTuple_GET_ITEM(f->varnames, j) == key) return j;
    for (int j = 0; j < total; ++j) {
        int eq = PyObject_RichCompareBool(key, PyTuple_GET_ITEM(f->varnames, j), Py_EQ);
        if (eq < 0) throw PyError();
        if (eq) return j;
    }
    return -1;
}

// --- the call path ---------------------------------------------------------------------

// Strong references the call holds for its whole length.
struct Held {
    // Filled with keyword-only defaults, at most one per such parameter, so the limit
    // parse_def_line puts on the number of names keeps add() within bounds.
    PyObject* items[kMaxParams];
    int n = 0;
    void add(PyObject* o) { items[n++] = Py_NewRef(o); }
    // Dropping a reference can run arbitrary code. Destructors are noexcept unless told otherwise,
    // and unwinding out of one that is would terminate the process. When the thread is ending the
    // references are left undropped.
    ~Held() noexcept(false) {
        if (thread_is_ending()) return;
        for (int i = 0; i < n; ++i) Py_DECREF(items[i]);
    }
};

// (kept out of line: the common calls take the short path in function_vectorcall)
#if defined(__GNUC__)
__attribute__((noinline))
#endif
Ref bind_and_run(Function* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* slots[kMaxParams + 1] = {};
    Held held;
    Ref varargs_tuple;
    int total = f->argcount + f->kwonlycount;

    Py_ssize_t n = nargs < f->argcount ? nargs : f->argcount;
    for (Py_ssize_t i = 0; i < n; ++i) slots[i] = args[i];
    if (f->varargs) {
        varargs_tuple = check(PyTuple_New(nargs > n ? nargs - n : 0));
        for (Py_ssize_t i = n; i < nargs; ++i) PyTuple_SET_ITEM(varargs_tuple.get(), i - n, Py_NewRef(args[i]));
        slots[total] = varargs_tuple;
    }

    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t i = 0; i < nkw; ++i) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, i);
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", f->qualname);
            throw PyError();
        }
        int j = find_keyword(f, key);
        if (j < 0) {
            unexpected_keyword(f, key);
        }
        if (slots[j]) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", f->qualname, key);
            throw PyError();
        }
        slots[j] = args[nargs + i];
    }

    // Defaults are read from the function object at call time, as CPython does. The tuple is
    // immutable, so holding it holds its items; a keyword-only default is held one by one
    // (as the frame's locals hold it), since the body may edit or replace __kwdefaults__.
    Ref defaults = Ref::borrow(f->defaults);
    Ref kwdefaults = Ref::borrow(f->kwdefaults);
    Py_ssize_t defcount = defaults ? PyTuple_GET_SIZE(defaults.get()) : 0;

    if (nargs > f->argcount && !f->varargs) too_many_positional(f, slots, nargs, defcount);

    if (nargs < f->argcount) {
        Py_ssize_t m = f->argcount - defcount;
        for (Py_ssize_t i = nargs; i < m; ++i)
            if (!slots[i]) missing_arguments(f, slots, true, defcount);
        for (Py_ssize_t i = n > m ? n - m : 0; i < defcount; ++i)
            if (!slots[m + i]) slots[m + i] = PyTuple_GET_ITEM(defaults.get(), i);
    }

    if (f->kwonlycount) {
        bool missing = false;
        for (int i = f->argcount; i < total; ++i) {
            if (slots[i]) continue;
            if (kwdefaults) {
                PyObject* d = PyDict_GetItemWithError(kwdefaults, PyTuple_GET_ITEM(f->varnames, i));
                if (d) {
                    held.add(d);
                    slots[i] = d;
                    continue;
                }
                if (PyErr_Occurred()) throw PyError();
            }
            missing = true;
        }
        if (missing) missing_arguments(f, slots, false, defcount);
    }

    if (f->def->step) return make_generator(f, slots, total + (f->varargs ? 1 : 0));
    return f->def->body(*f, slots);
}

// Py_EnterRecursiveCall / Py_LeaveRecursiveCall around a call, as the builtin function types do.
struct RecursionGuard {
    // If entering fails, the constructor throws and the destructor does not run, which is right: a
    // leave may follow only a successful enter.
    RecursionGuard() {
        if (Py_EnterRecursiveCall(" while calling a Python object")) throw PyError();
    }
    ~RecursionGuard() noexcept(false) {
        if (!thread_is_ending()) Py_LeaveRecursiveCall();
    }
};

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    Function* f = as_function(self);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    return guard([&] {
        RecursionGuard recursion;
        if (!kwnames && f->def->body && !f->kwonlycount && !f->varargs && nargs <= f->argcount) {
            // Exactly the positional arguments a plain function takes: nothing to bind.
            if (nargs == f->argcount) {
                RT_TAKEN(plain_calls);
                return f->def->body(*f, args);
            }
            // Fewer, the rest from __defaults__ (held for the call, as bind_and_run does).
            Ref defaults = Ref::borrow(f->defaults);
            Py_ssize_t defcount = defaults ? PyTuple_GET_SIZE(defaults.get()) : 0;
            Py_ssize_t first_default = f->argcount - defcount;
            if (nargs >= first_default) {
                PyObject* slots[kMaxParams];
                for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
                for (Py_ssize_t i = nargs; i < f->argcount; ++i) slots[i] = PyTuple_GET_ITEM(defaults.get(), i - first_default);
                RT_TAKEN(plain_calls);
                return f->def->body(*f, slots);
            }
        }
        return bind_and_run(f, args, nargs, kwnames);
    });
}

// --- slots -----------------------------------------------------------------------------

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    // Lookup through a class passes a null obj and gives the plain function; lookup through an
    // instance gives a bound method that puts the instance first among the arguments.
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    Function* f = as_function(self);
    Py_VISIT(f->varnames);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->dict);
    Py_VISIT(f->globals);
    Py_VISIT(f->builtins);
    Py_VISIT(f->code);
    Py_VISIT(f->closure);
    Py_VISIT(f->type_params);
    return 0;
}

int function_clear(PyObject* self) {
    Function* f = as_function(self);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->builtins);
    Py_CLEAR(f->closure);
    Py_CLEAR(f->type_params);
    // name, qualname, varnames and code are never NULL while the object lives (messages and
    // __code__ use them); a code object refers to nothing that could close a cycle
    return 0;
}

// Untracking comes first, so the collector cannot walk an object that is being taken apart. Weak
// references are cleared while the fields are still whole. The four fields function_clear keeps
// are released here. The type is static, so there is no reference to it to drop.
void function_dealloc(PyObject* self) {
    Function* f = as_function(self);
    PyObject_GC_UnTrack(self);
    if (f->weakreflist) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->varnames);
    Py_CLEAR(f->code);
    PyObject_GC_Del(self);
}

// --- attributes (setters as in funcobject.c) -------------------------------------------

PyObject* or_none(PyObject* v) { return Py_NewRef(v ? v : Py_None); }

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_function(self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_function(self)->qualname); }

// A null value means the attribute is being deleted, which gets the same TypeError as a wrong
// type; this keeps name and qualname from becoming null. Py_XSETREF stores the new value before
// releasing the old one.
int set_text_attr(PyObject** slot, PyObject* value, const char* message) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    Py_XSETREF(*slot, Py_NewRef(value));
    return 0;
}
int set_name(PyObject* self, PyObject* value, void*) {
    return set_text_attr(&as_function(self)->name, value, "__name__ must be set to a string object");
}
int set_qualname(PyObject* self, PyObject* value, void*) {
    return set_text_attr(&as_function(self)->qualname, value, "__qualname__ must be set to a string object");
}

// The audit events funcobject.c raises for the attributes that expose what a function runs:
// object.__getattr__ on reading, object.__setattr__ on setting, object.__delattr__ on
// deleting (None counts as deleting where it unsets).
bool audit_get(PyObject* self, const char* name) { return PySys_Audit("object.__getattr__", "Os", self, name) == 0; }
bool audit_set(PyObject* self, const char* name, PyObject* value) {
    if (value) return PySys_Audit("object.__setattr__", "OsO", self, name, value) == 0;
    return PySys_Audit("object.__delattr__", "Os", self, name) == 0;
}

PyObject* get_defaults(PyObject* self, void*) {
    if (!audit_get(self, "__defaults__")) return nullptr;
    return or_none(as_function(self)->defaults);
}
int set_defaults(PyObject* self, PyObject* value, void*) {
    if (value == Py_None) value = nullptr;
    if (value && !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    if (!audit_set(self, "__defaults__", value)) return -1;
    Py_XSETREF(as_function(self)->defaults, Py_XNewRef(value));
    return 0;
}

PyObject* get_kwdefaults(PyObject* self, void*) {
    if (!audit_get(self, "__kwdefaults__")) return nullptr;
    return or_none(as_function(self)->kwdefaults);
}
int set_kwdefaults(PyObject* self, PyObject* value, void*) {
    if (value == Py_None) value = nullptr;
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
        return -1;
    }
    if (!audit_set(self, "__kwdefaults__", value)) return -1;
    Py_XSETREF(as_function(self)->kwdefaults, Py_XNewRef(value));
    return 0;
}

// The dict is made on first read and kept, so changes made through the returned object stick. If
// it cannot be made, the field stays null and null is returned with the error set.
PyObject* get_annotations(PyObject* self, void*) {
    Function* f = as_function(self);
    if (!f->annotations) f->annotations = PyDict_New();
    return Py_XNewRef(f->annotations);
}
// None and deletion both store null, after which the next read makes a fresh empty dict.
int set_annotations(PyObject* self, PyObject* value, void*) {
    if (value == Py_None) value = nullptr;
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(as_function(self)->annotations, Py_XNewRef(value));
    return 0;
}

PyObject* get_code(PyObject* self, void*) {
    if (!audit_get(self, "__code__")) return nullptr;
    return Py_NewRef(as_function(self)->code);
}
int set_code(PyObject* self, PyObject* value, void*) {
    Function* f = as_function(self);
    if (value == nullptr || !PyCode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__code__ must be set to a code object");
        return -1;
    }
    if (!audit_set(self, "__code__", value)) return -1;
    Py_ssize_t nfree = reinterpret_cast<PyCodeObject*>(value)->co_nfreevars;
    Py_ssize_t nclosure = f->closure ? PyTuple_GET_SIZE(f->closure) : 0;
    if (nclosure != nfree) {
        PyErr_Format(PyExc_ValueError, "%U() requires a code object with %zd free vars, not %zd", f->name,
                     nclosure, nfree);
        return -1;
    }
    auto kind = [](PyObject* code) {
        return reinterpret_cast<PyCodeObject*>(code)->co_flags & (CO_GENERATOR | CO_COROUTINE | CO_ASYNC_GENERATOR);
    };
    if (compat::kCodeOfAnotherKindWarns && kind(f->code) != kind(value) &&
        PyErr_WarnEx(PyExc_DeprecationWarning,
                     "Assigning a code object of non-matching type is deprecated (e.g., from a generator to a plain function)",
                     1) < 0)
        return -1;
    // What inspect reads changes; the binding stays the one the definition declared.
    Py_SETREF(f->code, Py_NewRef(value));
    return 0;
}

// (3.12 on) as func_get_type_params and func_set_type_params
PyObject* get_type_params(PyObject* self, void*) {
    Function* f = as_function(self);
    return f->type_params ? Py_NewRef(f->type_params) : PyTuple_New(0);
}
int set_type_params(PyObject* self, PyObject* value, void*) {
    if (value == nullptr || !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__type_params__ must be set to a tuple");
        return -1;
    }
    Py_XSETREF(as_function(self)->type_params, Py_NewRef(value));
    return 0;
}

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__code__", get_code, set_code, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {compat::kTypeParams ? "__type_params__" : nullptr, get_type_params, set_type_params, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// T_OBJECT members read a null field as None, which is how a function without a closure shows
// __closure__ as None. __doc__ and __module__ accept any object.
PyMemberDef function_members[] = {
    {"__doc__", T_OBJECT, offsetof(Function, doc), 0, nullptr},
    {"__module__", T_OBJECT, offsetof(Function, module), 0, nullptr},
    {"__globals__", T_OBJECT, offsetof(Function, globals), READONLY, nullptr},
    {"__builtins__", T_OBJECT, offsetof(Function, builtins), READONLY, nullptr},
    {"__closure__", T_OBJECT, offsetof(Function, closure), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Pickle by reference, as for a function defined in Python.
PyObject* function_reduce(PyObject* self, PyObject*) { return Py_NewRef(as_function(self)->qualname); }

// pickle takes a string returned by __reduce__ as the name of a global, so loading finds the
// function by its qualified name and does not rebuild it.
PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// --- code objects --------------------------------------------------------------------------

Ref names_tuple(const std::vector<std::string>& names) {
    // Interning the names is what makes the pointer comparison in find_keyword succeed in the
    // usual case. PyTuple_SET_ITEM takes over the reference, hence release(). If a name fails part
    // way, the tuple is freed with empty slots, which tuples allow.
    Ref t = check(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    for (size_t i = 0; i < names.size(); ++i)
        PyTuple_SET_ITEM(t.get(), i, check(PyUnicode_InternFromString(names[i].c_str())).release());
    return t;
}

// A code object as `def` makes it, for what inspect reads: counts, names, flags, name,
// qualname and the module's file name object itself (which need not be valid UTF-8). Its
// body is the empty code object's (it never runs); made as code.replace would, without the
// keyword parsing (and, as for `def`, without a "code.__new__" audit event).
Ref make_code(const Signature& sig, PyObject* varnames, PyObject* freevars, PyObject* qualname, PyObject* filename,
              int flags) {
    Ref empty_obj = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty("", sig.name.c_str(), kNoSourceLine)));
    if (!empty_obj) throw PyError();
    auto* empty = reinterpret_cast<PyCodeObject*>(empty_obj.get());
    Ref body = check(PyCode_GetCode(empty));
    Ref cellvars = check(PyCode_GetCellvars(empty));
    return check(reinterpret_cast<PyObject*>(compat::code_new(
        sig.argcount, 0, sig.kwonlycount, static_cast<int>(PyTuple_GET_SIZE(varnames)), empty->co_stacksize, flags, body,
        empty->co_consts, empty->co_names, varnames, freevars, cellvars, filename, empty->co_name, qualname,
        empty->co_firstlineno, empty->co_linetable, empty->co_exceptiontable)));
}

// What a definition always makes the same: its parsed signature, names and code objects. A
// function made per call (a closure, a lambda) shares them, as closures made by one `def`
// share one code object. Kept for the process: the table is never destroyed, so nothing in it
// is released after the interpreter has gone.
struct Prepared {
    // qualname and filename record what the code objects were made for, and prepare compares them
    // before reusing an entry. frame_code stays null unless the definition has a step.
    Signature sig;
    Ref varnames, freevars, code, frame_code, qualname, filename;
};

// Keyed by the address of the Def, so a Def must stay in place while it is in use. Inserting other
// entries does not move existing ones, so the reference prepare returns survives functions of
// other definitions being made meanwhile.
std::unordered_map<const Def*, Prepared>* table = new std::unordered_map<const Def*, Prepared>();

const Prepared& prepare(const Context& ctx, const Def& def, PyObject* qualname) {
    Ref filename = ctx.filename ? Ref::borrow(ctx.filename) : from_utf8("<native>");
    auto it = table->find(&def);
    auto same = [](PyObject* a, PyObject* b) { return a == b || check(PyObject_RichCompareBool(a, b, Py_EQ)) == 1; };
    if (it != table->end() && same(it->second.filename, filename) && same(it->second.qualname, qualname))
        return it->second;
    Prepared prep;
    prep.sig = parse_def_line(def);
    std::vector<std::string> names = prep.sig.names;
    for (const std::string& local : split_names(def.locals)) names.push_back(local);
    if (def.step && names.size() > kMaxLocals) bad_declaration(def, "too many locals");
    prep.varnames = names_tuple(names);
    prep.freevars = names_tuple(split_names(def.freevars));
    int flags = CO_OPTIMIZED | CO_NEWLOCALS | (prep.sig.has_varargs ? CO_VARARGS : 0) |
                (def.flags & kNested ? CO_NESTED : 0) | (def.step ? CO_GENERATOR : 0);
    prep.code = make_code(prep.sig, prep.varnames, prep.freevars, qualname, filename, flags);
    if (def.step) {
        // A generator's frame: named as the function, no locals of its own (its f_locals is
        // a copy of the generator's).
        Signature bare;
        bare.name = prep.sig.name;
        Ref none_names = check(PyTuple_New(0));
        prep.frame_code = make_code(bare, none_names, none_names, qualname, filename, 0);
    }
    prep.qualname = Ref::borrow(qualname);
    prep.filename = std::move(filename);
    return (*table)[&def] = std::move(prep);
}

}  // namespace

PyTypeObject FunctionType{};

void ready_function_type() {
    // make_function calls this each time, so it must do nothing once the type is ready.
    if (FunctionType.tp_flags & Py_TPFLAGS_READY) return;
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(&FunctionType), 1);  // static: never freed
    FunctionType.tp_name = "function";
    FunctionType.tp_basicsize = sizeof(Function);
    // The method-descriptor flag lets the interpreter call obj.f() with obj passed as the first
    // argument, without building a bound method. The base-type flag is absent, so Python code
    // cannot subclass this type.
    FunctionType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR |
                            Py_TPFLAGS_HAVE_VECTORCALL;
    FunctionType.tp_vectorcall_offset = offsetof(Function, vectorcall);
    // Calls that come with a tuple and a dict are converted to the vectorcall form, so both ways
    // of calling reach function_vectorcall.
    FunctionType.tp_call = PyVectorcall_Call;
    FunctionType.tp_descr_get = function_descr_get;
    FunctionType.tp_repr = function_repr;
    FunctionType.tp_traverse = function_traverse;
    FunctionType.tp_clear = function_clear;
    FunctionType.tp_dealloc = function_dealloc;
    FunctionType.tp_getset = function_getset;
    FunctionType.tp_members = function_members;
    FunctionType.tp_methods = function_methods;
    FunctionType.tp_dictoffset = offsetof(Function, dict);
    FunctionType.tp_weaklistoffset = offsetof(Function, weakreflist);
    check(PyType_Ready(&FunctionType));
}

std::string name_of(const Def& def) {
    std::string_view line = def.line;
    if (line.substr(0, 4) == "def ") line.remove_prefix(4);
    return std::string(line::strip(line.substr(0, line.find('('))));
}

// A missing closure, an index past its end, an item that is not a cell and an empty cell all end
// in the same NameError. The result is a strong reference, so it stays valid if the cell is given
// another value.
Ref Function::free_var(Py_ssize_t i) const {
    PyObject* cell = closure && i < PyTuple_GET_SIZE(closure) ? PyTuple_GET_ITEM(closure, i) : nullptr;
    PyObject* value = cell && PyCell_Check(cell) ? PyCell_GET(cell) : nullptr;
    if (value) return Ref::borrow(value);
    // As ceval's UNBOUNDFREE_ERROR_MSG, naming the variable as the code object does.
    Ref names = check(PyCode_GetFreevars(reinterpret_cast<PyCodeObject*>(code)));
    PyObject* name = i < PyTuple_GET_SIZE(names.get()) ? PyTuple_GET_ITEM(names.get(), i) : Py_None;
    PyErr_Format(PyExc_NameError,
                 "cannot access free variable '%S' where it is not associated with a value in enclosing scope", name);
    throw PyError();
}

Ref make_function(const Context& ctx, const Def& def, PyObject* qualname, std::initializer_list<PyObject*> closure) {
    ready_function_type();
    const Prepared& prep = prepare(ctx, def, qualname);
    const Signature& sig = prep.sig;
    if (static_cast<size_t>(PyTuple_GET_SIZE(prep.freevars.get())) != closure.size())
        bad_declaration(def, "closure does not match its free variables");

    // As the def statement: defaults, keyword-only defaults, then annotations (parameters in
    // order, *args before the keyword-only ones, "return" last).
    Ref defaults, kwdefaults, annotations;
    std::vector<Ref> values;
    for (const Param& p : sig.positional)
        if (!p.default_value.empty()) values.push_back(evaluate(def, ctx, p.default_value));
    if (!values.empty()) {
        defaults = check(PyTuple_New(static_cast<Py_ssize_t>(values.size())));
        for (size_t i = 0; i < values.size(); ++i) PyTuple_SET_ITEM(defaults.get(), i, values[i].release());
    }
    for (int i = 0; i < sig.kwonlycount; ++i) {
        const Param& p = sig.kwonly[i];
        if (p.default_value.empty()) continue;
        if (!kwdefaults) kwdefaults = check(PyDict_New());
        Ref value = evaluate(def, ctx, p.default_value);
        check(PyDict_SetItem(kwdefaults, PyTuple_GET_ITEM(prep.varnames.get(), sig.argcount + i), value));
    }
    auto annotate = [&](PyObject* name, const std::string& text) {
        if (text.empty()) return;
        if (!annotations) annotations = check(PyDict_New());
        Ref value = evaluate(def, ctx, text);
        check(PyDict_SetItem(annotations, name, value));
    };
    for (int i = 0; i < sig.argcount; ++i)
        annotate(PyTuple_GET_ITEM(prep.varnames.get(), i), sig.positional[i].annotation);
    if (sig.has_varargs)
        annotate(PyTuple_GET_ITEM(prep.varnames.get(), sig.argcount + sig.kwonlycount), sig.varargs.annotation);
    for (int i = 0; i < sig.kwonlycount; ++i)
        annotate(PyTuple_GET_ITEM(prep.varnames.get(), sig.argcount + i), sig.kwonly[i].annotation);
    annotate("return"_id, sig.returns);

    Ref cells;
    if (closure.size()) {
        cells = check(PyTuple_New(static_cast<Py_ssize_t>(closure.size())));
        Py_ssize_t i = 0;
        for (PyObject* v : closure) PyTuple_SET_ITEM(cells.get(), i++, check(PyCell_New(v)).release());
    }
    Ref name = from_utf8(sig.name.c_str());
    Ref doc = def.doc ? docstring(def.doc) : none();
    Ref varnames = prep.varnames.dup();
    Ref code = prep.code.dup();
    // __module__, as PyFunction_New takes it: the globals' __name__ now, once the defaults and
    // annotations are evaluated (Python code run by them may have rebound it, and freed the one
    // read before)
    PyObject* module_name = PyDict_GetItemWithError(ctx.globals, "__name__"_id);
    if (!module_name && PyErr_Occurred()) throw PyError();
    Ref module = Ref::borrow(module_name ? module_name : Py_None);

    // Everything is made: from here on nothing fails, so dealloc never meets a half-made object.
    Function* f = PyObject_GC_New(Function, &FunctionType);
    if (!f) throw PyError();
    f->vectorcall = function_vectorcall;
    f->def = &def;
    f->argcount = sig.argcount;
    f->kwonlycount = sig.kwonlycount;
    f->varargs = sig.has_varargs;
    f->varnames = varnames.release();
    f->name = name.release();
    f->qualname = Py_NewRef(qualname);
    f->module = module.release();
    f->doc = doc.release();
    f->defaults = defaults.release();
    f->kwdefaults = kwdefaults.release();
    f->annotations = annotations.release();
    f->dict = nullptr;
    f->globals = Py_NewRef(ctx.globals);
    f->builtins = Py_NewRef(ctx.builtins);
    f->code = code.release();
    f->closure = cells.release();
    f->type_params = nullptr;
    f->weakreflist = nullptr;
    PyObject_GC_Track(f);
    return Ref::steal(reinterpret_cast<PyObject*>(f));
}

PyObject* definition_code(const Function& fn) {
    auto it = table->find(fn.def);
    if (it == table->end()) raise_error(PyExc_SystemError, "function without a prepared definition");
    return it->second.code;
}

PyObject* frame_code_of(const Function& fn) {
    auto it = table->find(fn.def);
    if (it == table->end() || !it->second.frame_code) raise_error(PyExc_SystemError, "generator without a frame code");
    return it->second.frame_code;
}

// Gives make_function the surroundings for a function defined inside fn. The pointers are borrowed
// from fn, its globals and its code object, so the Context must not outlive them. No class
// namespace is passed on, and a missing __name__ becomes None.
Context context_of(const Function& fn) {
    // As PyFunction_New: a nested function's __module__ comes from its globals' __name__.
    PyObject* name = PyDict_GetItemWithError(fn.globals, "__name__"_id);
    if (!name && PyErr_Occurred()) throw PyError();
    PyObject* filename = reinterpret_cast<PyCodeObject*>(fn.code)->co_filename;
    return Context{fn.globals, fn.builtins, name ? name : Py_None, filename};
}

}  // namespace rt
