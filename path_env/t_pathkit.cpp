// t_pathkit: where and how the host application runs.
//
// This file holds the module body (bindings in their order), the two packaging tests,
// is_executable and isEntryPoint, and the helpers the other files share (pathkit.hpp).
#include "pathkit.hpp"

namespace pathkit {

using rt::Ref;

namespace {

rt::Id s_sys("sys"), s_os("os"), s_os_path("os.path"), s_argv("argv"), s_frozen("frozen"),
    s_meipass("_MEIPASS"), s_executable("executable"), s_endswith("endswith"),
    s_python_exe("python.exe"), s_realpath("realpath"), s_inspect("inspect"),
    s_currentframe("currentframe"), s_f_back("f_back"), s_f_globals("f_globals"), s_get("get"),
    s_name("__name__"), s_main("__main__"), s_file("__file__"), s_compiled("__compiled__"),
    s_enum_cls("Enum"), s_highest("highest");

// The module type (and object) define dunder names only, so any other name is found in the
// module's namespace or not at all.
bool module_namespace_decides(PyObject* obj, PyObject* name) {
    return PyModule_CheckExact(obj) &&
           !(PyUnicode_GET_LENGTH(name) >= 2 && PyUnicode_READ_CHAR(name, 0) == '_' && PyUnicode_READ_CHAR(name, 1) == '_');
}

}  // namespace

Ref sys_module() { return rt::module(s_sys); }
Ref os_module() { return rt::module(s_os); }
Ref os_path() { return rt::module(s_os_path); }

Ref attr(PyObject* obj, PyObject* name) {
    if (module_namespace_decides(obj, name)) {
        PyObject* v = PyDict_GetItemWithError(PyModule_GetDict(obj), name);
        if (v) return Ref::borrow(v);
        if (PyErr_Occurred()) throw rt::PyError{};
    }
    return rt::getattr(obj, name);
}

Ref getattr_or(PyObject* obj, PyObject* name, PyObject* fallback) {
    if (module_namespace_decides(obj, name)) {
        // Spares the AttributeError that module lookup would build only to have it dropped.
        PyObject* ns = PyModule_GetDict(obj);
        PyObject* v = PyDict_GetItemWithError(ns, name);
        if (v) return Ref::borrow(v);
        if (PyErr_Occurred()) throw rt::PyError{};
        static rt::Id module_getattr("__getattr__");
        if (!PyDict_GetItemWithError(ns, module_getattr)) {
            if (PyErr_Occurred()) throw rt::PyError{};
            return Ref::borrow(fallback);
        }
    }
    PyObject* v = nullptr;
    rt::check(_PyObject_LookupAttr(obj, name, &v));
    return v ? Ref::steal(v) : Ref::borrow(fallback);
}

void raise_with_path(PyObject* type, const char* message, PyObject* path) {
    Ref text = rt::concat({Ref(rt::str(message)), rt::text(path)});
    rt::raise(type, text);
}

bool is_inspect_function(PyObject* candidate, const char* qualname) {
    if (!PyFunction_Check(candidate)) return false;
    PyObject* module = PyDict_GetItemWithError(PyFunction_GET_GLOBALS(candidate), s_name);
    if (!module) {
        if (PyErr_Occurred()) throw rt::PyError{};
        return false;
    }
    auto code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(candidate));
    return PyUnicode_Check(module) && PyUnicode_CompareWithASCIIString(module, "inspect") == 0 &&
           PyUnicode_CompareWithASCIIString(code->co_qualname, qualname) == 0;
}

// As ceval does on entering an `except` block (PUSH_EXC_INFO) and leaving it (POP_EXCEPT).
Handling::Handling(PyObject* exc) : item_(PyThreadState_Get()->exc_info), saved_(item_->exc_value) {
    item_->exc_value = Py_NewRef(exc);
}

Handling::~Handling() {
    PyObject* current = item_->exc_value;
    item_->exc_value = saved_;
    Py_XDECREF(current);
}

namespace {

// --- packaging tests ---------------------------------------------------------------------

Ref is_nuitka_packaged(rt::Function& fn, rt::Args) {
    return rt::boolean(rt::check(PyDict_Contains(fn.globals, s_compiled)) != 0);
}

// getattr(sys, "frozen", False) and hasattr(sys, "_MEIPASS")
Ref is_pyinstaller_packaged(rt::Function&, rt::Args) {
    Ref sys = sys_module();
    Ref frozen = getattr_or(sys, s_frozen, Py_False);
    if (!rt::truth(frozen)) return frozen;
    return rt::boolean(getattr_or(sys, s_meipass, nullptr).get() != nullptr);
}

Ref is_executable(rt::Function&, rt::Args) {
    Ref executable = attr(sys_module(), s_executable);
    Ref python_exe = rt::call_method(executable, s_endswith, {s_python_exe});
    return rt::boolean(!rt::truth(python_exe));
}

// --- entry-point test --------------------------------------------------------------------

// inspect.currentframe().f_back, as seen from a function with a frame of its own. A native
// function pushes no frame, so the innermost running frame is already the caller's; the real
// currentframe would hand back that same frame, and without any frame there is no caller (None).
// A replacement put in its place by the host is called and followed to f_back, as written.
Ref caller_frame(rt::Function& fn) {
    Ref inspect = fn.global(s_inspect);
    Ref currentframe = attr(inspect, s_currentframe);
    if (is_inspect_function(currentframe, "currentframe")) {
        PyObject* frame = reinterpret_cast<PyObject*>(PyEval_GetFrame());
        return Ref::borrow(frame ? frame : Py_None);
    }
    Ref frame = rt::call(currentframe);
    return rt::getattr(frame, s_f_back);
}

Ref isEntryPoint(rt::Function& fn, rt::Args) {
    Ref path = os_path();
    Ref argv = attr(sys_module(), s_argv);
    Ref main_script = call_attr(path, s_realpath, rt::getitem(argv, Py_ssize_t{0}));

    Ref frame = caller_frame(fn);
    Ref caller_globals = PyFrame_Check(frame) ? Ref::steal(PyFrame_GetGlobals(reinterpret_cast<PyFrameObject*>(frame.get())))
                                              : rt::getattr(frame, s_f_globals);
    Ref name;
    if (PyDict_CheckExact(caller_globals)) {
        PyObject* v = PyDict_GetItemWithError(caller_globals, s_name);
        if (!v && PyErr_Occurred()) throw rt::PyError{};
        name = Ref::borrow(v ? v : Py_None);
    } else {
        name = rt::call_method(caller_globals, s_get, {s_name});
    }
    if (rt::equal(name, s_main) && rt::check(PySequence_Contains(caller_globals, s_file))) {
        Ref caller_file = call_attr(path, s_realpath, Ref(rt::getitem(caller_globals, s_file)));
        return rt::boolean(rt::equal(caller_file, main_script));
    }
    return rt::boolean(false);
}

// --- the module --------------------------------------------------------------------------

const rt::FunctionDef isEntryPoint_def = {.name = "isEntryPoint", .params = "", .body = isEntryPoint};
const rt::FunctionDef is_nuitka_packaged_def = {
    .name = "is_nuitka_packaged", .params = "", .doc = "检测是否为Nuitka打包环境", .body = is_nuitka_packaged};
const rt::FunctionDef is_pyinstaller_packaged_def = {.name = "is_pyinstaller_packaged",
                                                     .params = "",
                                                     .doc = "检测是否为PyInstaller打包环境",
                                                     .body = is_pyinstaller_packaged};
const rt::FunctionDef is_executable_def = {.name = "is_executable", .params = "", .body = is_executable};

void body(rt::ModuleBody& m) {
    auto* str_type = reinterpret_cast<PyObject*>(&PyUnicode_Type);
    auto* bool_type = reinterpret_cast<PyObject*>(&PyBool_Type);
    auto* int_type = reinterpret_cast<PyObject*>(&PyLong_Type);

    m.bind_compiled();
    m.import("shutil");
    m.import("os");
    m.import("enum");
    m.import("inspect");
    m.import("pathlib");
    m.set("__all__", rt::list_of_str({"Auto_Mode", "getProjectPath", "get_temp_path", "is_nuitka_packaged",
                                      "is_pyinstaller_packaged", "print_file_tree", "copy_file_to",
                                      "isEntryPoint", "get_real_exe_dir"}));
    m.import("sys");

    // class Auto_Mode(enum.Enum)
    rt::ClassBody auto_body(m.ctx(), "Auto_Mode", {Ref(rt::getattr(m.get("enum"), s_enum_cls))});
    auto_body.set("disable", rt::integer(0));
    auto_body.set("normal", rt::integer(1));
    auto_body.set("high", rt::integer(2));
    auto_body.set("highest", rt::integer(3));
    Ref auto_mode = auto_body.finish();
    m.set("Auto_Mode", auto_mode);

    m.def(isEntryPoint_def);
    m.def(get_real_exe_dir_def, {}, {}, rt::dict({{"return", str_type}}));
    m.def(get_temp_path_def, rt::tuple({Ref(rt::str(""))}));
    m.def(print_file_tree_def);
    m.def(is_nuitka_packaged_def, {}, {}, rt::dict({{"return", bool_type}}));
    m.def(is_pyinstaller_packaged_def, {}, {}, rt::dict({{"return", bool_type}}));
    m.def(copy_file_to_def, rt::tuple({Py_False, Py_None}), {},
          rt::dict({{"becopyed_file_path", str_type},
                    {"new_file_path", str_type},
                    {"cover", bool_type},
                    {"file_name", str_type}}));
    m.def(getProjectPath_def, rt::tuple({Ref(rt::integer(0)), Ref(rt::getattr(auto_mode, s_highest))}), {},
          rt::dict({{"layer", int_type}, {"auto", auto_mode}, {"return", str_type}}));
    m.def(is_executable_def, {}, {}, rt::dict({{"return", bool_type}}));
    m.def(is_dir_exists_def, {}, {}, rt::dict({{"path", str_type}, {"return", bool_type}}));
    m.def(is_file_exists_def, {}, {}, rt::dict({{"path", str_type}, {"return", bool_type}}));
}

}  // namespace
}  // namespace pathkit

RT_MODULE(t_pathkit, pathkit::body)
