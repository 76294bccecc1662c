// Class statements and module bodies.
#pragma once

#include "function.hpp"

#include <string>

namespace rt {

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
    // The metaclass call. `self_attributes`: the names its methods assign through self, which a
    // class statement records (sorted) as __static_attributes__ where the version does.
    Ref finish(std::initializer_list<const char*> self_attributes = {});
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
        {Py_mod_exec, reinterpret_cast<void*>(modname##_exec)}, RT_MODULE_VERSION_SLOTS   \
        {0, nullptr}};                                                                    \
    static PyModuleDef modname##_def = {PyModuleDef_HEAD_INIT, #modname, nullptr, 0,      \
                                        nullptr, modname##_slots, nullptr, nullptr,       \
                                        nullptr};                                          \
    PyMODINIT_FUNC PyInit_##modname(void) { return PyModuleDef_Init(&modname##_def); }
