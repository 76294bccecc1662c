// t_pathkit: where and how the host application runs.
//
// This file holds the module body (bindings in their order), the two packaging tests,
// is_executable and isEntryPoint, and the helpers the other files share (pathkit.hpp).
#include "pathkit.hpp"

namespace pathkit {

Ref sys_module() { return rt::module("sys"_id); }
Ref os_module() { return rt::module("os"_id); }
Ref os_path() { return rt::getattr(Ref(os_module()), "path"_id); }

void raise_with_path(PyObject* type, const char* message, PyObject* path) {
    Ref text = rt::concat({Ref(rt::from_utf8(message)), rt::format(path)});
    rt::raise_error(type, text);
}

bool is_inspect_function(PyObject* candidate, const char* qualname) {
    if (!PyFunction_Check(candidate)) return false;
    PyObject* module = PyDict_GetItemWithError(PyFunction_GetGlobals(candidate), "__name__"_id);
    if (!module) {
        if (PyErr_Occurred()) throw rt::PyError();
        return false;
    }
    auto code = reinterpret_cast<PyCodeObject*>(PyFunction_GetCode(candidate));
    return PyUnicode_Check(module) && PyUnicode_CompareWithASCIIString(module, "inspect") == 0 &&
           PyUnicode_CompareWithASCIIString(code->co_qualname, qualname) == 0;
}

namespace {

// --- packaging tests ---------------------------------------------------------------------

// def is_nuitka_packaged() -> bool:
//     """检测是否为Nuitka打包环境"""
//     return "__compiled__" in globals()
Ref is_nuitka_packaged(rt::Function& fn) {
    return rt::boolean(rt::check(PyDict_Contains(fn.globals, "__compiled__"_id)) != 0);
}
const rt::Def is_nuitka_packaged_def = rt::def<is_nuitka_packaged>("def is_nuitka_packaged() -> bool:", "检测是否为Nuitka打包环境");

// def is_pyinstaller_packaged() -> bool:
//     """检测是否为PyInstaller打包环境"""
//     return getattr(sys, "frozen", False) and hasattr(sys, "_MEIPASS")
Ref is_pyinstaller_packaged(rt::Function&) {
    Ref sys = sys_module();
    Ref frozen = rt::getattr(sys, "frozen"_id, Py_False);
    if (!rt::truth(frozen)) return frozen;
    return rt::boolean(rt::getattr(sys, "_MEIPASS"_id, nullptr).get() != nullptr);
}
const rt::Def is_pyinstaller_packaged_def =
    rt::def<is_pyinstaller_packaged>("def is_pyinstaller_packaged() -> bool:", "检测是否为PyInstaller打包环境");

// def is_executable() -> bool:
//     return not sys.executable.endswith("python.exe")
Ref is_executable(rt::Function&) {
    Ref executable = rt::getattr(sys_module(), "executable"_id);
    return rt::boolean(!rt::truth(Ref(rt::endswith(executable, "python.exe"_id))));
}
const rt::Def is_executable_def = rt::def<is_executable>("def is_executable() -> bool:");

// --- entry-point test --------------------------------------------------------------------

// inspect.currentframe().f_back, as seen from a function with a frame of its own. A native
// function pushes no frame, so the innermost running frame is already the caller's; the real
// currentframe would hand back that same frame, and without any frame there is no caller (None).
// A replacement put in its place by the host is called and followed to f_back, as written.
Ref caller_frame(rt::Function& fn) {
    Ref currentframe = rt::getattr(fn.global("inspect"_id), "currentframe"_id);
    if (is_inspect_function(currentframe, "currentframe")) {
        PyObject* frame = reinterpret_cast<PyObject*>(rt::caller_frame());
        return Ref::borrow(frame ? frame : Py_None);
    }
    Ref frame = rt::call(currentframe);
    return rt::getattr(frame, "f_back"_id);
}

// def isEntryPoint():
//     main_script = os.path.realpath(sys.argv[0])
//     caller_globals = inspect.currentframe().f_back.f_globals
//     if caller_globals.get("__name__") == "__main__" and "__file__" in caller_globals:
//         return os.path.realpath(caller_globals["__file__"]) == main_script
//     return False
Ref isEntryPoint(rt::Function& fn) {
    Ref path = os_path();
    Ref argv = rt::getattr(sys_module(), "argv"_id);
    Ref main_script = path_call(path, "realpath"_id, Ref(rt::getitem(argv, 0)));

    Ref frame = caller_frame(fn);
    Ref caller_globals = PyFrame_Check(frame.get())
                             ? Ref::steal(PyFrame_GetGlobals(reinterpret_cast<PyFrameObject*>(frame.get())))
                             : rt::getattr(frame, "f_globals"_id);
    Ref name;
    if (PyDict_CheckExact(caller_globals.get())) {
        PyObject* v = PyDict_GetItemWithError(caller_globals, "__name__"_id);
        if (!v && PyErr_Occurred()) throw rt::PyError();
        name = Ref::borrow(v ? v : Py_None);
    } else {
        name = rt::call_method(caller_globals, "get"_id, {"__name__"_id});
    }
    if (rt::equal(name, "__main__"_id) && rt::check(PySequence_Contains(caller_globals, "__file__"_id))) {
        Ref caller_file = path_call(path, "realpath"_id, Ref(rt::getitem(caller_globals, "__file__"_id)));
        return rt::comparison(caller_file, main_script, Py_EQ);
    }
    return rt::boolean(false);
}
const rt::Def isEntryPoint_def = rt::def<isEntryPoint>("def isEntryPoint():");

// --- the module --------------------------------------------------------------------------

void body(rt::ModuleBody& m) {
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
    rt::ClassBody auto_mode(m.ctx(), "Auto_Mode", {Ref(rt::getattr(m.get("enum"), "Enum"_id))});
    auto_mode.set("disable", rt::integer(0));
    auto_mode.set("normal", rt::integer(1));
    auto_mode.set("high", rt::integer(2));
    auto_mode.set("highest", rt::integer(3));
    m.set("Auto_Mode", auto_mode.finish());

    m.def(isEntryPoint_def);
    m.def(get_real_exe_dir_def);
    m.def(get_temp_path_def);
    m.def(print_file_tree_def);
    m.def(is_nuitka_packaged_def);
    m.def(is_pyinstaller_packaged_def);
    m.def(copy_file_to_def);
    m.def(getProjectPath_def);
    m.def(is_executable_def);
    m.def(is_dir_exists_def);
    m.def(is_file_exists_def);
}

}  // namespace
}  // namespace pathkit

RT_MODULE(t_pathkit, pathkit::body)
