// Class statements, module bodies and the build-information record.
#include "def_line.hpp"
#include "types.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#ifndef RT_VERSION
#define RT_VERSION "0.0.0"
#endif
#ifndef RT_BUILD_TYPE
#define RT_BUILD_TYPE "unknown"
#endif

namespace rt {
namespace {

const char* compiler_text() {
#if defined(_MSC_FULL_VER)
    return "MSVC " Py_STRINGIFY(_MSC_FULL_VER);
#elif defined(__clang__)
    return "clang " __clang_version__;
#elif defined(__GNUC__)
    return "gcc " __VERSION__;
#else
    return "unknown";
#endif
}

// The record bound as __compiled__: a read-only struct sequence, like sys.version_info. The
// test build's record also has, by name only, fast_paths(): how often this module's copy of the
// runtime took each of its fast paths (fast_paths.hpp).
PyStructSequence_Field buildinfo_fields[] = {
    {"version", "version of the package"},
    {"compiler", "compiler that built the module"},
    {"build_type", "CMake build type"},
    {"python", "Python version the module was built for"},
#if defined(RT_COUNT_FAST_PATHS)
    {"fast_paths", "how often this module took each of the runtime's fast paths (test build)"},
#endif
    {nullptr, nullptr},
};

#if defined(RT_COUNT_FAST_PATHS)
PyObject* counted_fast_paths(PyObject*, PyObject*) {
    return guard([] { return fast_path_table(); });
}
PyMethodDef counted_fast_paths_def = {"fast_paths", counted_fast_paths, METH_NOARGS, nullptr};
#endif

Ref make_buildinfo(PyObject* module_name) {
    // The type keeps pointing at its name: give the name storage that lives with the process
    // (one small string per module, made once at import).
    const char* module = PyUnicode_AsUTF8(module_name);
    if (!module) throw PyError();
    std::string full = std::string(module) + ".buildinfo";
    char* type_name = new char[full.size() + 1];
    memcpy(type_name, full.c_str(), full.size() + 1);
    PyStructSequence_Desc desc = {type_name, "Build information of this module.", buildinfo_fields, 4};
    Ref type = Ref::steal(reinterpret_cast<PyObject*>(PyStructSequence_NewType(&desc)));
    if (!type) {
        // 3.11's PyStructSequence_NewType can fail an allocation without saying so
        if (!PyErr_Occurred()) PyErr_NoMemory();
        throw PyError();
    }
    Ref record = check(PyStructSequence_New(reinterpret_cast<PyTypeObject*>(type.get())));
    PyStructSequence_SetItem(record, 0, from_utf8(RT_VERSION).release());
    PyStructSequence_SetItem(record, 1, from_utf8(compiler_text()).release());
    PyStructSequence_SetItem(record, 2, from_utf8(RT_BUILD_TYPE).release());
    PyStructSequence_SetItem(record, 3, from_utf8(PY_VERSION).release());
#if defined(RT_COUNT_FAST_PATHS)
    PyStructSequence_SetItem(record, 4, check(PyCFunction_New(&counted_fast_paths_def, nullptr)).release());
#endif
    return record;
}

}  // namespace

// --- class statements ------------------------------------------------------------------

ClassBody::ClassBody(const Context& ctx, const char* name, std::initializer_list<PyObject*> bases,
                     const ClassBody* outer, const char* doc)
    : ctx_(ctx), qualname_(outer ? outer->qualname_ + "." + name : std::string(name)) {
    name_ = from_utf8(name);
    bases_ = tuple(bases);
    // the metaclass of a single base (or type), as the class statement computes it
    if (bases.size() > 1) raise_error(PyExc_SystemError, "class bodies take at most one base");
    meta_ = Ref::borrow(bases.size() ? reinterpret_cast<PyObject*>(Py_TYPE(*bases.begin()))
                                     : reinterpret_cast<PyObject*>(&PyType_Type));
    ns_ = call_method(meta_, "__prepare__"_id, {name_, bases_});
    ctx_.locals = ns_;
    set("__module__", ctx_.name);
    set("__qualname__", Ref(from_utf8(qualname_.c_str())));
    if (compat::kClassFirstLineNo) set("__firstlineno__", Ref(integer(kNoSourceLine)));
    if (doc) set("__doc__", Ref(docstring(doc)));
}

void ClassBody::set(const char* name, PyObject* value) {
    Ref key = check(PyUnicode_InternFromString(name));
    check(PyObject_SetItem(ns_, key, value));  // the namespace's own __setitem__ (enum records members)
}

Ref ClassBody::get(const char* name) {
    Ref key = from_utf8(name);
    return getitem(ns_, key);
}

Ref ClassBody::method(const Def& def) {
    Ref qualname = from_utf8((qualname_ + "." + name_of(def)).c_str());
    return make_function(ctx_, def, qualname);
}

Ref ClassBody::def(const Def& def) {
    Ref fn = method(def);
    check(PyObject_SetItem(ns_, reinterpret_cast<Function*>(fn.get())->name, fn));
    return fn;
}

Ref ClassBody::classmethod(const Def& def) {
    Ref fn = method(def);
    Ref wrapped = call(reinterpret_cast<PyObject*>(&PyClassMethod_Type), {fn});
    check(PyObject_SetItem(ns_, reinterpret_cast<Function*>(fn.get())->name, wrapped));
    return fn;
}

Ref ClassBody::finish(std::initializer_list<const char*> self_attributes) {
    if (compat::kStaticAttributes) {
        std::vector<std::string> names(self_attributes.begin(), self_attributes.end());
        std::sort(names.begin(), names.end());  // (UTF-8 order is code point order, as Python sorts str)
        names.erase(std::unique(names.begin(), names.end()), names.end());
        Ref attributes = check(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
        for (size_t i = 0; i < names.size(); ++i)
            PyTuple_SET_ITEM(attributes.get(), static_cast<Py_ssize_t>(i), from_utf8(names[i].c_str()).release());
        set("__static_attributes__", attributes);
    }
    return call(meta_, {name_, bases_, ns_});
}

// --- module bodies ---------------------------------------------------------------------

namespace {
// A name the import system has set in the module's namespace (borrowed; NULL when missing).
PyObject* module_attr(PyObject* globals, PyObject* key) {
    PyObject* v = PyDict_GetItemWithError(globals, key);
    if (!v && PyErr_Occurred()) throw PyError();
    return v;
}
}  // namespace

ModuleBody::ModuleBody(PyObject* mod) : module_(mod) {
    PyObject* globals = PyModule_GetDict(mod);  // borrowed
    PyObject* name = module_attr(globals, "__name__"_id);
    PyObject* filename = module_attr(globals, "__file__"_id);
    if (!name) raise_error(PyExc_SystemError, "module without __name__");
    ctx_ = Context{globals, builtins_of(globals), name, filename && PyUnicode_Check(filename) ? filename : nullptr};
}

void ModuleBody::bind_compiled() { set("__compiled__", make_buildinfo(ctx_.name)); }

void ModuleBody::import(const char* dotted) {
    std::string top(dotted, strcspn(dotted, "."));
    set(top.c_str(), import_top(dotted));
}

void ModuleBody::set(const char* name, PyObject* value) { check(PyModule_AddObjectRef(module_, name, value)); }

Ref ModuleBody::get(const char* name) {
    Ref key = from_utf8(name);
    return getitem(ctx_.globals, key);
}

Ref ModuleBody::def(const Def& def) {
    std::string name = name_of(def);
    Ref fn = make_function(ctx_, def, Ref(from_utf8(name.c_str())));
    set(name.c_str(), fn);
    return fn;
}

int exec_module(PyObject* module, void (*body)(ModuleBody&)) {
    PyObject* r = guard([&] {
        ready_function_type();  // the generator type is made with the first generator
        check_dict_versions();
        check_instance_layout();
        ModuleBody mb(module);
        body(mb);
        return none();
    });
    Py_XDECREF(r);
    return r ? 0 : -1;
}

}  // namespace rt
